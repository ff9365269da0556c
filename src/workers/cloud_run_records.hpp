#pragma once
// What the vendor's cloud service sends about a run of the organization's private chat deployment:
// the reply that creates a run, the snapshots of its event stream and the run's output events.
// Read only, through the core's strict reader: documents read from text reject a repeated member
// and give positions; the output events, read from a value already parsed, keep a repeated
// member's last value. A failed read hands on nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "core/json_tagged.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"

namespace tavro::cloud_agent_worker {

struct RunInvocationResponse {
    std::optional<Uuid> run_id;
};

// The reply envelope: the payload under "data".
template <class T>
struct DataEnvelope {
    T data;
};

struct StreamRunRecord {
    std::string status;
    std::optional<std::string> status_message;
    std::optional<std::string> output;
    // The run's whole list so far, read separately; null when absent or JSON null. A pointer keeps
    // the full JSON header out of this one.
    std::shared_ptr<nlohmann::json const> output_events;
};

struct StreamRunPayload {
    StreamRunRecord data;
};

namespace output {
struct Text {
    std::string text;
};
struct Thinking {
    std::string text;
    std::optional<std::int32_t> duration_ms;
};
struct ToolCall {
    std::string id;
    std::string name;
    std::optional<std::string> arguments;
    std::optional<std::string> status;
};
struct ToolResult {
    std::string id;
    std::string content;
    bool is_error = false;
};
struct ToolAudit {
    std::string id;
    std::string tool;
    std::string reason;
};
struct Workflow {
    std::string state;
    std::optional<std::string> checkpoint_id;
    std::shared_ptr<nlohmann::json const> details;  // null: absent or JSON null
};
struct Error {
    std::string message;
};
}  // namespace output

// Tagged by "type"; the alternatives in the order of their tags (a numeric tag is the position).
using CloudRunOutputEvent = std::variant<output::Text, output::Thinking, output::ToolCall, output::ToolResult,
                                         output::ToolAudit, output::Workflow, output::Error>;

// One element of "output_events": the whole object is the event.
struct CloudRunOutputEventEnvelope {
    CloudRunOutputEvent event;
};

// The whole reply body; exactly one JSON value.
Result<DataEnvelope<RunInvocationResponse>> read_run_creation_reply(std::string_view body);
// The data of one "run" event.
Result<StreamRunPayload> read_stream_snapshot(std::string_view data);
// A record's "output_events", all or nothing.
Result<std::vector<CloudRunOutputEventEnvelope>> read_output_events(nlohmann::json const& value);

}  // namespace tavro::cloud_agent_worker

template <>
struct tavro::JsonRead<tavro::cloud_agent_worker::RunInvocationResponse> {
    static Result<tavro::cloud_agent_worker::RunInvocationResponse> read(nlohmann::json const& value,
                                                                         ReadContext& context);
};
template <>
struct tavro::JsonRead<tavro::cloud_agent_worker::DataEnvelope<tavro::cloud_agent_worker::RunInvocationResponse>> {
    static Result<tavro::cloud_agent_worker::DataEnvelope<tavro::cloud_agent_worker::RunInvocationResponse>> read(
        nlohmann::json const& value, ReadContext& context);
};
template <>
struct tavro::JsonRead<tavro::cloud_agent_worker::StreamRunRecord> {
    static Result<tavro::cloud_agent_worker::StreamRunRecord> read(nlohmann::json const& value, ReadContext& context);
};
template <>
struct tavro::JsonRead<tavro::cloud_agent_worker::StreamRunPayload> {
    static Result<tavro::cloud_agent_worker::StreamRunPayload> read(nlohmann::json const& value, ReadContext& context);
};
template <>
struct tavro::JsonRead<tavro::cloud_agent_worker::CloudRunOutputEventEnvelope> {
    static Result<tavro::cloud_agent_worker::CloudRunOutputEventEnvelope> read(nlohmann::json const& value,
                                                                               ReadContext& context);
};
