#pragma once
// Which provider serves a conversation: its provider_session_runtime row, and the switch that
// rebinds the conversation to another chat provider or coding agent in one BEGIN IMMEDIATE
// transaction (the binding row, the conversation's kind and agent columns, the sync mark).
// The `*_in_db` routines block on an open connection; the two commands run them as one run_db
// job each.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "database/sqlite.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::agent_threads {

using database::Db;

// Business failures leave the transaction as database errors ending with these texts; the
// command turns them into the messages below and they never reach the page.
inline constexpr std::string_view kThreadNotFoundSentinel = "__tavro__thread_not_found";
inline constexpr std::string_view kStaleBindingSentinel = "__tavro__stale_runtime_binding";
inline constexpr std::string_view kEmptyTargetProvider = "target_provider must not be empty";

struct ProviderSessionRuntime {
    std::string thread_id;
    std::string provider;
    std::optional<std::string> model;
    std::optional<std::string> native_session_id;
    std::optional<std::string> resume_cursor_json;
    std::string status;
    std::optional<std::string> bootstrap_context;
    std::int64_t updated_at = 0;
};

// snake_case members, all eight always written.
nlohmann::ordered_json to_json(ProviderSessionRuntime const& row);

// Byte for byte one of the seven agent providers.
bool is_agent_provider(std::string_view provider);

struct ThreadProviderSwitch {
    std::string thread_id;
    std::string target_provider;
    std::optional<std::string> target_model;
    std::optional<std::string> target_cwd;
    std::optional<std::string> bootstrap_context;
    std::optional<std::int64_t> expected_updated_at;
    std::int64_t switched_at = 0;  // Unix ms, read once before the transaction
};

// The statements of one switch on an already open transaction; the row as read back.
Result<ProviderSessionRuntime> switch_thread_provider_in_tx(Db& db, ThreadProviderSwitch const& change,
                                                            Clock const& clock);
// BEGIN IMMEDIATE, the switch, COMMIT. Any failure, a failed COMMIT included, leaves the
// connection outside a transaction (rolled back), so the shared connection stays usable.
Result<ProviderSessionRuntime> switch_thread_provider_in_db(Db& db, ThreadProviderSwitch const& change,
                                                            Clock const& clock);
Result<std::optional<ProviderSessionRuntime>> get_provider_session_runtime_in_db(Db& db, std::string_view thread_id);

// The command's message for a failure text of the transaction.
std::string thread_switch_failure_message(std::string const& text, std::string_view thread_id);

boost::asio::awaitable<Result<nlohmann::ordered_json>> switch_thread_provider(
    AppHandle& app, std::string thread_id, std::string target_provider, std::optional<std::string> target_model,
    std::optional<std::string> target_cwd, std::optional<std::string> bootstrap_context,
    std::optional<std::int64_t> expected_updated_at);
// The binding, or null when the conversation has none.
boost::asio::awaitable<Result<nlohmann::ordered_json>> get_provider_session_runtime(AppHandle& app,
                                                                                    std::string thread_id);

}  // namespace tavro::agent_threads
