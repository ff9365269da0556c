/*
 * Rebinds a conversation to another provider and reads its binding back. The command checks the
 * target, takes the time once and runs the transaction wrapper as one database job; the wrapper
 * puts BEGIN and COMMIT around the statements, which can therefore also run inside a transaction
 * the caller already holds. Business failures come out as database errors with sentinel texts, and
 * the command swaps these for readable messages just before it replies. Binding rows are read as a
 * positional tuple, moved into the struct and then written as JSON.
 */
#include "agent_threads/thread_provider.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "conversations/conversation_indexer.hpp"
#include "core/app_handle.hpp"
#include "database/db_jobs.hpp"
#include "database/sync_outbox.hpp"

namespace tavro::agent_threads {

using database::Db;

namespace {

// Membership decides between kind 'agent' and kind 'chat' in a switch. An agent provider left out
// here would be stored as a chat, with the conversation's agent columns cleared.
constexpr std::array<std::string_view, 7> kAgentProviders = {
    "claude-code", "codex", "gemini", "grok", "claude-codex", "planner-runner", "lmstudio",
};

// The column order has to match BindingColumns and the structured binding in binding_of, since
// values are matched by position. Several neighbours share a type, so a swapped pair would still
// compile.
constexpr std::string_view kSelectBinding =
    "SELECT thread_id, provider, model, native_session_id, resume_cursor_json, status, bootstrap_context, "
    "updated_at FROM provider_session_runtime WHERE thread_id = ?1";

using BindingColumns = std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::string>,
                                  std::optional<std::string>, std::string, std::optional<std::string>, std::int64_t>;

ProviderSessionRuntime binding_of(BindingColumns columns) {
    auto& [thread_id, provider, model, native, cursor, status, bootstrap, updated_at] = columns;
    return ProviderSessionRuntime{std::move(thread_id), std::move(provider), std::move(model),     std::move(native),
                                  std::move(cursor),    std::move(status),   std::move(bootstrap), updated_at};
}

nlohmann::ordered_json optional_text_json(std::optional<std::string> const& value) {
    if (!value) return nullptr;
    return *value;
}

// thread_switch_failure_message recognises a sentinel by the end of the text, so nothing may be
// appended to this message on its way out.
std::unexpected<Error> sentinel_failure(std::string_view sentinel) {
    return fail(ErrorKind::Database, std::string(sentinel));
}

std::string with_thread_id(std::string_view pattern, std::string_view thread_id) {
    std::string out(pattern);
    // The pattern must contain "{}": without it find gives npos and replace throws. Only the first
    // placeholder is filled, and an id that itself holds "{}" is not scanned again.
    out.replace(out.find("{}"), 2, thread_id);
    return out;
}

bool blank(std::string_view text) {
    // Counts the space and the ASCII controls from tab to carriage return; other Unicode spaces do
    // not make a text blank. An empty text is blank, because all_of is true for an empty range.
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

nlohmann::ordered_json to_json(ProviderSessionRuntime const& row) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["thread_id"] = row.thread_id;
    out["provider"] = row.provider;
    out["model"] = optional_text_json(row.model);
    out["native_session_id"] = optional_text_json(row.native_session_id);
    out["resume_cursor_json"] = optional_text_json(row.resume_cursor_json);
    out["status"] = row.status;
    out["bootstrap_context"] = optional_text_json(row.bootstrap_context);
    out["updated_at"] = row.updated_at;
    return out;
}

bool is_agent_provider(std::string_view provider) {
    return std::find(kAgentProviders.begin(), kAgentProviders.end(), provider) != kAgentProviders.end();
}

Result<ProviderSessionRuntime> switch_thread_provider_in_tx(Db& db, ThreadProviderSwitch const& change,
                                                            Clock const& clock) {
    std::string const& id = change.thread_id;
    // Asked first because the UPDATE below would simply match no row for an unknown id and report
    // no error.
    auto const count = TRY(db.query_one<std::int64_t>("SELECT COUNT(*) FROM conversations WHERE id = ?1", id));
    if (count == 0) return sentinel_failure(kThreadNotFoundSentinel);

    // The caller may send the updated_at it last saw. If it sends 1000 and the row now holds 1200,
    // or there is no row at all, the switch stops before any write; without an expected value the
    // binding is replaced whatever its age.
    if (change.expected_updated_at) {
        auto const seen = TRY(db.query_optional<std::int64_t>(
            "SELECT updated_at FROM provider_session_runtime WHERE thread_id = ?1", id));
        if (!seen || *seen != *change.expected_updated_at) return sentinel_failure(kStaleBindingSentinel);
    }

    // The session id and resume cursor are cleared on insert and on update alike, so a switch to
    // the provider already bound also starts without them. The new updated_at is what the next
    // expected_updated_at is compared with.
    TRY(db.execute(
        "INSERT INTO provider_session_runtime (thread_id, provider, model, native_session_id, resume_cursor_json, "
        "status, bootstrap_context, updated_at) VALUES (?1, ?2, ?3, NULL, NULL, 'active', ?4, ?5) "
        "ON CONFLICT(thread_id) DO UPDATE SET provider = excluded.provider, model = excluded.model, "
        "native_session_id = NULL, resume_cursor_json = NULL, status = 'active', "
        "bootstrap_context = excluded.bootstrap_context, updated_at = excluded.updated_at",
        id, change.target_provider, change.target_model, change.bootstrap_context, change.switched_at));

    std::string_view const kind = is_agent_provider(change.target_provider) ? "agent" : "chat";
    // One statement: every right-hand side reads the row as it was before it.
    TRY(
        db.execute("UPDATE conversations SET kind = ?2, "
                   "agent_type = CASE WHEN ?2 = 'agent' THEN ?3 ELSE NULL END, "
                   "agent_session_id = NULL, "
                   "agent_model_id = CASE WHEN ?2 = 'chat' THEN NULL WHEN ?4 IS NOT NULL THEN ?4 "
                   "WHEN selected_provider = ?3 THEN agent_model_id ELSE NULL END, "
                   "agent_permission_mode = CASE WHEN ?2 = 'chat' THEN NULL "
                   "WHEN selected_provider = ?3 THEN agent_permission_mode ELSE NULL END, "
                   "agent_cwd = CASE WHEN ?2 = 'chat' THEN NULL ELSE COALESCE(?5, agent_cwd) END, "
                   "selected_provider = ?3, "
                   "selected_model = COALESCE(?4, selected_model) "
                   "WHERE id = ?1",
                   id, kind, change.target_provider, change.target_model, change.target_cwd));

    // Written on the same connection before the COMMIT, so a switch that is rolled back leaves no
    // sync mark behind.
    TRY(database::mark_sync_upsert(db, database::kSyncTableConversations, id, clock));

    auto columns = TRY(db.query_one<BindingColumns>(kSelectBinding, id));
    return binding_of(std::move(columns));
}

Result<ProviderSessionRuntime> switch_thread_provider_in_db(Db& db, ThreadProviderSwitch const& change,
                                                            Clock const& clock) {
    // IMMEDIATE takes SQLite's write lock at once, so no other connection can write between the
    // staleness check and the upsert.
    TRY(db.execute_batch("BEGIN IMMEDIATE"));
    auto row = switch_thread_provider_in_tx(db, change, clock);
    // The result of the ROLLBACK is dropped so that the caller gets the first failure, with its
    // sentinel ending intact.
    if (!row) {
        (void)db.execute_batch("ROLLBACK");
        return fail(std::move(row).error());
    }
    auto committed = db.execute_batch("COMMIT");
    if (!committed) {
        // A COMMIT refused by a deferred constraint (or busy) keeps the transaction open; left so,
        // the shared connection would fail every later BEGIN.
        if (!db.is_autocommit()) (void)db.execute_batch("ROLLBACK");
        return fail(std::move(committed).error());
    }
    return row;
}

Result<std::optional<ProviderSessionRuntime>> get_provider_session_runtime_in_db(Db& db, std::string_view thread_id) {
    auto columns = TRY(db.query_optional<BindingColumns>(kSelectBinding, thread_id));
    if (!columns) return std::optional<ProviderSessionRuntime>{};
    return std::optional<ProviderSessionRuntime>{binding_of(std::move(*columns))};
}

std::string thread_switch_failure_message(std::string const& text, std::string_view thread_id) {
    // Texts without a sentinel ending, such as real SQLite errors, pass through unchanged.
    if (text.ends_with(kThreadNotFoundSentinel)) return with_thread_id("thread not found: {}", thread_id);
    if (text.ends_with(kStaleBindingSentinel))
        return with_thread_id(
            "stale runtime binding for thread {}: another window changed the provider; refresh and retry", thread_id);
    return text;
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> switch_thread_provider(
    AppHandle& app, std::string thread_id, std::string target_provider, std::optional<std::string> target_model,
    std::optional<std::string> target_cwd, std::optional<std::string> bootstrap_context,
    std::optional<std::int64_t> expected_updated_at) {
    if (blank(target_provider)) co_return fail(ErrorKind::InvalidInput, std::string(kEmptyTargetProvider));
    Clock const& clock = *conversations::services_of(app).clock;
    std::int64_t const now = clock.now_ms();
    if (now < 0) co_return fail(ErrorKind::Internal, "system time is before the Unix epoch");
    // Lives in the coroutine frame until the job has been awaited, which is why the lambda below
    // may capture it by reference.
    ThreadProviderSwitch const change{std::move(thread_id),
                                      std::move(target_provider),
                                      std::move(target_model),
                                      std::move(target_cwd),
                                      std::move(bootstrap_context),
                                      expected_updated_at,
                                      now};
    auto switched = co_await database::run_db(app, database::JobFailureText::TaskFailure,
                                              [&](Db& db) { return switch_thread_provider_in_db(db, change, clock); });
    if (!switched) {
        Error error = std::move(switched).error();
        // Only the text is replaced; the error keeps its kind.
        error.message = thread_switch_failure_message(error.message, change.thread_id);
        co_return fail(std::move(error));
    }
    co_return to_json(*switched);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> get_provider_session_runtime(AppHandle& app,
                                                                                    std::string thread_id) {
    auto found = co_await database::run_db(app, database::JobFailureText::TaskFailure,
                                           [&](Db& db) { return get_provider_session_runtime_in_db(db, thread_id); });
    auto row = CO_TRY(std::move(found));
    if (!row) co_return nlohmann::ordered_json(nullptr);
    co_return to_json(*row);
}

}  // namespace tavro::agent_threads
