#include "conversations/conversation_indexer.hpp"

namespace tavro::conversations {

ConversationIndexer::~ConversationIndexer() = default;

}  // namespace tavro::conversations
