#include "runs/run_events.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/event_emitter.hpp"
#include "core/logging.hpp"
#include "core/uuid.hpp"
#include "database/connection.hpp"

namespace tavro::runs {
namespace {

log::Logger& run_event_emit_log() {
    static auto& log = log::get("run::scheduler");
    return log;
}

}  // namespace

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

Result<AppendOutcome> append_and_emit(AppHandle& app, database::Db& db, NewRunEvent const& event) {
    auto const outcome = TRY(append_event(db, event));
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
    if (auto sent = app.events().emit(kRunEventName, to_ordered_json(entry)); !sent) {
        run_event_emit_log().warn("[run-engine] failed to emit run event: {}", sent.error().message);
    }
    return outcome;
}

}  // namespace tavro::runs
