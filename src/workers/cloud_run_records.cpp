/*
 * Turns the JSON that a cloud service sends about a run into typed records. The entry points at
 * the end hand text or an already parsed value to the core reader, which comes back to the
 * JsonRead specializations here. The creation reply and the stream snapshot are plain nested
 * objects, while an output event is first matched to a tag and then read as the type at that tag's
 * position. A snapshot's output events stay raw JSON until read_output_events is called on them,
 * so a snapshot that carries events takes two reads.
 */
#include "workers/cloud_run_records.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

namespace tavro {

namespace cloud = cloud_agent_worker;

namespace {

// Moves the value into shared, immutable storage, so copies of a record share one JSON tree. A
// missing value becomes a null pointer, which users must test before dereferencing.
std::shared_ptr<nlohmann::json const> cloud_json_value(std::optional<nlohmann::json> value) {
    if (!value) return nullptr;
    return std::make_shared<nlohmann::json const>(std::move(*value));
}

// The position of a tag selects both the case in read_cloud_event_fields and the variant
// alternative: "tool_result" is at 3, and case 3 builds ToolResult. Reordering this list alone
// would read one event with the fields of another.
constexpr std::array<std::string_view, 7> kCloudOutputEventTags{"text",       "thinking", "tool_call", "tool_result",
                                                                "tool_audit", "workflow", "error"};

// Widens the result for one event type to the variant all cases return. An error passes through
// unchanged; V has to be one of the variant's alternatives.
template <class V>
Result<cloud::CloudRunOutputEvent> cloud_event_variant(Result<V> read) {
    if (!read) return fail(std::move(read).error());
    return cloud::CloudRunOutputEvent(std::move(*read));
}

// Reads the fields from the same object that holds the tag, since events have no nested payload.
// The index must come from kCloudOutputEventTags. In each case the members are collected first and
// finish gives the Result, so the struct must not be returned without going through it.
Result<cloud::CloudRunOutputEvent> read_cloud_event_fields(std::size_t index, nlohmann::json const& value,
                                                           ReadContext& context) {
    ObjectReader object(value, context, "struct CloudRunOutputEvent");
    switch (index) {
        case 0: {
            cloud::output::Text text{.text = object.required<std::string>("text")};
            return cloud_event_variant(object.finish(std::move(text)));
        }
        case 1: {
            cloud::output::Thinking thinking{.text = object.required<std::string>("text"),
                                             .duration_ms = object.optional<std::int32_t>("duration_ms")};
            return cloud_event_variant(object.finish(std::move(thinking)));
        }
        case 2: {
            // Missing arguments stay nullopt here; handle_one_output puts "{}" in their place when
            // it forwards the call.
            cloud::output::ToolCall call{.id = object.required<std::string>("id"),
                                         .name = object.required<std::string>("name"),
                                         .arguments = object.optional<std::string>("arguments"),
                                         .status = object.optional<std::string>("status")};
            return cloud_event_variant(object.finish(std::move(call)));
        }
        case 3: {
            // is_error is required in the JSON, so the false default in the struct does not stand
            // in for a missing member.
            cloud::output::ToolResult result{.id = object.required<std::string>("id"),
                                             .content = object.required<std::string>("content"),
                                             .is_error = object.required<bool>("is_error")};
            return cloud_event_variant(object.finish(std::move(result)));
        }
        case 4: {
            cloud::output::ToolAudit audit{.id = object.required<std::string>("id"),
                                           .tool = object.required<std::string>("tool"),
                                           .reason = object.required<std::string>("reason")};
            return cloud_event_variant(object.finish(std::move(audit)));
        }
        case 5: {
            // The details are kept as raw JSON because their shape is not checked here;
            // approval_message later looks for "pending_approvals" in them.
            cloud::output::Workflow workflow{.state = object.required<std::string>("state"),
                                             .checkpoint_id = object.optional<std::string>("checkpoint_id"),
                                             .details = cloud_json_value(object.optional<nlohmann::json>("details"))};
            return cloud_event_variant(object.finish(std::move(workflow)));
        }
        // Index 6, "error", lands here, and so would the index of any tag appended to the list
        // without a case of its own.
        default: {
            cloud::output::Error error{.message = object.required<std::string>("message")};
            return cloud_event_variant(object.finish(std::move(error)));
        }
    }
}

}  // namespace

Result<cloud::RunInvocationResponse> JsonRead<cloud::RunInvocationResponse>::read(nlohmann::json const& value,
                                                                                  ReadContext& context) {
    ObjectReader object(value, context, "struct RunInvocationResponse");
    // The id is optional, so a successful read does not prove that a run id arrived; the caller
    // has to check it.
    cloud::RunInvocationResponse response{.run_id = object.optional<Uuid>("run_id")};
    return object.finish(response);
}

Result<cloud::DataEnvelope<cloud::RunInvocationResponse>>
JsonRead<cloud::DataEnvelope<cloud::RunInvocationResponse>>::read(nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct DataEnvelope");
    // The envelope must have "data" even though its content may lack an id: {"data":{}} reads as a
    // reply without run_id, while {} fails.
    cloud::DataEnvelope<cloud::RunInvocationResponse> envelope{
        .data = object.required<cloud::RunInvocationResponse>("data")};
    return object.finish(envelope);
}

Result<cloud::StreamRunRecord> JsonRead<cloud::StreamRunRecord>::read(nlohmann::json const& value,
                                                                      ReadContext& context) {
    ObjectReader object(value, context, "struct StreamRunRecord");
    // The status stays a plain string, so a value unknown to handle_snapshot does not fail the
    // read. A malformed entry in output_events does not fail it either; that shows up when
    // read_output_events runs.
    cloud::StreamRunRecord record{.status = object.required<std::string>("status"),
                                  .status_message = object.optional<std::string>("status_message"),
                                  .output = object.optional<std::string>("output"),
                                  .output_events = cloud_json_value(object.optional<nlohmann::json>("output_events"))};
    return object.finish(std::move(record));
}

Result<cloud::StreamRunPayload> JsonRead<cloud::StreamRunPayload>::read(nlohmann::json const& value,
                                                                        ReadContext& context) {
    ObjectReader object(value, context, "struct StreamRunPayload");
    cloud::StreamRunPayload payload{.data = object.required<cloud::StreamRunRecord>("data")};
    return object.finish(std::move(payload));
}

Result<cloud::CloudRunOutputEventEnvelope> JsonRead<cloud::CloudRunOutputEventEnvelope>::read(
    nlohmann::json const& value, ReadContext& context) {
    // For {"type":"thinking","text":"hm"} this gives index 1, and case 1 then builds a Thinking
    // with text "hm" and no duration_ms.
    auto index = json_detail::read_internal_tag(value, context, "type", kCloudOutputEventTags,
                                                "struct CloudRunOutputEventEnvelope");
    if (!index) return fail(std::move(index).error());
    auto event = read_cloud_event_fields(*index, value, context);
    if (!event) return fail(std::move(event).error());
    return cloud::CloudRunOutputEventEnvelope{std::move(*event)};
}

namespace cloud_agent_worker {

Result<DataEnvelope<RunInvocationResponse>> read_run_creation_reply(std::string_view body) {
    return read_text<DataEnvelope<RunInvocationResponse>>(body);
}

Result<StreamRunPayload> read_stream_snapshot(std::string_view data) { return read_text<StreamRunPayload>(data); }

// Takes the parsed value kept in StreamRunRecord, so it uses read_value where the two readers
// above start from text.
Result<std::vector<CloudRunOutputEventEnvelope>> read_output_events(nlohmann::json const& value) {
    return read_value<std::vector<CloudRunOutputEventEnvelope>>(value);
}

}  // namespace cloud_agent_worker
}  // namespace tavro
