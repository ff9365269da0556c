/*
 * Hands commands the registered services or one function-static default, so the returned reference
 * stays valid after the call.
 */
#include "conversations/conversation_indexer.hpp"

#include "core/state_registry.hpp"

namespace tavro::conversations {

ConversationServices const& services_of(AppHandle& app) {
    static ConversationServices const defaults;
    if (!app.has_states()) return defaults;
    auto found = app.states().get<ConversationServices>();
    return found ? **found : defaults;
}

ConversationIndexer::~ConversationIndexer() = default;

}  // namespace tavro::conversations
