/*
 * Answers access questions by comparing a path, chat or terminal with what is stored for the
 * bridge owner. The path tests go through any_root, which resolves both sides and then applies
 * either equality or containment. A terminal is first looked up among the owner's sessions, and
 * its folder then takes the same containment test. For chats, the owner and its consent are read
 * before the query runs. A path that does not resolve or a missing owner gives a refusal or an
 * empty list, while a failed chat query is passed on as an error.
 */
#include "phone_bridge/access_checks.hpp"

#include <stdlib.h>

#include <algorithm>
#include <memory>

#include "agent_threads/operations.hpp"
#include "core/app_handle.hpp"
#include "core/state_registry.hpp"
#include "core/unicode.hpp"
#include "phone_bridge/bridge_settings.hpp"
#include "terminals/terminal_buffers.hpp"

namespace tavro::phone_bridge {

namespace fs = std::filesystem;

std::optional<fs::path> canonical_path(fs::path const& path) {
    if (path.empty()) return std::nullopt;
    // realpath(3) rather than fs::canonical: no exception, and the same rule as the kernel's.
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    if (!resolved) return std::nullopt;
    return fs::path(resolved.get());
}

bool lies_within(fs::path const& canonical, fs::path const& canonical_root) {
    // Both sides must already be canonical, because only names are compared and a link or a ".."
    // would mislead the walk. For /a/b against /a, the parts "/" and "a" match, the root runs out
    // and the leftover "b" does no harm.
    auto inner = canonical.begin();
    for (auto const& part : canonical_root) {
        // realpath never ends in a separator, so no empty last component to skip.
        if (inner == canonical.end() || *inner != part) return false;
        ++inner;
    }
    return true;
}

namespace {

template <class Test>
bool any_root(fs::path const& path, std::vector<std::string> const& roots, Test test) {
    if (roots.empty()) return false;
    // The path is resolved once, the roots one by one. A root that does not resolve is skipped, so
    // one stale entry does not hide a later match.
    auto const resolved = canonical_path(path);
    if (!resolved) return false;
    for (auto const& root : roots) {
        auto const resolved_root = canonical_path(root);
        if (resolved_root && test(*resolved, *resolved_root)) return true;
    }
    return false;
}

bool equal_components(fs::path const& a, fs::path const& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

bool is_root_among(fs::path const& path, std::vector<std::string> const& roots) {
    return any_root(path, roots, equal_components);
}

bool is_within_roots(fs::path const& path, std::vector<std::string> const& roots) {
    return any_root(path, roots, lies_within);
}

bool is_advertised_root(AppHandle const& app, fs::path const& path) {
    return is_root_among(path, saved_advertised_roots(app));
}

bool is_within_advertised_root(AppHandle const& app, fs::path const& path) {
    return is_within_roots(path, saved_advertised_roots(app));
}

std::optional<std::string> canonical_dadod_restoration_root(AppHandle const& app, fs::path const& first,
                                                            fs::path const& second) {
    auto const a = canonical_path(first);
    auto const b = canonical_path(second);
    if (!a || !b || !equal_components(*a, *b)) return std::nullopt;
    if (!is_root_among(*a, saved_advertised_roots(app))) return std::nullopt;
    return canonical_path_for_wire(a->native());
}

std::optional<std::string> canonical_path_for_wire(std::string_view path) {
    if (!unicode::is_valid_utf8(path)) return std::nullopt;
    std::string text;
    // The longer prefix is tested first because the shorter one matches it too. \\?\UNC\host\share
    // loses 8 characters and gets two backslashes back, giving \\host\share; \\?\C:\x loses 4 and
    // becomes C:\x.
    if (path.starts_with(R"(\\?\UNC\)")) {
        text = R"(\\)";
        text.append(path.substr(8));
    } else if (path.starts_with(R"(\\?\)")) {
        text = path.substr(4);
    } else {
        text = path;
    }
    return unicode::to_nfc(text);
}

boost::asio::awaitable<Result<std::vector<agent_threads::DadodSharedChat>>> shared_chats(AppHandle& app) {
    auto const stored = stored_owner_profile_id(app);
    // Reads the stored owner only, so without one the list is empty before owner_profile_id is
    // called.
    if (!stored) co_return std::vector<agent_threads::DadodSharedChat>{};
    if (!stored_chats_shared(app, *stored)) co_return std::vector<agent_threads::DadodSharedChat>{};
    auto owner = CO_TRY(owner_profile_id(app));
    auto listing = agent_threads::dadod_shared_chats(app, std::move(owner));
    co_return co_await std::move(listing);
}

boost::asio::awaitable<Result<bool>> chat_session_is_authorized(AppHandle& app, std::string session_id) {
    auto listing = shared_chats(app);
    // A failed query leaves as an error rather than as false, which keeps it apart from a chat
    // that is not shared.
    auto chats = CO_TRY(co_await std::move(listing));
    co_return std::ranges::any_of(chats, [&](auto const& chat) { return chat.id == session_id; });
}

std::vector<terminals::DadodTerminalSession> owner_terminal_sessions(AppHandle const& app) {
    auto const owner = stored_owner_profile_id(app);
    if (!owner || !app.has_states()) return {};
    auto state = app.states().get<terminals::TerminalState>();
    if (!state) return {};
    auto sessions = terminals::dadod_terminal_sessions(**state);
    std::erase_if(sessions, [&](auto const& session) { return session.profile_id != *owner; });
    return sessions;
}

std::vector<terminals::DadodTerminalSession> terminals_within_roots(
    std::vector<terminals::DadodTerminalSession> sessions, std::vector<std::string> const& roots) {
    std::erase_if(sessions, [&](auto const& session) { return !is_within_roots(session.cwd, roots); });
    return sessions;
}

bool terminal_session_is_authorized(AppHandle const& app, std::string_view session_id) {
    auto const sessions = owner_terminal_sessions(app);
    auto found = std::ranges::find_if(sessions, [&](auto const& session) { return session.session_id == session_id; });
    // An unknown id and another profile's session both end as false, since neither is in the
    // filtered list. The folder is tested only for a session found there.
    return found != sessions.end() && is_within_advertised_root(app, found->cwd);
}

}  // namespace tavro::phone_bridge
