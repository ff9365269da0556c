/*
 * Terminates the agent sessions of a removed profile, and lists the sessions of a runtime that is
 * already up. Both entry points look up ProviderRuntimeState, ask it for the running config and
 * quit early when there is none, then do their socket work under a time limit. For a removal, the
 * ids the runtime lists are narrowed to the profile's own, by the caller's known ids and then by
 * the conversations table, and those left get a terminate request over the same socket. Errors of
 * the socket and database work travel up as Result values and end as log lines.
 */
#include "agents/profile_session_cleanup.hpp"

#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/provider_runtime_state.hpp"
#include "agents/runtime_launch.hpp"
#include "agents/runtime_socket.hpp"
#include "core/app_handle.hpp"
#include "core/logging.hpp"
#include "core/state_registry.hpp"
#include "core/timeout.hpp"
#include "database/connection.hpp"
#include "database/db_jobs.hpp"

namespace tavro::agents {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

log::Logger& profile_cleanup_log() {
    static auto& logger = log::get("provider_runtime");
    return logger;
}

// Tolerant of the reply's shape: a reply that is not an array gives no ids, and an entry that is
// not an object, or whose "id" is missing or not a string, is skipped. For
// [{"id":"a"},{"id":7},"b"] the result is just "a".
std::vector<std::string> listed_session_ids(json const& listed) {
    std::vector<std::string> ids;
    if (!listed.is_array()) return ids;
    for (auto const& session : listed) {
        if (!session.is_object()) continue;
        auto const id = session.find("id");
        if (id != session.end() && id->is_string()) ids.push_back(id->get<std::string>());
    }
    return ids;
}

// Opens a socket of its own for a single list request. A failed connect or request is passed on as
// an error, not as an empty list, which would read as no sessions running.
asio::awaitable<Result<std::vector<std::string>>> list_session_ids(ProviderRuntimeConfig config) {
    auto connecting = connect_provider_socket(std::move(config));
    auto socket = co_await std::move(connecting);
    if (!socket) co_return std::unexpected(std::move(socket).error());
    auto listing = provider_request(*socket, kListSessionsRequestId, "provider_list_sessions", json::object());
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(std::move(listed).error());
    co_return listed_session_ids(*listed);
}

// The number of sessions terminated.
asio::awaitable<Result<std::size_t>> stop_profile_sessions(AppHandle app, ProviderRuntimeConfig config,
                                                           std::string profile_id,
                                                           std::vector<std::string> known_session_ids) {
    auto connecting = connect_provider_socket(std::move(config));
    auto socket = co_await std::move(connecting);
    if (!socket) co_return std::unexpected(std::move(socket).error());
    auto listing = provider_request(*socket, kListSessionsRequestId, "provider_list_sessions", json::object());
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(std::move(listed).error());
    auto candidates = listed_session_ids(*listed);
    // Nothing listed means nothing to stop, so the database is not touched.
    if (candidates.empty()) co_return 0;
    // Ownership is settled before the first terminate request: the list can hold other profiles'
    // sessions, and if the check fails none is stopped.
    auto owning =
        profile_owned_session_ids(app, std::move(profile_id), std::move(known_session_ids), std::move(candidates));
    auto owned = co_await std::move(owning);
    if (!owned) co_return std::unexpected(std::move(owned).error());
    std::size_t stopped = 0;
    // A failed terminate is logged and the loop goes on: with three owned sessions of which the
    // second fails, the result is 2.
    for (auto const& id : *owned) {
        auto terminating =
            provider_request(*socket, kProfileTerminateRequestId, "provider_terminate", {{"sessionId", id}});
        auto terminated = co_await std::move(terminating);
        if (terminated) {
            ++stopped;
        } else {
            profile_cleanup_log().warn(
                "[ProviderRuntime] Failed to terminate agent session {} during profile removal: {}", id,
                terminated.error().message);
        }
    }
    co_return stopped;
}

}  // namespace

// A known id is accepted without a query; the rest need a conversations row that carries both the
// id and the profile id, so an id with no row is left out. With known {a, c} and candidates [b, a,
// c], a and c are owned at once and b is queried; if its row matches, the result is [a, c, b]. A
// known id that is not a candidate does not appear.
asio::awaitable<Result<std::vector<std::string>>> profile_owned_session_ids(AppHandle& app, std::string profile_id,
                                                                            std::vector<std::string> known_session_ids,
                                                                            std::vector<std::string> candidates) {
    std::set<std::string> const known(known_session_ids.begin(), known_session_ids.end());
    std::vector<std::string> owned;
    std::vector<std::string> to_check;
    for (auto& id : candidates) {
        if (known.contains(id)) {
            owned.push_back(std::move(id));
        } else {
            to_check.push_back(std::move(id));
        }
    }
    // When the caller knew every candidate, the answer does not depend on the database being
    // there.
    if (to_check.empty()) co_return owned;
    auto pool = app.states().get<database::DbPool>();
    if (!pool) co_return std::unexpected(std::move(pool).error());
    auto checking = database::run_db(
        app.runtime().blocking_executor(), **pool,
        [&to_check, &profile_id](database::Db& db) -> Result<std::vector<std::string>> {
            std::vector<std::string> confirmed;
            for (auto const& id : to_check) {
                // TRY leaves the job at the first failing query, so the caller gets an error and
                // not a partial list.
                auto const mine = TRY(db.query_one<bool>(
                    "SELECT EXISTS (SELECT 1 FROM conversations WHERE id = ?1 AND profile_id = ?2)", id, profile_id));
                if (mine) confirmed.push_back(id);
            }
            return confirmed;
        });
    auto confirmed = co_await std::move(checking);
    if (!confirmed) co_return std::unexpected(std::move(confirmed).error());
    for (auto& id : *confirmed)
        owned.push_back(std::move(id));
    co_return owned;
}

asio::awaitable<void> terminate_profile_agent_sessions(AppHandle& app, std::string profile_id,
                                                       std::vector<std::string> known_session_ids,
                                                       std::chrono::milliseconds limit) {
    auto state = app.states().get<ProviderRuntimeState>();
    if (!state) co_return;
    auto looking = (*state)->running_config();
    auto config = co_await std::move(looking);
    if (!config) co_return;
    auto stopping = stop_profile_sessions(app, std::move(*config), std::move(profile_id), std::move(known_session_ids));
    // One limit spans connecting, listing, the ownership check and all terminate requests
    // together.
    auto bounded = with_timeout(std::move(stopping), limit);
    auto stopped = co_await std::move(bounded);
    if (!stopped && stopped.error().kind == ErrorKind::Timeout) {
        // The limit is logged in whole seconds, cut down: 1500ms reads as 1s.
        profile_cleanup_log().warn(
            "[ProviderRuntime] Profile-scoped agent stop timed out after {}s; removal continues to revocation",
            std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    } else if (!stopped) {
        profile_cleanup_log().warn(
            "[ProviderRuntime] Profile-scoped agent stop failed; removal continues to revocation: {}",
            stopped.error().message);
    } else if (*stopped > 0) {
        profile_cleanup_log().info("[ProviderRuntime] Stopped {} agent session(s) for the removed profile", *stopped);
    }
}

asio::awaitable<std::optional<std::vector<std::string>>> running_agent_session_ids(AppHandle& app,
                                                                                   std::chrono::milliseconds limit) {
    auto state = app.states().get<ProviderRuntimeState>();
    if (!state) co_return std::vector<std::string>{};
    auto looking = (*state)->running_config();
    auto config = co_await std::move(looking);
    // No runtime runs, so no agent session does.
    if (!config) co_return std::vector<std::string>{};
    auto listing = with_timeout(list_session_ids(std::move(*config)), limit);
    auto listed = co_await std::move(listing);
    if (!listed) {
        profile_cleanup_log().warn("[ProviderRuntime] Could not list the running agent sessions: {}",
                                   listed.error().message);
        // An empty optional means the sessions are unknown, which callers must keep apart from the
        // empty list given when no runtime runs.
        co_return std::nullopt;
    }
    co_return std::move(*listed);
}

}  // namespace tavro::agents
