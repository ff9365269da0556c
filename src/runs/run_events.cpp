/*
 * Holds a command's run events back until the writes they describe are committed, and builds the
 * events themselves. The builders fill a NewRunEvent, append_and_emit stores it through
 * append_event, and the numbered entry then goes either to the windows at once or into the pending
 * list of the open RunTransaction. A thread-local pointer links the two, so code deep inside a
 * command needs no transaction argument, but begin, the appends and commit must run on one thread
 * with the same Db object.
 */
#include "runs/run_events.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/event_emitter.hpp"
#include "core/logging.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "database/connection.hpp"

namespace tavro::runs {
namespace {

log::Logger& run_event_emit_log() {
    static auto& log = log::get("run::scheduler");
    return log;
}

// Points at whichever object currently owns this thread's transaction, so each move has to
// re-point it and each close has to clear it.
thread_local RunTransaction* t_open_transaction = nullptr;

}  // namespace

Result<RunTransaction> RunTransaction::begin(AppHandle& app, database::Db& db) {
    if (t_open_transaction != nullptr) return fail(ErrorKind::Internal, "a run transaction is already open");
    TRY(db.execute_batch("BEGIN IMMEDIATE"));
    RunTransaction transaction(app, db);
    // The address of a local is good only until the return, where the move constructor swaps in
    // the new object's address.
    t_open_transaction = &transaction;
    return transaction;
}

RunTransaction::RunTransaction(AppHandle& app, database::Db& db) : m_app(&app), m_db(&db) {}

RunTransaction::RunTransaction(RunTransaction&& other) noexcept
    : m_app(other.m_app), m_db(other.m_db), m_pending(std::move(other.m_pending)) {
    // A null m_db marks an object without a transaction, so the destructor of the moved-from one
    // neither rolls back nor clears the slot.
    other.m_db = nullptr;
    if (t_open_transaction == &other) t_open_transaction = this;
}

RunTransaction::~RunTransaction() {
    if (m_db == nullptr) return;
    // SQLite may already have rolled back by itself after some errors; autocommit is then on again
    // and a ROLLBACK would only fail.
    if (!m_db->is_autocommit()) (void)m_db->execute_batch("ROLLBACK");
    close();
}

void RunTransaction::close() {
    if (t_open_transaction == this) t_open_transaction = nullptr;
    m_db = nullptr;
}

Result<void> RunTransaction::commit() {
    if (m_db == nullptr) return fail(ErrorKind::Internal, "run transaction already closed");
    if (auto committed = m_db->execute_batch("COMMIT"); !committed) {
        // A COMMIT that fails, for instance on a busy database, can leave the transaction open,
        // and the connection's next BEGIN would then be refused.
        if (!m_db->is_autocommit()) (void)m_db->execute_batch("ROLLBACK");
        close();
        m_pending.clear();
        return committed;
    }
    // The slot is cleared before the first send: an event appended during a send would otherwise
    // be deferred into m_pending while this loop walks it.
    close();
    for (auto const& entry : m_pending) {
        if (auto sent = m_app->events().emit(kRunEventName, entry); !sent) {
            run_event_emit_log().warn("[run-engine] failed to emit run event: {}", sent.error().message);
        }
    }
    m_pending.clear();
    return {};
}

bool RunTransaction::defer(database::Db const& db, nlohmann::ordered_json entry) {
    auto* open = t_open_transaction;
    // Compares the address of the Db, so an append on another connection of this thread is not
    // held back by a transaction it is no part of.
    if (open == nullptr || open->m_db != &db) return false;
    open->m_pending.push_back(std::move(entry));
    return true;
}

nlohmann::json member_of(std::optional<std::string> const& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json member_of(std::optional<std::int64_t> const& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

NewRunEvent event_for_task_or_run(std::string run_id, std::optional<std::string> task_id, RunEventType type,
                                  nlohmann::json const& payload) {
    NewRunEvent event;
    event.id = new_uuid_v4_string();
    event.run_id = std::move(run_id);
    event.task_id = std::move(task_id);
    event.event_type = type;
    event.payload_json = payload_text(payload);
    event.created_at = database::database_now_ms(system_clock());
    return event;
}

NewRunEvent attempt_event(std::string run_id, std::string task_id, std::string attempt_id, RunEventType type,
                          nlohmann::json const& payload) {
    auto event = event_for_task_or_run(std::move(run_id), std::move(task_id), type, payload);
    event.attempt_id = std::move(attempt_id);
    return event;
}

NewRunEvent task_state_event(std::string run_id, std::string task_id, TaskState state) {
    return event_for_task_or_run(std::move(run_id), std::move(task_id), RunEventType::TaskStateChanged,
                                 {{"state", text_of(state)}});
}

NewRunEvent lease_state_event(std::string run_id, std::optional<std::string> task_id, std::string lease_id,
                              std::string_view state, ProvisionedWorkspace const* workspace,
                              std::optional<std::int32_t> setup_exit_code, std::optional<std::string> const& error) {
    auto const optional_text = [](std::optional<std::string> const& value) { return member_of(value); };
    // A path may hold bytes that are not UTF-8, and nlohmann's dump throws on such a string, so
    // root_path is converted first.
    nlohmann::json payload = {
        {"lease_id", lease_id},
        {"state", state},
        {"root_path", workspace != nullptr ? nlohmann::json(unicode::to_valid_utf8(workspace->root_path.native()))
                                           : nlohmann::json(nullptr)},
        {"base_revision", workspace != nullptr ? optional_text(workspace->base_revision) : nlohmann::json(nullptr)},
        {"branch_name", workspace != nullptr ? optional_text(workspace->branch_name) : nlohmann::json(nullptr)},
        {"uncommitted_warning",
         workspace != nullptr ? optional_text(workspace->uncommitted_warning) : nlohmann::json(nullptr)},
        {"setup_exit_code", setup_exit_code ? nlohmann::json(*setup_exit_code) : nlohmann::json(nullptr)},
        {"error", optional_text(error)},
    };
    return event_for_task_or_run(std::move(run_id), std::move(task_id), RunEventType::LeaseStateChanged, payload);
}

NewRunEvent check_result_event(std::string run_id, CheckResult const& result, std::string_view kind) {
    nlohmann::json payload = {
        {"check_result_id", result.id},
        {"check_id", result.check_id},
        {"kind", kind},
        {"exit_code", result.exit_code ? nlohmann::json(*result.exit_code) : nlohmann::json(nullptr)},
        {"duration_ms", result.duration_ms},
        {"pre_existing_failure", result.pre_existing_failure},
        {"output_tail", result.output_tail},
    };
    return event_for_task_or_run(std::move(run_id), result.task_id, RunEventType::CheckResultRecorded, payload);
}

Result<AppendOutcome> append_and_emit(AppHandle& app, database::Db& db, NewRunEvent const& event) {
    auto const outcome = TRY(append_event(db, event));
    // A duplicate got no new number and was announced when it was first stored, so nothing is
    // sent.
    if (outcome.kind != AppendOutcome::Kind::Inserted) return outcome;
    RunEvent entry{.id = event.id,
                   .run_id = event.run_id,
                   .task_id = event.task_id,
                   .attempt_id = event.attempt_id,
                   .agent_id = event.agent_id,
                   .sequence = outcome.sequence,
                   .event_type = event.event_type,
                   .payload_json = TRY(deserialize_payload(event.payload_json)),
                   .provider_event_id = event.provider_event_id,
                   .created_at = event.created_at};
    auto json = to_ordered_json(entry);
    // Sending before the commit could show a number twice: with the log at 4, a transaction
    // appends 5 and 6 and rolls back, and the next append is 5 again with other content.
    if (RunTransaction::defer(db, json)) return outcome;
    if (auto sent = app.events().emit(kRunEventName, json); !sent) {
        run_event_emit_log().warn("[run-engine] failed to emit run event: {}", sent.error().message);
    }
    return outcome;
}

}  // namespace tavro::runs
