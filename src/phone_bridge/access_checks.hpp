#pragma once
// What a paired phone may reach: folders inside the owner's advertised roots, the owner's shared
// chats and the owner's agent terminals in those folders. Every test reads the settings and the
// file system afresh (both sides resolved with realpath, compared component by component), so a
// changed list, a moved folder or a new owner counts at the very next request.
//
// Threads: the path tests block briefly on the file system on the caller's thread; the chat list
// runs its query as one run_db job.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_threads/phone_feed.hpp"
#include "core/result.hpp"
#include "terminals/phone_bridge_hooks.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::phone_bridge {

inline constexpr std::string_view kChatNotShared = "chat is not shared with paired devices";
inline constexpr std::string_view kTerminalNotInRoot = "terminal session is not in an advertised root";
inline constexpr std::string_view kNotOwnersConversation =
    "conversation does not belong to the profile that owns remote access";

// The realpath of `path`; nothing when it does not exist or cannot be resolved.
std::optional<std::filesystem::path> canonical_path(std::filesystem::path const& path);
// Component by component: /a/b lies within /a and /a/b, not within /a/bc.
bool lies_within(std::filesystem::path const& canonical, std::filesystem::path const& canonical_root);

// The same tests against a given list of roots.
bool is_root_among(std::filesystem::path const& path, std::vector<std::string> const& roots);
bool is_within_roots(std::filesystem::path const& path, std::vector<std::string> const& roots);

bool is_advertised_root(AppHandle const& app, std::filesystem::path const& path);
bool is_within_advertised_root(AppHandle const& app, std::filesystem::path const& path);
// The wire form of the advertised root both folders resolve to; nothing when they differ, one does
// not resolve, or the folder is no advertised root.
std::optional<std::string> canonical_dadod_restoration_root(AppHandle const& app, std::filesystem::path const& first,
                                                            std::filesystem::path const& second);
// No file-system access: the verbatim prefix dropped, then NFC; nothing for text that is not UTF-8.
std::optional<std::string> canonical_path_for_wire(std::string_view path);

// The owner's chats while its consent is on; empty without an owner.
boost::asio::awaitable<Result<std::vector<agent_threads::DadodSharedChat>>> shared_chats(AppHandle& app);
boost::asio::awaitable<Result<bool>> chat_session_is_authorized(AppHandle& app, std::string session_id);

// The running agent terminals of the bridge owner; other profiles' are never offered. Empty
// without an owner or a terminal table.
std::vector<terminals::DadodTerminalSession> owner_terminal_sessions(AppHandle const& app);
// The owner's terminals whose folder lies within one of `roots`, in their order.
std::vector<terminals::DadodTerminalSession> terminals_within_roots(
    std::vector<terminals::DadodTerminalSession> sessions, std::vector<std::string> const& roots);
bool terminal_session_is_authorized(AppHandle const& app, std::string_view session_id);

}  // namespace tavro::phone_bridge
