// The cloud run's event stream: block cutting, snapshots and output events.
#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "core/unicode.hpp"
#include "workers/cloud_agent_worker.hpp"

namespace asio = boost::asio;

namespace tavro::cloud_agent_worker {
namespace {

namespace orch = orchestrator;

// The static reference keeps the result of the first lookup, so later calls do not search for the
// logger again.
log::Logger& cloud_stream_log() {
    static auto& instance = log::get("cloud-agent-worker");
    return instance;
}

// The longest block a run's stream may send before its blank line.
constexpr std::size_t kMaxBlockBytes = std::size_t{8} * 1024 * 1024;
// The size is written out in the text, so a change to kMaxBlockBytes needs a change here too.
constexpr std::string_view kBlockTooLongText = "Cloud stream block passed the 8 MiB limit";
constexpr std::string_view kGatheredTooLongText = "Cloud stream answer passed the 32 MiB limit";

// Stands in when a snapshot has the status "awaiting_approval" but no status_message.
constexpr std::string_view kAwaitingApprovalText =
    "This conversation is awaiting cloud approval and desktop approval handling is not available yet.";

// Builds the text for a workflow event that waits for approval. Details that are absent, not an
// object or without a "pending_approvals" array count as 0 pending, and the text then gives no
// number. With two pending entries and checkpoint "c1" it says "awaiting 2 cloud approval(s)
// (checkpoint c1)".
std::string approval_message(output::Workflow const& workflow) {
    std::size_t pending = 0;
    if (workflow.details && workflow.details->is_object()) {
        auto found = workflow.details->find("pending_approvals");
        if (found != workflow.details->end() && found->is_array()) pending = found->size();
    }
    std::string const suffix = workflow.checkpoint_id ? fmt::format(" (checkpoint {})", *workflow.checkpoint_id) : "";
    if (pending > 0) {
        return fmt::format(
            "This conversation is awaiting {} cloud approval(s){} and desktop approval handling is not available yet.",
            pending, suffix);
    }
    return fmt::format(
        "This conversation is awaiting cloud approval{} and desktop approval handling is not available yet.", suffix);
}

// Builds the closing event from what the run has gathered. Blank thinking is left out altogether,
// so the receiver does not get an empty thinking part.
orch::WorkerEvent cloud_complete_event(StreamState const& state, std::string final_content) {
    std::optional<std::string> thinking;
    if (!unicode::is_blank(state.thinking)) thinking = state.thinking;
    return orch::CompleteEvent{std::move(final_content), std::move(thinking), std::nullopt, std::nullopt};
}

// Sends `event`; the step is Stop when `stop` is set.
asio::awaitable<Result<StreamStep>> send_then(Sender<orch::WorkerEvent>& events, orch::WorkerEvent event,
                                              StreamStep step) {
    auto sending = send_event(events, std::move(event));
    auto sent = co_await std::move(sending);
    CO_TRY(std::move(sent));
    // Reached only after a successful send; CO_TRY has already returned the error of a failed one.
    co_return step;
}

// The part of an entry the run keeps for its complete event.
std::string_view text_of_event(CloudRunOutputEvent const& event) {
    if (auto const* text = std::get_if<output::Text>(&event)) return text->text;
    if (auto const* thinking = std::get_if<output::Thinking>(&event)) return thinking->text;
    return {};
}

// nullopt: go on with the next entry.
asio::awaitable<Result<std::optional<StreamStep>>> handle_one_output(CloudRunOutputEvent const& event,
                                                                     StreamState& state,
                                                                     Sender<orch::WorkerEvent>& events) {
    std::optional<orch::WorkerEvent> out;
    bool approval = false;
    // Checked before anything is appended, so an entry that would pass the limit is neither kept
    // nor forwarded. With a limit of 10, 6 bytes of text and 3 of thinking, one more byte fits and
    // two fail the stream. Entries without text of their own count as 0.
    if (state.text.size() + state.thinking.size() + text_of_event(event).size() > state.gathered_limit)
        co_return fail(ErrorKind::InvalidInput, std::string(kGatheredTooLongText));
    if (auto const* text = std::get_if<output::Text>(&event)) {
        state.text += text->text;
        out = orch::ContentEvent{text->text};
    } else if (auto const* thinking = std::get_if<output::Thinking>(&event)) {
        // Thinking entries are separated by a line break, while text entries are joined as they
        // come: "a" and "b" give the thinking "a\nb" but the text "ab".
        if (!state.thinking.empty()) state.thinking += '\n';
        state.thinking += thinking->text;
        out = orch::ThinkingEvent{thinking->text};
    } else if (auto const* call = std::get_if<output::ToolCall>(&event)) {
        out = orch::ToolCallEvent{call->id, call->name, call->arguments.value_or("{}"), call->name};
    } else if (auto const* result = std::get_if<output::ToolResult>(&event)) {
        out = orch::ToolResultEvent{result->id, result->content, result->is_error};
    } else if (auto const* audit = std::get_if<output::ToolAudit>(&event)) {
        // An audit goes to the log only; out stays empty and no worker event is sent.
        cloud_stream_log().info("[CloudAgentWorker] Tool audit id={} tool={} reason={}", audit->id, audit->tool,
                                audit->reason);
    } else if (auto const* workflow = std::get_if<output::Workflow>(&event)) {
        // Other workflow states send nothing and let the run go on.
        if (workflow->state == "awaiting_approval") {
            out = orch::ErrorEvent{approval_message(*workflow)};
            approval = true;
        }
    } else if (auto const* error = std::get_if<output::Error>(&event)) {
        // An error entry is forwarded but does not end the stream; later entries and the run's
        // status still count.
        out = orch::ErrorEvent{error->message};
    }
    if (!out) co_return std::nullopt;
    auto sending = send_event(events, std::move(*out));
    auto sent = co_await std::move(sending);
    CO_TRY(std::move(sent));
    if (!approval) co_return std::nullopt;
    // Set after the send has succeeded. Waiting for approval is the one output event that ends the
    // stream, because the approval cannot be given here.
    state.finished = true;
    co_return StreamStep::Stop;
}

// What a block asks of the stream loop.
enum class BlockStep { Continue, Stop };

// Parses one server-sent event block, whose line ends must already be plain LF, and acts on its
// name. Stop means that a closing event has been sent and the caller should read no further.
asio::awaitable<Result<BlockStep>> handle_block(std::string_view raw, StreamState& state,
                                                Sender<orch::WorkerEvent>& events) {
    // The repaired copy lives as long as the coroutine, so the line views below stay valid. Repair
    // works on a whole block, so a character split between two chunks has been put together again
    // by now.
    std::string const block = unicode::to_valid_utf8(raw);
    if (unicode::is_blank(block)) co_return BlockStep::Continue;
    std::string name;
    std::vector<std::string> data;
    std::string_view rest = block;
    // Lines with other prefixes, such as comments or ids, are skipped. If several "event:" lines
    // occur, the last one names the block. The last line has no LF, which is what ends the loop.
    while (true) {
        auto const newline = rest.find('\n');
        std::string_view const line = rest.substr(0, newline);
        if (line.starts_with("event:")) {
            name = unicode::trim(line.substr(6));
        } else if (line.starts_with("data:")) {
            data.push_back(unicode::trim(line.substr(5)));
        }
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
    }
    std::string joined;
    // Several data lines form one value with LF between them: "data: a" and "data: b" give "a\nb".
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += data[i];
    }
    if (name == "run") {
        if (joined.empty()) co_return BlockStep::Continue;
        auto payload = read_stream_snapshot(joined);
        if (!payload) {
            co_return fail(ErrorKind::InvalidInput,
                           fmt::format("Invalid cloud run stream payload: {}", payload.error().message));
        }
        auto handling = handle_snapshot(payload->data, state, events);
        auto handled = co_await std::move(handling);
        auto step = CO_TRY(std::move(handled));
        co_return step == StreamStep::Stop ? BlockStep::Stop : BlockStep::Continue;
    }
    // These names close the stream from the server's side, without a snapshot. "end" completes
    // with the text gathered so far, which may be empty.
    std::optional<orch::WorkerEvent> final_event;
    if (name == "end") {
        final_event = cloud_complete_event(state, state.text);
    } else if (name == "error") {
        final_event = orch::ErrorEvent{std::move(joined)};
    } else if (name == "timeout") {
        final_event = orch::ErrorEvent{std::string(kCloudIdleText)};
    }
    // A block with no name or an unknown one is ignored, so new kinds of event do not break the
    // stream.
    if (!final_event) co_return BlockStep::Continue;
    auto sending = send_event(events, std::move(*final_event));
    auto sent = co_await std::move(sending);
    CO_TRY(std::move(sent));
    co_return BlockStep::Stop;
}

// Depends on the wording of with_timeout: if that text changes, an idle wait is reported as a read
// error instead.
bool is_idle_timeout(Error const& error) {
    // with_timeout's own text; a transport time-out reads "error reading response body ...".
    return error.kind == ErrorKind::Timeout && error.message.starts_with("timed out after");
}

// From `from` on; the bytes before it were done already.
void replace_crlf(std::string& buffer, std::size_t from) {
    std::size_t out = from;
    for (std::size_t in = from; in < buffer.size(); ++in) {
        if (buffer[in] == '\r' && in + 1 < buffer.size() && buffer[in + 1] == '\n') continue;
        buffer[out++] = buffer[in];
    }
    buffer.resize(out);
}

}  // namespace

// Keeps the kind of a channel error and puts context before its message, so callers can still tell
// failures apart by kind.
asio::awaitable<Result<void>> send_event(Sender<orch::WorkerEvent>& events, orch::WorkerEvent event) {
    auto sending = events.send(std::move(event));
    auto sent = co_await std::move(sending);
    if (!sent) {
        co_return fail(sent.error().kind, fmt::format("Failed to send worker event: {}", sent.error().message));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<StreamStep>> handle_output_events(std::shared_ptr<nlohmann::json const> const& output_events,
                                                         StreamState& state, Sender<orch::WorkerEvent>& events) {
    if (!output_events || output_events->is_null()) co_return StreamStep::Continue;
    // The whole list is parsed again for each snapshot, before anything is sent. One malformed
    // entry therefore fails the call with none of the new entries forwarded.
    auto list = read_output_events(*output_events);
    if (!list) {
        co_return fail(ErrorKind::InvalidInput,
                       fmt::format("Invalid cloud output events payload: {}", list.error().message));
    }
    // Snapshots repeat the entries already handled, so the loop starts after them: with processed
    // at 3 and five entries, those at 3 and 4 are sent. Starting at 0 would send text twice.
    for (std::size_t i = state.processed; i < list->size(); ++i) {
        auto handling = handle_one_output((*list)[i].event, state, events);
        auto handled = co_await std::move(handling);
        auto stop = CO_TRY(std::move(handled));
        if (stop) co_return *stop;
    }
    state.processed = list->size();
    co_return StreamStep::Continue;
}

// Handles the entries before the status, because the snapshot that says "completed" may also bring
// the last text, which the complete event must include. A status not named below lets the stream
// continue.
asio::awaitable<Result<StreamStep>> handle_snapshot(StreamRunRecord const& record, StreamState& state,
                                                    Sender<orch::WorkerEvent>& events) {
    auto outputs = handle_output_events(record.output_events, state, events);
    auto handled = co_await std::move(outputs);
    if (CO_TRY(std::move(handled)) == StreamStep::Stop) co_return StreamStep::Stop;
    if (state.finished) co_return StreamStep::Stop;

    std::optional<orch::WorkerEvent> final_event;
    auto const& status = record.status;
    if (status == "awaiting_approval") {
        final_event = orch::ErrorEvent{record.status_message.value_or(std::string(kAwaitingApprovalText))};
    } else if (status == "failed" || status == "canceled" || status == "cancelled") {
        // Takes the most specific text there is: the status message, then the output, then a
        // sentence with the status in it.
        final_event = orch::ErrorEvent{record.status_message ? *record.status_message
                                       : record.output       ? *record.output
                                                             : fmt::format("Cloud agent run {}", status)};
    } else if (status == "completed") {
        // Gathered text wins over the record's output, which serves runs that sent no text
        // entries.
        final_event = cloud_complete_event(state, !state.text.empty() ? state.text : record.output.value_or(""));
    }
    if (!final_event) co_return StreamStep::Continue;
    auto sending = send_then(events, std::move(*final_event), StreamStep::Stop);
    auto sent = co_await std::move(sending);
    CO_TRY(std::move(sent));
    state.finished = true;
    co_return StreamStep::Stop;
}

// Reads chunks, cuts them into blocks at blank lines and handles each block before reading on.
// Success covers a closing event, a cancel and a body that simply ends, so it does not prove that
// a complete event was sent. waits.timers is dereferenced and must not be null.
asio::awaitable<Result<void>> consume_run_stream(ChunkSource& body, Sender<orch::WorkerEvent>& events,
                                                 CancelFlag& cancelled, StreamWaits waits) {
    StreamState state;
    state.gathered_limit = waits.gathered_limit;
    std::string buffer;
    // One snapshot may come in many chunks: each byte is searched and rewritten once, not once a chunk.
    std::size_t search_from = 0;
    for (;;) {
        std::size_t start = 0;
        // The first search skips bytes already known to hold no blank line; the following ones
        // begin right after the block just cut. One chunk may complete several blocks.
        for (auto cut = buffer.find("\n\n", search_from); cut != std::string::npos; cut = buffer.find("\n\n", start)) {
            // The view points into buffer, so buffer must not change until the block is handled;
            // the erase waits until after the loop for that reason.
            std::string_view const block(buffer.data() + start, cut - start);
            // An ended block is held to the limit too, however the server cut its bytes.
            if (block.size() > kMaxBlockBytes) co_return fail(ErrorKind::InvalidInput, std::string(kBlockTooLongText));
            start = cut + 2;
            auto handling = handle_block(block, state, events);
            auto handled = co_await std::move(handling);
            if (CO_TRY(std::move(handled)) == BlockStep::Stop) co_return Result<void>{};
        }
        buffer.erase(0, start);
        // What is left is one unfinished block: a server that never ends it must not grow it for ever.
        if (buffer.size() > kMaxBlockBytes) co_return fail(ErrorKind::InvalidInput, std::string(kBlockTooLongText));
        // Looked at once per pass, after the complete blocks and before the next wait. A cancel
        // returns without sending an event.
        if (co_await cancelled.is_set()) co_return Result<void>{};
        // The limit applies to the wait for one chunk and starts anew with the next, so a long run
        // that keeps sending is not cut off.
        auto waiting = with_timeout(body.next_chunk(), waits.idle_limit, *waits.timers);
        auto next = co_await std::move(waiting);
        if (!next) {
            if (is_idle_timeout(next.error())) co_return fail(ErrorKind::Timeout, std::string(kCloudIdleText));
            co_return fail(next.error().kind, fmt::format("Cloud stream read error: {}", next.error().message));
        }
        // The body has ended; an unfinished block left in buffer is dropped.
        if (!*next) co_return Result<void>{};
        std::size_t const kept = buffer.size();
        buffer += **next;
        // A CR kept at the end may pair with the new LF, and "\n\r" + "\n" ends a block one byte earlier.
        replace_crlf(buffer, kept > 0 ? kept - 1 : 0);
        // For "a\n\r" plus "\n", kept is 3. The rewrite from index 2 gives "a\n\n", and the search
        // from index 1 finds the blank line there; starting at 2 would miss it.
        search_from = kept > 1 ? kept - 2 : 0;
    }
}

}  // namespace tavro::cloud_agent_worker
