#pragma once
// The project folders the bridge owner has worked in on this machine, gathered at every launch:
// its agent conversations (newest first), the remembered terminal agents, then the recent
// coding-agent sessions. Texts compared byte for byte; each kept once, where it first occurs.
// The list only filters the owner's saved folders and is kept nowhere.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "conversations/conversation_store.hpp"
#include "core/result.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::phone_bridge {

Result<std::vector<std::string>> discovered_project_roots(
    Result<std::vector<conversations::UnifiedConversationRow>> conversations, std::vector<std::string> terminals,
    std::vector<std::string> sessions);

// The three sources read for `owner`, then discovered_project_roots.
boost::asio::awaitable<Result<std::vector<std::string>>> discover_project_roots(AppHandle& app,
                                                                                std::string const& owner);

}  // namespace tavro::phone_bridge
