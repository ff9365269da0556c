// The publisher's streamed reply read into worker events, apart from the HTTP request and the sign-in
// that open it.
#include "workers/mcp_publisher_worker.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/sse.hpp"
#include "core/unicode.hpp"
#include "gateway/vendor_envelope.hpp"

namespace asio = boost::asio;

namespace tavro::mcp_publisher_worker {
namespace {

namespace orch = orchestrator;
using nlohmann::json;
using Pointer = json::json_pointer;

// Gives null instead of throwing when the pointer leads nowhere. The result points into value and
// lives only as long as it.
json const* publisher_value_at(json const& value, Pointer const& pointer) {
    if (!value.is_object() || !value.contains(pointer)) return nullptr;
    return &value.at(pointer);
}

// The first pointer that exists wins, whatever its value.
json const* publisher_delta_member(json const& payload, char const* member) {
    // A top-level member hides the one under choices even when it is null:
    // {"delta":{"content":null}} yields no text whatever choices holds.
    if (auto const* top = publisher_value_at(payload, Pointer(std::string("/delta/") + member))) return top;
    return publisher_value_at(payload, Pointer(std::string("/choices/0/delta/") + member));
}

constexpr std::string_view kAnswerTooLongText = "Publisher answer passed the 32 MiB limit";

// What the run has gathered.
struct PublisherRun {
    std::size_t answer_limit = kPublisherAnswerLimit;
    std::string answer;
    double cost = 0;
    // Set before Complete is sent, so a second "stop", the done marker and the end of the stream
    // add no other.
    bool completed = false;
};

// A sum of zero goes out as no cost, because it cannot be told from a stream that reported none.
orch::WorkerEvent publisher_complete_from(PublisherRun const& run) {
    std::optional<double> cost;
    if (run.cost > 0) cost = run.cost;
    return orch::CompleteEvent{run.answer, std::nullopt, cost, std::nullopt};
}

asio::awaitable<Result<void>> publisher_send(Sender<orch::WorkerEvent>& events, orch::WorkerEvent event,
                                             std::string_view failure) {
    auto sending = events.send(std::move(event));
    auto sent = co_await std::move(sending);
    if (!sent) co_return fail(sent.error().kind, fmt::format("{}: {}", failure, sent.error().message));
    co_return Result<void>{};
}

enum class LineStep { Continue, Done };

// Turns one line into events and says whether the stream is over. Blank lines, comments and lines
// that do not start with "data: " are skipped.
asio::awaitable<Result<LineStep>> handle_publisher_line(std::string_view raw, PublisherRun& run,
                                                        Sender<orch::WorkerEvent>& events) {
    std::string const line = unicode::trim(unicode::to_valid_utf8(raw));
    if (line.empty() || line.starts_with(':') || !line.starts_with("data: ")) co_return LineStep::Continue;
    std::string_view const data = std::string_view(line).substr(6);
    if (data == sse::kDoneMarker) {
        if (!run.completed) {
            run.completed = true;
            auto sending = publisher_send(events, publisher_complete_from(run), "Failed to send Complete event");
            auto sent = co_await std::move(sending);
            CO_TRY(std::move(sent));
        }
        co_return LineStep::Done;
    }
    auto parsed = parse_sse_data(data);
    // Added before the events are handled, so a cost in the same chunk as "stop" is part of the
    // Complete event.
    if (parsed.cost) run.cost += *parsed.cost;
    for (auto& event : parsed.events) {
        if (auto const* content = std::get_if<orch::ContentEvent>(&event)) {
            // The min keeps the unsigned subtraction from wrapping round. With a limit of 10 and 8
            // bytes held, 2 more fit and 3 fail, and the failing text is neither added nor sent.
            if (content->text.size() > run.answer_limit - std::min(run.answer_limit, run.answer.size()))
                co_return fail(ErrorKind::InvalidInput, std::string(kAnswerTooLongText));
            run.answer += content->text;
        } else if (std::holds_alternative<orch::CompleteEvent>(event)) {
            // One complete per run, however many chunks say "stop".
            if (run.completed) continue;
            // The chunk's own Complete holds just that chunk's text, so one built from the whole
            // run is sent in its place.
            run.completed = true;
            auto sending = publisher_send(events, publisher_complete_from(run), "Failed to send Complete event");
            auto sent = co_await std::move(sending);
            CO_TRY(std::move(sent));
            continue;
        }
        auto sending = publisher_send(events, std::move(event), "Failed to send event");
        auto sent = co_await std::move(sending);
        CO_TRY(std::move(sent));
    }
    co_return LineStep::Continue;
}

// Matching the wording ties this to with_timeout: if its text changes, a silent stream is reported
// as a read error.
bool is_publisher_idle_timeout(Error const& error) {
    // with_timeout's own text; a transport time-out reads "error reading response body ...".
    return error.kind == ErrorKind::Timeout && error.message.starts_with("timed out after");
}

}  // namespace

// Reads one data payload into events in a fixed order: text, tool calls, then completion. A
// payload that is not JSON gives no events and no cost rather than an error, so one bad chunk does
// not end the stream.
ParsedData parse_sse_data(std::string_view data) {
    ParsedData parsed;
    json const value = json::parse(data, nullptr, false);
    if (value.is_discarded()) return parsed;
    json const& envelope = gateway_envelope::unwrap_data_response(value);
    parsed.cost = gateway_envelope::publisher_cost(value);

    if (envelope.is_object()) {
        auto status = envelope.find("status");
        // Only a whole non-negative number counts as a status, so "500" in quotes is no error.
        // From 400 up the chunk yields just the error event, but keeps its cost.
        if (status != envelope.end() && status->is_number_unsigned() && status->get<std::uint64_t>() >= 400) {
            auto const* message = publisher_value_at(envelope, Pointer("/body/error/message"));
            std::string text = message != nullptr && message->is_string() ? message->get<std::string>()
                                                                          : std::string("Publisher API error");
            parsed.events.emplace_back(
                orch::ErrorEvent{fmt::format("HTTP {}: {}", status->get<std::uint64_t>(), std::move(text))});
            return parsed;
        }
    }
    // Needs both status and body; an object with only one of them is itself the payload.
    json const& payload = envelope.is_object() && envelope.contains("status") && envelope.contains("body")
                              ? envelope.at("body")
                              : envelope;

    std::string content;
    if (auto const* found = publisher_delta_member(payload, "content"); found != nullptr && found->is_string()) {
        content = found->get<std::string>();
        if (!content.empty()) parsed.events.emplace_back(orch::ContentEvent{content});
    }
    if (auto const* calls = publisher_delta_member(payload, "tool_calls"); calls != nullptr && calls->is_array()) {
        for (auto const& call : *calls) {
            auto const* id = publisher_value_at(call, Pointer("/id"));
            auto const* name = publisher_value_at(call, Pointer("/function/name"));
            if (id == nullptr || !id->is_string() || id->get_ref<std::string const&>().empty()) continue;
            if (name == nullptr || !name->is_string() || name->get_ref<std::string const&>().empty()) continue;
            auto const* arguments = publisher_value_at(call, Pointer("/function/arguments"));
            std::string args = arguments != nullptr && arguments->is_string() ? arguments->get<std::string>() : "";
            parsed.events.emplace_back(orch::ToolCallEvent{id->get<std::string>(), name->get<std::string>(),
                                                           std::move(args), name->get<std::string>()});
        }
    }
    // Other finish reasons, such as "length", give no event here; the done marker or the end of
    // the stream then completes the run.
    if (auto const* finish = publisher_value_at(payload, Pointer("/choices/0/finish_reason"));
        finish != nullptr && finish->is_string() && finish->get_ref<std::string const&>() == "stop") {
        parsed.events.emplace_back(orch::CompleteEvent{content, std::nullopt, std::nullopt, std::nullopt});
    }
    return parsed;
}

// Reads chunks until the done marker, the end of the body, cancellation or an error. Cancelling
// returns success without sending a Complete event, so success alone does not mean a finished
// answer.
asio::awaitable<Result<void>> stream_response(ChunkSource& body, Sender<orch::WorkerEvent>& events, CancelFlag& cancel,
                                              PublisherWaits waits) {
    PublisherRun run;
    run.answer_limit = waits.answer_limit;
    sse::LineReader lines;
    std::vector<std::string> pending;
    for (;;) {
        // Lines from the last chunk come before the overflow check, so those that feed returned
        // along with an overlong one are still handled.
        for (auto const& line : pending) {
            auto handling = handle_publisher_line(line, run, events);
            auto handled = co_await std::move(handling);
            if (CO_TRY(std::move(handled)) == LineStep::Done) co_return Result<void>{};
        }
        pending.clear();
        if (lines.overflowed()) co_return fail(ErrorKind::InvalidInput, std::string(sse::kLineTooLongText));
        if (co_await cancel.is_set()) co_return Result<void>{};
        // The limit applies to each chunk, not to the whole reply, so a long stream may run on as
        // long as data keeps coming.
        auto waiting = with_timeout(body.next_chunk(), waits.idle_limit, *waits.timers);
        auto next = co_await std::move(waiting);
        if (!next) {
            if (is_publisher_idle_timeout(next.error()))
                co_return fail(ErrorKind::Timeout, "Timed out waiting for publisher stream data");
            co_return fail(next.error().kind, fmt::format("Stream read error: {}", next.error().message));
        }
        if (!*next) break;
        pending = lines.feed(**next);
    }
    // A body can end without a done marker or "stop"; the run still gets its one Complete.
    if (!run.completed) {
        auto sending = publisher_send(events, publisher_complete_from(run), "Failed to send final Complete event");
        auto sent = co_await std::move(sending);
        CO_TRY(std::move(sent));
    }
    co_return Result<void>{};
}

}  // namespace tavro::mcp_publisher_worker
