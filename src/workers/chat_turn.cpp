// ChatModelWorker::execute: one turn of rounds against the publisher, with the tool rounds between.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/http_status.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/state_registry.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "database/db_jobs.hpp"
#include "database/tool_results.hpp"
#include "orchestrator/router.hpp"
#include "orchestrator/tool_relevance.hpp"
#include "workers/chat_model_worker.hpp"
#include "workers/chat_transport.hpp"
#include "workers/chat_turn_guards.hpp"
#include "workers/file_tools.hpp"
#include "workers/tool_markup.hpp"

namespace tavro::chat_model_worker {

namespace {

using nlohmann::json;
namespace orch = orchestrator;

auto& chat_turn_log() {
    static auto& log = log::get("workers");
    return log;
}

// Counted in bytes and exclusive: a result of exactly 30,000 bytes still goes to the model whole.
constexpr std::size_t kRetainAboveBytes = 30'000;
constexpr std::string_view kTextToolCallNudge =
    "Your previous reply wrote a tool call as text, so no tool ran. Call tools only through the function-calling "
    "interface, with the exact parameter names in each tool's schema, or answer in plain text.";
constexpr std::string_view kTextToolCallTwice =
    "The model wrote its tool call as text instead of calling the tool, twice. Try again, or choose another model.";

// A total of zero becomes "no cost", so an event carries a cost only when some round reported one.
std::optional<double> cost_if_any(double total) { return total > 0 ? std::optional<double>(total) : std::nullopt; }

// The failure message of a status outside 2xx.
std::string http_failure_message(int status, std::string const& body) {
    auto const status_text = http::status_text(status);
    auto const trimmed = unicode::trim(body);
    if (trimmed.empty()) return fmt::format("Gateway returned HTTP {}", status_text);
    // The non-throwing parse gives a discarded value for a body that is not JSON, such as an HTML
    // page; that body falls through to the cut text at the end.
    auto parsed = json::parse(trimmed, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
        // The first string found wins, in the order error.message, message, error. For
        // {"error":{"code":5},"message":"Busy"} there is no error.message, so the text after the
        // status is "Busy".
        auto const* nested = parsed.contains("error") && parsed["error"].is_object() &&
                                     parsed["error"].contains("message") && parsed["error"]["message"].is_string()
                                 ? &parsed["error"]["message"]
                                 : nullptr;
        if (nested == nullptr && parsed.contains("message") && parsed["message"].is_string())
            nested = &parsed["message"];
        if (nested == nullptr && parsed.contains("error") && parsed["error"].is_string()) nested = &parsed["error"];
        if (nested != nullptr)
            return fmt::format("Gateway returned HTTP {}: {}", status_text, nested->get_ref<std::string const&>());
    }
    return fmt::format("Gateway returned HTTP {}: {}", status_text, unicode::cut_to_bytes(trimmed, 200));
}

// The balance a 402 answer says is left ("availableBalanceAtomic", at the top or inside "error"): a
// whole number of millionths of a dollar, given as a number or as digits; anything else is no balance.
std::optional<std::string> refused_payment_balance(int status, std::string const& body) {
    if (status != 402) return std::nullopt;
    auto parsed = json::parse(unicode::trim(body), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    // A field at the top is preferred, and the one inside "error" is looked up only when the top
    // has none.
    json const* found = parsed.contains("availableBalanceAtomic") ? &parsed["availableBalanceAtomic"] : nullptr;
    if (found == nullptr && parsed.contains("error") && parsed["error"].is_object() &&
        parsed["error"].contains("availableBalanceAtomic"))
        found = &parsed["error"]["availableBalanceAtomic"];
    if (found == nullptr) return std::nullopt;
    // The number 1500000 and the string "1500000" both give the text 1500000, while -5, 1.5 and
    // "1.5" give no balance.
    if (found->is_number_unsigned()) return std::to_string(found->get<std::uint64_t>());
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
        return std::to_string(found->get<std::int64_t>());
    if (!found->is_string()) return std::nullopt;
    auto const& text = found->get_ref<std::string const&>();
    // Twenty digits hold every 64-bit count; a longer text is no balance the wallet could show.
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return text;
}

// The first line of the content that is not blank, trimmed and cut, for the repeated-failure key.
std::string first_meaningful_line(std::string_view content) {
    std::size_t start = 0;
    // After a final newline start equals the size; substr then yields an empty line and find
    // returns npos, so the loop ends instead of reading past the text.
    while (start <= content.size()) {
        auto end = content.find('\n', start);
        auto line = content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!unicode::is_blank(line)) return unicode::cut_to_bytes(unicode::trim(line), 160);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // Reached only when no line had anything in it, so empty or blank content gives a key without
    // detail.
    return unicode::cut_to_bytes(unicode::trim(content), 160);
}

// The state of one turn, made by execute for a single run(). start() fills the members; then each
// round sends a window of m_messages, and tool_round appends the model's calls with their results,
// which the next round sends back. The turn ends on a plain answer, a failure, a cancel, a guard
// or a detected loop.
class ChatTurn {
public:
    // Both references are kept, so the worker and the task must outlive the turn.
    ChatTurn(ChatModelWorker& worker, orch::WorkerTask& task) : m_worker(worker), m_task(task) {}

    boost::asio::awaitable<Result<void>> run();

private:
    enum class RoundEnd { Continue, Ended };

    boost::asio::awaitable<Result<void>> start();
    std::vector<json> window() const;
    json round_body(std::vector<json> window) const;
    boost::asio::awaitable<Result<void>> http_failure(int round, http::ResponseStream& response);
    // Sends a failure event: an error with its message, or success when nobody listens.
    boost::asio::awaitable<Result<void>> report_failure(orch::FailureEvent event, std::string_view closed_log);
    boost::asio::awaitable<Result<void>> send_complete(std::string text, std::optional<std::string> thinking);
    // An empty optional asks run() for another round; a value is the final result of the turn.
    boost::asio::awaitable<std::optional<Result<void>>> tool_round(int round, StreamToolCallsPending pending);
    // page_id is the call's id behind the turn's prefix, the form used towards the page and the
    // result store; the model's own messages keep the bare id.
    boost::asio::awaitable<ToolExecutionResult> run_tool(AccumulatedToolCall const& call, std::string const& page_id);
    boost::asio::awaitable<ToolExecutionResult> read_retained(std::string const& arguments);
    boost::asio::awaitable<ToolExecutionResult> retain_if_large(ToolExecutionResult outcome,
                                                                std::string const& page_id);
    // Returns the closing text when the same failure came three times in a row. It keeps streaks,
    // so it must see each result once and in order, after m_fired and m_failed were raised, since
    // the text quotes them.
    std::optional<std::string> detect_loop(AccumulatedToolCall const& call, ToolExecutionResult const& outcome);

    ChatModelWorker& m_worker;
    orch::WorkerTask& m_task;
    database::DbPool* m_pool = nullptr;
    ToolResultBridge* m_bridge = nullptr;
    std::string m_profile_id;
    std::string m_turn_prefix;
    std::vector<json> m_tools;
    // Only grows during the turn; window() trims the copy that is sent, never this list.
    std::vector<json> m_messages;
    // Index of the last message build_request_body gave, taken before a round appends anything.
    // Messages below it may be left out by window(); those from it on are sent in each round.
    std::size_t m_history = 0;
    // Raised as a round begins, so it is already 1 while round 0 picks its window.
    std::int32_t m_round_counter = 0;
    // Once switched off it stays off for the later rounds of the turn as well.
    bool m_streaming = true;
    // Allows one nudge per turn, not one per round.
    bool m_wrote_text_tool_call = false;
    double m_total_cost = 0;
    // Tool results produced this turn, errors included. It feeds the turn guard, and a value above
    // zero makes HTTP failures and repeated text tool calls non-retryable.
    std::uint64_t m_fired = 0;
    std::uint64_t m_failed = 0;
    // Paths exactly as the model wrote them: "a.txt" and "./a.txt" count as two files.
    std::set<std::string> m_read_files;
    // Tool name and raw arguments of the current run of parse errors; only an identical call
    // extends it.
    std::optional<std::string> m_parse_key;
    int m_parse_count = 0;
    // Tool name and first line of the error, without the arguments, so different calls that fail
    // alike extend the same run.
    std::optional<std::string> m_failure_key;
    int m_failure_count = 0;
    // Empty until start() has succeeded; run_tool dereferences it without a check.
    std::optional<FileToolGate> m_gate;
};

// Must succeed before any round runs. Afterwards m_pool is not null, whereas m_bridge may be, and
// run_tool handles that case.
boost::asio::awaitable<Result<void>> ChatTurn::start() {
    auto& app = m_task.app;
    if (app.has_states()) {
        if (auto pool = app.states().get<database::DbPool>()) m_pool = *pool;
        if (auto bridge = app.states().get<ToolResultBridge>()) m_bridge = *bridge;
    }
    if (m_pool == nullptr) co_return fail(ErrorKind::Unavailable, "Database not available");
    auto lookup = database::run_db(app.runtime().blocking_executor(), *m_pool,
                                   [conversation = m_task.conversation_id](database::Db& db) {
                                       return database::profile_id_for_conversation(db, conversation);
                                   });
    auto profile = co_await std::move(lookup);
    m_profile_id = CO_TRY(std::move(profile));
    co_await m_worker.cancel_flag().set(false);
    // The bridge and the page key calls by id, and models reuse ids such as "call_0" across the
    // parallel sub-tasks of one conversation: the turn's own prefix keeps them apart.
    m_turn_prefix = new_uuid_v4_string() + ":";

    std::vector<std::string> recent;
    // Walks from the newest message back, so the publishers used last come first and each is
    // listed once: messages that used A, then B, then A again give [A, B].
    for (auto it = m_task.history.rbegin(); it != m_task.history.rend(); ++it) {
        // The json default lets value() return whatever type the page sent. With a string default
        // it would throw when "role" is a number, where here the comparison is simply false.
        if (!it->is_object() || it->value("role", json()) != "assistant") continue;
        auto calls = it->find("tool_calls");
        if (calls == it->end() || !calls->is_array()) continue;
        for (auto const& call : *calls) {
            if (!call.is_object()) continue;
            auto const name = call.value(json::json_pointer("/function/name"), json());
            if (!name.is_string()) continue;
            auto publisher = orch::extract_mcp_publisher(name.get_ref<std::string const&>());
            if (publisher && std::find(recent.begin(), recent.end(), *publisher) == recent.end())
                recent.emplace_back(*publisher);
        }
    }
    m_tools = orch::select_relevant_tools(m_task.prompt, m_worker.tools(), m_task.routing.model_id, recent);
    chat_turn_log().info("[ChatModelWorker] Executing with model: {}, tools: {}", m_task.routing.model_id,
                         m_tools.size());
    chat_turn_log().debug("[ChatModelWorker] Prompt preview: {}", unicode::cut_to_bytes(m_task.prompt, 50));

    // Git runs for a project folder: the blocking pool.
    auto building = run_blocking(app.runtime().blocking_executor(), [this]() -> Result<json> {
        // Runs on a pool thread and reads the members through this. The coroutine is suspended on
        // the result meanwhile, so the turn does not change them under it.
        return ChatModelWorker::build_request_body(m_worker.publisher_slug(), m_task.prompt, m_task.history,
                                                   m_task.routing, m_task.skill_content, m_tools, m_task.images,
                                                   m_task.routing.project_root);
    });
    auto body = co_await std::move(building);
    if (body && body->contains("messages") && (*body)["messages"].is_array())
        m_messages = (*body)["messages"].get<std::vector<json>>();
    // With 13 messages built this is 12, the index of the last one.
    m_history = m_messages.empty() ? 0 : m_messages.size() - 1;

    FileToolServices files;
    files.events = &app.events();
    files.blocking = app.runtime().blocking_executor();
    files.timers = m_worker.turn_waits().timers;
    files.converter_limit = m_worker.turn_waits().converter_limit;
    m_gate.emplace(files, FileAccessPolicy::create(m_worker.policy(), m_task.routing.project_root),
                   m_task.conversation_id);
    co_return Result<void>{};
}

// Picks what a round sends. Round 0 sends everything; later rounds keep the first message, up to 8
// messages of history and everything from m_history on.
std::vector<json> ChatTurn::window() const {
    if (m_round_counter <= 1 || m_messages.empty() || m_history < 2) return m_messages;
    // With m_history 12 this starts at 4 and keeps messages 4 to 11; with 9 or less it starts at
    // 1, right after the first message. The loop below then moves past leading tool messages,
    // because the assistant message holding their calls may have been cut off and a tool result
    // without its call has nothing to answer.
    std::size_t begin = m_history > 9 ? m_history - 8 : 1;
    // History comes unchecked from the page: an entry that is no object is no tool message.
    while (begin < m_history && m_messages[begin].is_object() && m_messages[begin].value("role", json()) == "tool")
        ++begin;
    std::vector<json> out{m_messages.front()};
    // The end is taken from m_messages itself, so the calls and results of earlier rounds are
    // included however many there are.
    out.insert(out.end(), m_messages.begin() + static_cast<std::ptrdiff_t>(begin), m_messages.end());
    return out;
}

// Builds the body afresh each round from the routing and the tools chosen at the start.
// tool_choice is set only together with tools.
json ChatTurn::round_body(std::vector<json> window) const {
    json body = json::object();
    body["model"] = m_task.routing.model_id;
    body["messages"] = std::move(window);
    body["stream"] = true;
    if (!m_tools.empty()) {
        // The same selection goes out each round; results do not change which tools are offered.
        body["tools"] = m_tools;
        body["tool_choice"] = "auto";
    }
    ChatModelWorker::apply_reasoning_effort(body, m_task.routing);
    ChatModelWorker::apply_provider_sort(m_worker.publisher_slug(), body, m_task.routing);
    return body;
}

boost::asio::awaitable<Result<void>> ChatTurn::report_failure(orch::FailureEvent event, std::string_view closed_log) {
    // Copied first, because the event is moved into the channel on the next line and the text is
    // still needed for the returned error.
    auto message = event.message;
    auto sending = m_task.events.send(orch::WorkerEvent(std::move(event)));
    auto sent = co_await std::move(sending);
    if (!sent) {
        chat_turn_log().debug("{}", closed_log);
        co_return Result<void>{};
    }
    co_return fail(ErrorKind::Network, std::move(message));
}

boost::asio::awaitable<Result<void>> ChatTurn::send_complete(std::string text, std::optional<std::string> thinking) {
    auto sending = m_task.events.send(
        orch::WorkerEvent(orch::CompleteEvent{std::move(text), std::move(thinking), cost_if_any(m_total_cost), {}}));
    auto sent = co_await std::move(sending);
    co_return sent;
}

boost::asio::awaitable<Result<void>> ChatTurn::http_failure(int round, http::ResponseStream& response) {
    (void)round;
    int const status = response.head().status;
    auto reading = read_failure_body(response);
    std::string const body = co_await std::move(reading);
    // Checked after the body was read, since a cancel may arrive during that wait; the turn then
    // ends as a success and no failure event is sent.
    if (co_await m_worker.cancel_flag().is_set()) {
        chat_turn_log().debug("[ChatModelWorker] HTTP {} after cancellation (expected)", http::status_text(status));
        co_return Result<void>{};
    }
    chat_turn_log().error("[ChatModelWorker] HTTP {} from Gateway", http::status_text(status));
    auto message = http_failure_message(status, body);
    bool retryable = false;
    // Only a turn that has run no tool may be offered for a retry. A 503 in round 0 is retryable;
    // the same 503 after one tool result is not. A context overflow is recognised by its message,
    // whatever the status.
    if (m_fired == 0) {
        retryable = status == 408 || status == 429 || (status >= 500 && status <= 599) ||
                    orch::is_context_overflow_error(message);
    }
    auto closed = fmt::format("[ChatModelWorker] Channel closed, cannot send error: {}", message);
    auto reporting = report_failure(
        orch::FailureEvent{message, retryable, cost_if_any(m_total_cost), refused_payment_balance(status, body)},
        closed);
    auto reported = co_await std::move(reporting);
    co_return reported;
}

boost::asio::awaitable<Result<void>> ChatTurn::run() {
    // A failure in start() or a missing client is returned as the error alone, with no event sent.
    auto started = co_await start();
    CO_TRY(std::move(started));
    auto* client = m_worker.client();
    if (client == nullptr) co_return fail(ErrorKind::Unavailable, "Request failed: the HTTP client could not start");

    for (;;) {
        // The post-increment leaves round at 0 while the counter is 1, the value window() expects
        // for the first round.
        int const round = m_round_counter++;
        if (co_await m_worker.cancel_flag().is_set()) co_return Result<void>{};
        // Taken after the counter was raised and before the body is built; the nudge and the tool
        // results of the last round are already in m_messages.
        auto sent_window = window();
        if (round > 0) {
            // Messages sent less the first one and those from m_history on. With 15 messages and
            // m_history 12 the window holds 12, the fixed part is 3 + 1 = 4, and 8 are history.
            // The subtraction is signed because round_body may have sent less than the fixed part,
            // which is logged as 0.
            auto const kept = static_cast<std::int64_t>(sent_window.size()) -
                              static_cast<std::int64_t>(m_messages.size() - m_history + 1);
            chat_turn_log().info("[ChatModelWorker] Round {} sending {} of {} messages ({} history retained)", round,
                                 sent_window.size(), m_messages.size(), kept > 0 ? kept : 0);
        }
        json body = round_body(std::move(sent_window));

        StreamOutcome outcome;
        // Runs at most twice: the second pass happens only after m_streaming was turned off, and
        // the condition that leads to it needs m_streaming on.
        for (;;) {
            if (co_await m_worker.cancel_flag().is_set()) co_return Result<void>{};
            // Only this field differs between the two attempts; the messages are the same.
            body["stream"] = m_streaming;
            auto opening =
                open_chat_completions(m_task.app, *client, m_profile_id, m_worker.publisher_slug(), body.dump());
            auto opened = co_await std::move(opening);
            // A request that got no answer ends the turn here with the transport's error and is
            // not tried again by this loop.
            auto response = CO_TRY(std::move(opened));
            if (!http::is_success(response.head().status)) {
                auto failing = http_failure(round, response);
                auto failed = co_await std::move(failing);
                co_return failed;
            }
            chat_turn_log().info("[ChatModelWorker] Tool round {} starting \xE2\x80\x94 awaiting {} outcome", round,
                                 m_streaming ? "streaming" : "non-streaming");
            // The source borrows the response, so both must stay in this scope until the read is
            // over.
            ResponseChunkSource source(response);
            // The sink gets the same prefix that tool_round puts before the ids of its results,
            // which lets the page match a result to the announced call.
            WorkerEventSink sink(m_task.events, m_turn_prefix);
            auto reading = stream_response(source, sink, m_worker.cancel_flag());
            auto read = co_await std::move(reading);
            outcome = CO_TRY(std::move(read));
            auto* failed = std::get_if<StreamFailed>(&outcome);
            // The retry is limited to failures before any output, since the page would otherwise
            // show the beginning of the answer twice.
            if (failed != nullptr && m_streaming && failed->before_output) {
                // Added here because the next attempt replaces the outcome; a failure that leaves
                // the loop is added once below.
                m_total_cost += failed->cost;
                m_streaming = false;
                chat_turn_log().warn(
                    "[ChatModelWorker] Streaming transport failed before output; retrying round {} without streaming",
                    round);
                continue;
            }
            break;
        }

        if (auto* failed = std::get_if<StreamFailed>(&outcome)) {
            m_total_cost += failed->cost;
            chat_turn_log().error(
                "[ChatModelWorker] StreamOutcome::Failed received \xE2\x80\x94 round={}, error={}, retryable={}, "
                "cost={}",
                round, failed->error, failed->retryable, failed->cost);
            chat_turn_log().info("[ChatModelWorker] Execution failed, returning error (retryable={})",
                                 failed->retryable);
            // Receives m_fired along with the failure's own retryable flag, and the total that
            // already includes this round.
            auto event = stream_failure_event(failed->error, failed->retryable, cost_if_any(m_total_cost), m_fired);
            auto reporting =
                report_failure(std::move(event), "[ChatModelWorker] Channel closed, cannot send stream failure");
            auto reported = co_await std::move(reporting);
            co_return reported;
        }
        if (auto* complete = std::get_if<StreamComplete>(&outcome)) {
            m_total_cost += complete->cost;
            // Text that looks like a tool call counts as one only when tools were offered; without
            // tools it is an ordinary answer.
            if (!m_tools.empty() && tool_markup::contains_tool_call_markup(complete->content)) {
                if (!m_wrote_text_tool_call) {
                    m_wrote_text_tool_call = true;
                    chat_turn_log().warn("[ChatModelWorker] Round {} wrote a tool call as text; retrying once", round);
                    auto rest = tool_markup::strip_tool_call_markup(complete->content);
                    // The words around the markup stay in the conversation as the model's reply,
                    // but an empty assistant message is never added.
                    if (!rest.empty()) m_messages.push_back(json{{"role", "assistant"}, {"content", rest}});
                    m_messages.push_back(json{{"role", "user"}, {"content", kTextToolCallNudge}});
                    // Goes on with a new round, so the counter rises and the history is now sent
                    // through the trimmed window.
                    continue;
                }
                chat_turn_log().error("[ChatModelWorker] Round {} wrote a tool call as text again; failing the turn",
                                      round);
                auto reporting = report_failure(
                    orch::FailureEvent{std::string(kTextToolCallTwice), m_fired == 0, cost_if_any(m_total_cost)},
                    "[ChatModelWorker] Channel closed, cannot send stream failure");
                auto reported = co_await std::move(reporting);
                co_return reported;
            }
            chat_turn_log().info(
                "[ChatModelWorker] StreamOutcome::Complete received \xE2\x80\x94 round={}, content_len={}, cost={}",
                round, complete->content.size(), complete->cost);
            // A failed send means nobody listens; it is logged and the turn still counts as done.
            auto sending = send_complete(complete->content, complete->thinking);
            auto sent = co_await std::move(sending);
            if (sent) {
                chat_turn_log().info("[ChatModelWorker] Execution complete, breaking from tool loop");
            } else {
                chat_turn_log().debug("[ChatModelWorker] Channel closed, cannot send Complete: {}",
                                      sent.error().message);
            }
            co_return Result<void>{};
        }
        auto& pending = std::get<StreamToolCallsPending>(outcome);
        chat_turn_log().info(
            "[ChatModelWorker] StreamOutcome::ToolCallsPending received \xE2\x80\x94 round={}, {} tool(s) to execute",
            round, pending.calls.size());
        // Added before tool_round, whose first guard check must see the cost of the round that
        // asked for the tools.
        m_total_cost += pending.cost;
        auto rounding = tool_round(round, std::move(pending));
        auto ended = co_await std::move(rounding);
        if (ended) co_return std::move(*ended);
    }
}

boost::asio::awaitable<std::optional<Result<void>>> ChatTurn::tool_round(int round, StreamToolCallsPending pending) {
    using Ended = std::optional<Result<void>>;
    // The check after each tool knew only the totals of earlier rounds. This one includes the cost
    // just added, so a round that crosses a limit ends the turn before any of its tools runs.
    if (auto recap = turn_guard_recap(m_fired, m_failed, m_total_cost)) {
        chat_turn_log().warn("[ChatModelWorker] Turn guard triggered before tool execution");
        auto sending = send_complete(std::move(*recap), std::nullopt);
        auto sent = co_await std::move(sending);
        if (!sent)
            co_return Ended(fail(ErrorKind::Unavailable, "Failed to send Complete event: " + sent.error().message));
        co_return Ended(Result<void>{});
    }
    chat_turn_log().info("[ChatModelWorker] Tool round {} \xE2\x80\x94 {} tool call(s) pending", round,
                         pending.calls.size());
    // One assistant message holds all calls of the round, and it must come before their results,
    // which refer to it by call id.
    json assistant = {{"role", "assistant"}};
    auto calls = json::array();
    for (auto const& call : pending.calls)
        calls.push_back(assistant_tool_call_entry(call));
    assistant["tool_calls"] = std::move(calls);
    if (!pending.content.empty()) assistant["content"] = pending.content;
    // Returned to the model with the same message, so the reasoning stays attached to the calls it
    // led to.
    if (!pending.reasoning_details.empty()) assistant["reasoning_details"] = pending.reasoning_details;
    m_messages.push_back(std::move(assistant));

    for (auto const& call : pending.calls) {
        // Asked before each tool, not just once per round: with three calls and a cancel during
        // the first, the second and third do not run.
        if (co_await m_worker.cancel_flag().is_set()) {
            chat_turn_log().info("[ChatModelWorker] Cancelled during tool execution, stopping");
            co_return Ended(Result<void>{});
        }
        chat_turn_log().info("[ChatModelWorker] Executing tool: {} (id: {})", call.name, call.id);
        auto const page_id = m_turn_prefix + call.id;
        auto running = run_tool(call, page_id);
        auto ran = co_await std::move(running);
        // Done before the result goes anywhere, so the page and the model both get the shortened
        // form, and a failed capture counts as a tool error in all that follows.
        auto retaining = retain_if_large(std::move(ran), page_id);
        auto outcome = co_await std::move(retaining);

        // The outcome of the send is ignored; the tool has already run and its result is still
        // recorded below.
        auto sending =
            m_task.events.send(orch::WorkerEvent(orch::ToolResultEvent{page_id, outcome.content, outcome.is_error}));
        (void)co_await std::move(sending);

        // A separate copy, because the read_file note below replaces only what the model sees; the
        // page has been sent the result itself.
        std::string for_model = outcome.content;
        if (call.name == "read_file") {
            auto args = json::parse(call.arguments, nullptr, false);
            if (!args.is_discarded() && args.is_object() && args.contains("path") && args["path"].is_string()) {
                auto const path = args["path"].get<std::string>();
                // The tool has run by this point, so a repeat saves context, not work. The second
                // read of "a.txt" puts "[File already in context: a.txt]" in the tool message.
                if (m_read_files.contains(path)) {
                    chat_turn_log().info("[ChatModelWorker] Dedup: file already read: {}", path);
                    for_model = fmt::format("[File already in context: {}]", path);
                } else if (!outcome.is_error) {
                    // Only a read that worked puts the file in context.
                    m_read_files.insert(path);
                }
            }
        }
        // Carries the bare id, matching the assistant message above; the prefixed one is unknown
        // to the model.
        m_messages.push_back(json{{"role", "tool"}, {"tool_call_id", call.id}, {"content", std::move(for_model)}});
        // The counters rise before the loop and guard checks, so the texts those produce include
        // the current call.
        ++m_fired;
        if (outcome.is_error) ++m_failed;

        // Comes before the guard, so when both would end the turn on the same result the user
        // reads the loop's explanation.
        if (auto recap = detect_loop(call, outcome)) {
            auto sending = send_complete(std::move(*recap), std::nullopt);
            (void)co_await std::move(sending);
            co_return Ended(Result<void>{});
        }
        // Checked after each tool, which can end the turn in the middle of a round with calls left
        // unexecuted.
        if (auto recap = turn_guard_recap(m_fired, m_failed, m_total_cost)) {
            chat_turn_log().warn("[ChatModelWorker] Turn guard triggered after tool execution");
            auto sending = send_complete(std::move(*recap), std::nullopt);
            (void)co_await std::move(sending);
            co_return Ended(Result<void>{});
        }
    }
    chat_turn_log().info("[ChatModelWorker] All tools executed for round {}, continuing to next round with {} messages",
                         round, m_messages.size());
    co_return Ended();
}

// The name alone picks the route: retained results are read from the database, file tools run
// behind the gate, and the rest goes to the page and waits there for an answer.
boost::asio::awaitable<ToolExecutionResult> ChatTurn::run_tool(AccumulatedToolCall const& call,
                                                               std::string const& page_id) {
    if (call.name == "read_tool_result") {
        auto reading = read_retained(call.arguments);
        auto read = co_await std::move(reading);
        co_return read;
    }
    if (file_access_kind(call.name)) {
        auto running = m_gate->execute_model_file_tool(call.name, call.arguments);
        auto ran = co_await std::move(running);
        co_return ran;
    }
    // Without the bridge no answer from the page could arrive, so the call fails at once instead
    // of waiting for the timeout.
    if (m_bridge == nullptr) co_return ToolExecutionResult{"Tool execution was cancelled", true};
    FrontendToolServices services;
    services.bridge = m_bridge;
    services.events = &m_task.app.events();
    services.pool = m_pool;
    services.blocking = m_task.app.runtime().blocking_executor();
    services.unresolved_approvals = m_worker.turn_waits().unresolved_approvals;
    services.timers = m_worker.turn_waits().timers;
    auto asking = execute_frontend_tool_with_timeout(services, m_task.conversation_id, page_id, call.name,
                                                     call.arguments, kFrontendToolWait);
    auto answered = co_await std::move(asking);
    co_return answered;
}

boost::asio::awaitable<ToolExecutionResult> ChatTurn::read_retained(std::string const& arguments) {
    // Arguments that do not parse become an error result for the model, which can correct the call
    // in its next round; the turn goes on.
    auto request = database::ReadRequest::parse_text(arguments);
    if (!request) {
        database::ResultError const invalid{
            database::ResultErrorCode::InvalidRange,
            "Expected handle, offset and optional limit; no other fields are accepted."};
        co_return ToolExecutionResult{invalid.content(), true};
    }
    database::ToolResultServices services;
    services.pool = m_pool;
    services.blocking = m_task.app.runtime().blocking_executor();
    services.pending_calls = m_bridge;
    // The profile and the conversation go along with the handle, so the lookup is made on behalf
    // of this conversation's owner.
    auto reading = database::read(services, m_profile_id, m_task.conversation_id, std::move(*request));
    auto reply = co_await std::move(reading);
    if (!reply) co_return ToolExecutionResult{reply.error().content(), true};
    co_return ToolExecutionResult{std::move(*reply), false};
}

boost::asio::awaitable<ToolExecutionResult> ChatTurn::retain_if_large(ToolExecutionResult outcome,
                                                                      std::string const& page_id) {
    if (outcome.content.size() <= kRetainAboveBytes) co_return outcome;
    database::ToolResultServices services;
    services.pool = m_pool;
    services.blocking = m_task.app.runtime().blocking_executor();
    services.pending_calls = m_bridge;
    // Stored under the prefixed id, because a bare "call_0" can occur in several turns of one
    // conversation.
    auto capturing = database::capture(services, m_profile_id, m_task.conversation_id, page_id, outcome.content);
    auto captured = co_await std::move(capturing);
    // The large content is dropped when it could not be stored; the model gets the store's error
    // instead, and the call counts as failed.
    if (!captured) co_return ToolExecutionResult{captured.error().content(), true};
    outcome.content = std::move(*captured);
    co_return outcome;
}

// Two streaks are kept. Another parse error leaves the failure streak as it was, while any other
// result ends the parse streak; a success ends both.
std::optional<std::string> ChatTurn::detect_loop(AccumulatedToolCall const& call, ToolExecutionResult const& outcome) {
    constexpr std::string_view kParsePrefix = "Failed to parse tool arguments";
    if (outcome.is_error && outcome.content.size() >= 30 && outcome.content.starts_with(kParsePrefix)) {
        auto key = call.name + "|" + call.arguments;
        // An empty optional equals no string, so the first parse error takes the other branch and
        // starts at 1.
        if (m_parse_key == key) {
            ++m_parse_count;
        } else {
            m_parse_key = std::move(key);
            m_parse_count = 1;
        }
        // The count is 1, 2, 3 for three identical calls, and the third one ends the turn. Changed
        // arguments start again at 1, as the model is then still trying.
        if (m_parse_count < 3) return std::nullopt;
        chat_turn_log().warn("[ChatModelWorker] Parse-error loop detected for tool '{}'. Aborting with recap.",
                             call.name);
        return fmt::format(
            "(Aborted: tool '{}' returned a parse error 3 times in a row for the same arguments. The model is not "
            "correcting the JSON \xE2\x80\x94 likely a gateway tool-call streaming issue. {} tool calls fired this "
            "turn, {} failed.)",
            call.name, m_fired, m_failed);
    }
    m_parse_key.reset();
    m_parse_count = 0;
    if (!outcome.is_error) {
        m_failure_key.reset();
        m_failure_count = 0;
        return std::nullopt;
    }
    // Only the first line counts, so errors that differ in a later line, such as a stack trace,
    // still match. Two failures of "x" with "timeout" and then one with "denied" leave the count
    // at 1.
    auto key = call.name + "|" + first_meaningful_line(outcome.content);
    if (m_failure_key == key) {
        ++m_failure_count;
    } else {
        m_failure_key = std::move(key);
        m_failure_count = 1;
    }
    // The same limit as for parse errors, reached even if the arguments were different each time.
    if (m_failure_count < 3) return std::nullopt;
    chat_turn_log().warn("[ChatModelWorker] Repeated failure loop detected for tool '{}'. Aborting with recap.",
                         call.name);
    return fmt::format(
        "(Aborted: tool '{}' returned the same error 3 times in a row. Continuing would likely keep burning funds on "
        "the same failed diagnostic. {} tool calls fired this turn, {} failed.)",
        call.name, m_fired, m_failed);
}

}  // namespace

boost::asio::awaitable<Result<void>> ChatModelWorker::execute(orchestrator::WorkerTask task) {
    // The task is a by-value parameter and so lives in this coroutine's frame; the turn's
    // references stay valid until run() has finished.
    ChatTurn turn(*this, task);
    auto running = turn.run();
    auto ran = co_await std::move(running);
    co_return ran;
}

}  // namespace tavro::chat_model_worker
