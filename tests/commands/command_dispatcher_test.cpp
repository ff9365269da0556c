/*
 * Drives the command dispatcher with a table of small fake handlers and with the system's own
 * table, and checks what it answers and on which threads the work runs. Argument and answer rules
 * are rows run through one parameterised test, which compares the JSON text that resolves or
 * rejects. The threading tests share a gate and a probe with the handlers through the state
 * registry: the gate keeps a handler inside its call, the probe records tags and threads. They
 * wait until a handler has reached the gate, look at what can happen meanwhile, and open it before
 * collecting the held answer.
 */
#include "commands/command_dispatcher.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands/command_table.hpp"
#include "core/app_paths.hpp"
#include "core/event_emitter.hpp"
#include "core/json.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "support/temp_app_data.hpp"

namespace tavro {
// Readable failures.
void PrintTo(CommandAnswer const& answer, std::ostream* out) {
    *out << (answer.resolved() ? "resolve " : "reject ") << answer.json;
}
}  // namespace tavro

namespace tavro::dispatch_test {

using boost::asio::awaitable;
using nlohmann::json;

// Only guards against a hang when the dispatcher is broken; passing tests never wait this long.
constexpr auto kHangGuard = std::chrono::seconds(30);

// Holds handlers inside their call until the test opens it, so the test can see which calls
// are in flight together.
class Gate {
public:
    // Announces the arrival before it sleeps, so the test can count callers that are still inside.
    // Once the gate is open, later callers pass straight through.
    void arrive_and_wait() {
        std::unique_lock lock(m_mutex);
        ++m_arrived;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
    }
    // Arrivals are not taken back when a caller leaves, so this waits for a total since the start.
    // It returns false when fewer than count came within the hang guard.
    bool wait_for_arrivals(int count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kHangGuard, [&] { return m_arrived >= count; });
    }
    // One-way: nothing shuts the gate again, and a second call changes nothing. The fixture's
    // destructor can therefore open it whether or not the test already did.
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    int arrived() {
        std::lock_guard lock(m_mutex);
        return m_arrived;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_arrived = 0;
    bool m_open = false;
};

// What the fake handlers saw.
struct Probe {
    // Raised by the fake get_token, so 0 after calls with near-miss names shows that none of them
    // reached it.
    std::atomic<int> calls{0};
    std::atomic<int> direct_in_flight{0};
    // The highest value direct_in_flight has reached; 1 means that no two hold_direct calls
    // overlapped.
    std::atomic<int> most_direct_in_flight{0};
    std::atomic<bool> first_direct_done{false};
    // Guards the two vectors below. They are filled together under it, so the same index in both
    // belongs to the same call.
    std::mutex mutex;
    std::vector<std::thread::id> direct_threads;
    std::vector<std::string> direct_tags;
    // Written by wait_at_gate: whether its body started on a thread of the run-time.
    std::atomic<bool> async_on_runtime{false};
};

// Starts at 1 and is newly made for each test, so the first count_with_state call gives "n:1:app"
// in whatever order the tests run.
struct Counter {
    int next = 1;
};
// The fixture does not put this type in the registry, so a handler that asks for it shows the
// missing-state error.
struct MissingState {};

struct FakeRecord {
    std::string label;
    std::optional<std::int64_t> count;
};
enum class FakeColour { Red, Green };

}  // namespace tavro::dispatch_test

template <>
struct tavro::JsonRead<tavro::dispatch_test::FakeRecord> {
    // Braced initialisers run in order, so label is read before count. A missing field does not
    // leave the function at once; finish() decides whether the record or the error is returned.
    // {"count":2} ends as "missing field `label`", while a missing count is accepted.
    static Result<dispatch_test::FakeRecord> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct FakeRecord");
        dispatch_test::FakeRecord record{.label = object.required<std::string>("label"),
                                         .count = object.optional<std::int64_t>("count")};
        return object.finish(std::move(record));
    }
};
template <>
struct tavro::JsonEnum<tavro::dispatch_test::FakeColour> {
    // The order of the pairs shows in the error for an unknown tag: "expected `red` or `green`".
    static constexpr std::array<std::pair<dispatch_test::FakeColour, std::string_view>, 2> kTags{
        {{dispatch_test::FakeColour::Red, "red"}, {dispatch_test::FakeColour::Green, "green"}}};
};

namespace tavro::dispatch_test {
namespace {

// ---- Fake handlers, with the real signatures where a real command has them ----

std::optional<std::string> get_token(State<Probe> probe, std::optional<std::string> const& profile_id) {
    ++probe->calls;
    return profile_id;
}

Result<void> set_setting(std::string const&, std::string const&, std::string const&,
                         std::optional<std::string> const&) {
    return {};
}

// Returns plain void where set_setting returns an empty Result; both must be answered with null.
void clear_refresh_token(std::optional<std::string> const&) {}

// Takes its argument by value, as the other coroutines here do with their JSON arguments: a
// coroutine can resume after the call expression has ended, when a reference to a temporary would
// dangle.
awaitable<Result<void>> clear_token(std::optional<std::string>) { co_return Result<void>{}; }

// Covers two outcomes: "locked" gives an error whose plain message is the answer, another provider
// gives an empty optional, answered as null.
Result<std::optional<std::string>> get_provider_key(std::string const&, std::string const& provider) {
    if (provider == "locked") return fail("Provider locked is locked", ErrorKind::Unavailable);
    return std::nullopt;
}

// The request is kept as raw JSON, so null is a value like others and comes back as
// {"request":null}. The text "deny" instead takes the error path that carries a code.
awaitable<Result<json>> read_tool_result(std::string, std::string, json request) {
    if (request == "deny") {
        co_return fail_with_code(ErrorKind::Unauthorized, "RESULT_ACCESS_DENIED",
                                 "Conversation is not owned by the executing profile.");
    }
    co_return json{{"request", request}};
}

// {"label":"a","count":2} with "green" gives "a/2/green"; without a count the middle part is 0.
std::string read_fake_record(FakeRecord const& record, FakeColour colour) {
    return record.label + "/" + std::to_string(record.count.value_or(0)) + "/" + std::string(json_tag(colour));
}

// Mixes the three sources of parameters: a shared state, the application handle and a JSON
// argument. The ":app" ending appears when the handle given to the handler has its states.
std::string count_with_state(State<Counter> counter, AppHandle& app, std::string const& note) {
    return note + ":" + std::to_string(counter->next++) + (app.has_states() ? ":app" : "");
}

// The JSON argument stands before the state on purpose of order: with {} the missing label is
// reported, and only with a label does reading get as far as the state.
awaitable<int> needs_missing_state(std::string, State<MissingState>) { co_return 0; }

std::string no_json_arguments() { return "ran"; }

int throws_direct() { throw std::runtime_error("boom"); }

awaitable<int> throws_async() {
    throw std::runtime_error("async boom");
    // Not reached, but it makes this function a coroutine. Without it the exception would leave
    // the plain call itself, and the case would no longer cover a throw inside an awaited handler.
    co_return 0;
}

// Records its thread and tag, then, for the tag "first", stays in the gate. Another tag returns at
// once, with ":overlapped" added if it started before the first call was done.
std::string hold_direct(State<Gate> gate, State<Probe> probe, std::string const& tag) {
    int const now = ++probe->direct_in_flight;
    int most = probe->most_direct_in_flight.load();
    // Raises the maximum without a lock. When the exchange fails, it loads the current value into
    // most and the loop compares again; it ends once the value is stored or another thread has
    // stored one at least as high.
    while (now > most && !probe->most_direct_in_flight.compare_exchange_weak(most, now)) {
    }
    {
        std::lock_guard lock(probe->mutex);
        probe->direct_threads.push_back(std::this_thread::get_id());
        probe->direct_tags.push_back(tag);
    }
    // Read before the gate, so it describes the moment this call started. Reading it later could
    // hide an overlap.
    bool const first_was_done = probe->first_direct_done.load();
    if (tag == "first") gate->arrive_and_wait();
    --probe->direct_in_flight;
    // Set after the gate has let the first call go, so a call that starts while it is held still
    // sees false.
    if (tag == "first") probe->first_direct_done = true;
    return tag + (tag == "first" || first_was_done ? "" : ":overlapped");
}

// Records like hold_direct but does not wait. It is the row registered as non-blocking, so the
// recorded thread shows where the dispatcher chose to run it.
std::string note_where(State<Probe> probe, std::string const& tag) {
    std::lock_guard lock(probe->mutex);
    probe->direct_threads.push_back(std::this_thread::get_id());
    probe->direct_tags.push_back(tag);
    return tag;
}

awaitable<Result<std::string>> wait_at_gate(AppHandle& app, State<Gate> gate, State<Probe> probe, std::string tag) {
    // Noted before the first co_await, while the body is still on the thread that started it.
    probe->async_on_runtime = app.runtime().running_in_runtime_thread();
    // The lambda carries a plain pointer; the State parameter stays in the suspended coroutine's
    // frame while the wait runs.
    Gate* held = &gate.get();
    // Waiting on a condition variable would block the run-time's own thread, so the wait is moved
    // out through run_blocking and this coroutine is suspended until it ends.
    auto waited = co_await run_blocking(app.runtime(), [held] {
        held->arrive_and_wait();
        return Result<void>{};
    });
    // A failure of run_blocking ends the coroutine here with that error, so the tag is returned
    // just for a wait that succeeded.
    CO_TRY(std::move(waited));
    co_return tag;
}

// Built once and kept for the life of the process, so pointers to its entries stay valid across
// the tests.
CommandTable const& fake_table() {
    static CommandTable const table = [] {
        CommandTable built;
        CommandRegistrar reg(built, "fake");
        // The names follow the handler's parameters in order, states included but without the
        // application handle: count_with_state lists "counter note" for three parameters. A JSON
        // name is looked up in camel case, so profile_id is read from "profileId".
        reg.direct("get_token", &get_token, "probe profile_id");
        reg.direct("set_setting", &set_setting, "store key value profile_id");
        reg.async("clear_token", &clear_token, "profile_id");
        reg.direct("clear_refresh_token", &clear_refresh_token, "profile_id");
        reg.direct("get_provider_key", &get_provider_key, "profile_id provider");
        // The error form makes a failure an object with code and message, where the other fake
        // rows answer with a plain string.
        reg.async("read_tool_result", &read_tool_result, "conversation_id tool_call_id request",
                  ErrorForm::CodeAndMessage);
        reg.direct("read_fake_record", &read_fake_record, "record colour");
        reg.direct("count_with_state", &count_with_state, "counter note");
        reg.async("needs_missing_state", &needs_missing_state, "label missing");
        reg.direct("no_json_arguments", &no_json_arguments);
        reg.direct("throws_direct", &throws_direct);
        reg.async("throws_async", &throws_async);
        reg.direct("hold_direct", &hold_direct, "gate probe tag");
        reg.async("wait_at_gate", &wait_at_gate, "gate probe tag");
        // Unlike direct(), this lets the dispatcher run the handler on the calling thread when the
        // lane is idle.
        reg.non_blocking("note_where", &note_where, "probe tag");
        // Rows still waiting for their owner, as a table may hold them.
        reg.direct<std::string>("not_built_direct", not_available_yet, "profile_id");
        // No handler supplies a signature here, so the argument types are given explicitly, in the
        // order of the names.
        reg.async<std::string, std::int64_t>("not_built_async", not_available_yet, "profile_id count");
        return built;
    }();
    return table;
}

// ---- Fixture: a real run-time and registry, the fake table and the system's table ----

enum class Table { Fake, System };

// Used in a member initialiser, where no assertion can return early; the exception makes the test
// fail with the error's message.
std::unique_ptr<Runtime> start_runtime() {
    auto started = Runtime::start();
    if (!started) throw std::runtime_error(started.error().message);
    return std::move(*started);
}

class DispatcherTest : public testing::Test {
protected:
    // The registry gets the same probe and gate objects that the fixture holds, so the tests see
    // what the handlers write.
    void SetUp() override {
        ASSERT_TRUE(states.put(probe));
        ASSERT_TRUE(states.put(gate));
        ASSERT_TRUE(states.put(std::make_shared<Counter>()));
    }
    // A failed test may leave handlers held; let them finish so the threads can be joined.
    ~DispatcherTest() override { gate->open(); }

    HeadlessCaller& caller(Table table) { return table == Table::Fake ? fake_caller : system_caller; }

    // A whole application handle in a private home, so a real handler that runs finds its services.
    test::TempAppData home;
    AppPaths paths = home.paths();
    StoreFiles stores{paths.data_dir()};
    ListenerOnlyEmitter events;
    std::shared_ptr<Probe> probe = std::make_shared<Probe>();
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    StateRegistry states;
    std::unique_ptr<Runtime> runtime = start_runtime();
    // The handle is given plain pointers to the members above it. Members are destroyed in reverse
    // order, so callers and dispatchers go first and the services they may use last.
    AppHandle app{AppHandle::Services{
        .paths = &paths, .stores = &stores, .states = &states, .events = &events, .runtime = runtime.get()}};
    CommandDispatcher fake_dispatcher{fake_table(), app};
    CommandDispatcher system_dispatcher{command_table(), app};
    HeadlessCaller fake_caller{fake_dispatcher};
    HeadlessCaller system_caller{system_dispatcher};
};

// Takes finished JSON text, so a string answer must be written with its quotes:
// resolves(R"("p-1")").
CommandAnswer resolves(std::string json_text) { return CommandAnswer{AnswerKind::Resolve, std::move(json_text)}; }
// Takes the plain message and makes the JSON string itself, quotes and escapes included; the
// quotes around 70000 in one expected error come out as \".
CommandAnswer rejects(std::string_view message) {
    std::string text;
    append_json_string(text, message);
    return CommandAnswer{AnswerKind::Reject, std::move(text)};
}

std::string not_available(std::string_view command) {
    return "command `" + std::string(command) + "` is not available yet";
}

// For rows of the system's table whose arguments are valid: whatever the owner's handler then
// answers (today the placeholder), it is not an argument error.
CommandAnswer const kPastArgumentReading{AnswerKind::Reject, ""};

// ---- The argument and answer rules, one row each ----

enum class Payload { Text, Binary };

// One rule as data. The label becomes part of the test's name, so it must be unique and made of
// letters, digits and underscores.
struct CallCase {
    std::string_view label;
    Table table;
    std::string command;
    std::string payload;  // JSON text, or the bytes of a binary payload
    CommandAnswer expected;
    Payload form = Payload::Text;
};

void PrintTo(CallCase const& c, std::ostream* out) { *out << c.label; }

class DispatchCaseTest : public DispatcherTest, public testing::WithParamInterface<CallCase> {};

// Sends the payload in the form the row asks for and compares the kind and the exact JSON text, so
// a changed wording of an error fails here.
TEST_P(DispatchCaseTest, AnswersAsTheRulesSay) {
    auto const& c = GetParam();
    auto payload = c.form == Payload::Text
                       ? CommandPayload::from_text(c.payload)
                       : CommandPayload::from_bytes(std::vector<std::uint8_t>(c.payload.begin(), c.payload.end()));
    auto answer = caller(c.table).call(c.command, std::move(payload));
    // This marker is not an expected answer. It asks just that the arguments were accepted,
    // whatever the real handler then answers.
    if (c.expected == kPastArgumentReading) {
        EXPECT_THAT(answer.json, testing::Not(testing::StartsWith("\"invalid args"))) << answer.json;
        return;
    }
    EXPECT_EQ(answer.kind, c.expected.kind) << answer.json;
    EXPECT_EQ(answer.json, c.expected.json);
}

std::string const kGrant = "grant_skill_secret_session";
std::string const kCancelFlow = "cancel_oauth_browser_flow";
std::string const kStoreKey = "store_provider_key";

// For integers, a number outside the range and a value of the wrong kind give different errors:
// 70000 is above the u16 limit of 65535 and is an "invalid value", while "70000" as text is an
// "invalid type". 65535 itself is accepted, and so is 3 where a fractional number may stand.
INSTANTIATE_TEST_SUITE_P(
    Arguments, DispatchCaseTest,
    testing::Values(
        // Optional arguments: absent and null are the same.
        CallCase{"optional_absent", Table::Fake, "get_token", "{}", resolves("null")},
        CallCase{"optional_null", Table::Fake, "get_token", R"({"profileId":null})", resolves("null")},
        CallCase{"optional_given", Table::Fake, "get_token", R"({"profileId":"p-1"})", resolves(R"("p-1")")},
        CallCase{"unknown_keys_ignored", Table::Fake, "get_token",
                 R"({"profileId":"p-1","ProfileId":"x","profile_id":"y","extra":[1,{}]})", resolves(R"("p-1")")},
        // Required arguments: null fails like a wrong type, except for any JSON value.
        CallCase{"required_text_null", Table::System, "get_desktop_oauth_callback_url", R"({"path":null})",
                 rejects("invalid args `path` for command `get_desktop_oauth_callback_url`: invalid type: null, "
                         "expected a string")},
        CallCase{"required_text_absent", Table::System, "get_desktop_oauth_callback_url", "{}",
                 rejects("invalid args `path` for command `get_desktop_oauth_callback_url`: command "
                         "get_desktop_oauth_callback_url missing required key path")},
        CallCase{"any_json_null_reaches_handler", Table::Fake, "read_tool_result",
                 R"({"conversationId":"c","toolCallId":"t","request":null})", resolves(R"({"request":null})")},
        CallCase{"any_json_absent_fails", Table::Fake, "read_tool_result", R"({"conversationId":"c","toolCallId":"t"})",
                 rejects("invalid args `request` for command `read_tool_result`: command read_tool_result missing "
                         "required key request")},
        // Integer widths.
        CallCase{"u16_above_range", Table::System, kCancelFlow, R"({"port":70000})",
                 rejects("invalid args `port` for command `cancel_oauth_browser_flow`: invalid value: integer "
                         "`70000`, expected u16")},
        CallCase{"u16_as_text", Table::System, kCancelFlow, R"({"port":"70000"})",
                 rejects("invalid args `port` for command `cancel_oauth_browser_flow`: invalid type: string "
                         "\"70000\", expected u16")},
        CallCase{"u16_negative", Table::System, kCancelFlow, R"({"port":-1})",
                 rejects("invalid args `port` for command `cancel_oauth_browser_flow`: invalid value: integer `-1`, "
                         "expected u16")},
        CallCase{"u16_at_limit_reaches_handler", Table::System, kCancelFlow, R"({"port":65535})", kPastArgumentReading},
        CallCase{"fractional_f64_accepted", Table::System, kGrant,
                 R"({"profileId":"p","bindingId":"b","durationMinutes":30,"capUsd":2.5})", kPastArgumentReading},
        CallCase{"integral_f64_accepted", Table::System, kGrant,
                 R"({"profileId":"p","bindingId":"b","durationMinutes":30,"capUsd":3})", kPastArgumentReading},
        CallCase{"fractional_u32_refused", Table::System, kGrant,
                 R"({"profileId":"p","bindingId":"b","durationMinutes":1.5,"capUsd":2.5})",
                 rejects("invalid args `durationMinutes` for command `grant_skill_secret_session`: invalid type: "
                         "floating point `1.5`, expected u32")},
        // Declaration order: the first parameter that cannot be read is named, later ones are not read.
        CallCase{"first_missing_named", Table::System, kStoreKey, "{}",
                 rejects("invalid args `profileId` for command `store_provider_key`: command store_provider_key "
                         "missing required key profileId")},
        CallCase{"next_missing_named", Table::System, kStoreKey, R"({"profileId":"p","apiKey":"k"})",
                 rejects("invalid args `provider` for command `store_provider_key`: command store_provider_key "
                         "missing required key provider")},
        CallCase{"wrong_type_before_missing", Table::System, kStoreKey, R"({"profileId":5})",
                 rejects("invalid args `profileId` for command `store_provider_key`: invalid type: integer `5`, "
                         "expected a string")},
        CallCase{"payload_not_an_object", Table::System, kStoreKey, "[1,2]",
                 rejects("invalid args `profileId` for command `store_provider_key`: command store_provider_key "
                         "missing required key profileId")},
        // Enumerations and records are read by their JSON shape.
        CallCase{"record_and_tag", Table::Fake, "read_fake_record",
                 R"({"record":{"label":"a","count":2},"colour":"green"})", resolves(R"("a/2/green")")},
        CallCase{"record_missing_field", Table::Fake, "read_fake_record", R"({"record":{"count":2},"colour":"red"})",
                 rejects("invalid args `record` for command `read_fake_record`: missing field `label`")},
        CallCase{"unknown_tag", Table::Fake, "read_fake_record", R"({"record":{"label":"a"},"colour":"blue"})",
                 rejects("invalid args `colour` for command `read_fake_record`: unknown variant `blue`, expected "
                         "`red` or `green`")},
        // Shared states and the application handle.
        CallCase{"state_and_app_given", Table::Fake, "count_with_state", R"({"note":"n"})", resolves(R"("n:1:app")")},
        CallCase{"missing_state_named", Table::Fake, "needs_missing_state", R"({"label":"x"})",
                 rejects("command `needs_missing_state` cannot read parameter `missing`: state not registered: "
                         "tavro::dispatch_test::MissingState")},
        CallCase{"argument_before_state_fails_first", Table::Fake, "needs_missing_state", "{}",
                 rejects("invalid args `label` for command `needs_missing_state`: command needs_missing_state "
                         "missing required key label")},
        // Payloads that hold no JSON arguments.
        CallCase{"binary_payload", Table::Fake, "get_token", "\x01\x02",
                 rejects("invalid args `profileId` for command `get_token`: expected a JSON value, got a binary "
                         "payload"),
                 Payload::Binary},
        CallCase{"binary_payload_ignored_without_json_arguments", Table::Fake, "no_json_arguments", "\x01",
                 resolves(R"("ran")"), Payload::Binary},
        CallCase{"malformed_payload_ignored_without_json_arguments", Table::Fake, "no_json_arguments", "{",
                 resolves(R"("ran")")},
        // Answers.
        CallCase{"void_result_answers_null", Table::Fake, "set_setting", R"({"store":"s","key":"k","value":"v"})",
                 resolves("null")},
        CallCase{"void_function_answers_null", Table::Fake, "clear_refresh_token", "{}", resolves("null")},
        CallCase{"async_void_result_answers_null", Table::Fake, "clear_token", "{}", resolves("null")},
        CallCase{"absent_optional_result_answers_null", Table::Fake, "get_provider_key",
                 R"({"profileId":"p","provider":"openai"})", resolves("null")},
        CallCase{"handler_error_is_the_plain_message", Table::Fake, "get_provider_key",
                 R"({"profileId":"p","provider":"locked"})", rejects("Provider locked is locked")},
        CallCase{"tool_result_error_is_code_and_message", Table::Fake, "read_tool_result",
                 R"({"conversationId":"c","toolCallId":"t","request":"deny"})",
                 CommandAnswer{AnswerKind::Reject, R"({"code":"RESULT_ACCESS_DENIED","message":"Conversation is not )"
                                                   R"(owned by the executing profile."})"}},
        CallCase{"throwing_direct_handler_still_answered", Table::Fake, "throws_direct", "{}",
                 rejects("command `throws_direct` failed: boom")},
        CallCase{"throwing_async_handler_still_answered", Table::Fake, "throws_async", "{}",
                 rejects("command `throws_async` failed: async boom")},
        CallCase{"unknown_command", Table::Fake, "Get_token", "{}", rejects("command Get_token not found")}),
    [](auto const& info) { return std::string(info.param.label); });

// ---- Unknown names ----

TEST_F(DispatcherTest, LeavesUnknownNamesToTheShellUntouchedAndRunsNothing) {
    // Names are matched exactly: other capitals, a trailing space and an empty name are as unknown
    // as a plugin's command.
    for (std::string const name : {"Get_token", "GET_TOKEN", "get_token ", "", "plugin:event|listen"}) {
        bool answered = false;
        CommandCall call{name, CommandPayload::from_text("{}"),
                         AnswerChannel([&](CommandAnswer const&) { answered = true; })};
        EXPECT_EQ(fake_dispatcher.dispatch(call), DispatchResult::UnknownCommand) << name;
        // The channel must still be open, because the caller that offered the call is the one that
        // answers an unknown name.
        EXPECT_TRUE(call.answer.is_open()) << name;
        EXPECT_FALSE(answered) << name;
    }
    EXPECT_EQ(probe->calls, 0);
}

// Every row still waiting for its owner answers, and only once: the placeholder's text once
// its arguments are read, or the error of the first argument that an empty payload lacks. The
// fake table keeps two such rows, so the rule is held whether or not the system has any left.
TEST_F(DispatcherTest, AnswersEveryPlaceholderRowExactlyOnce) {
    // Pairs an entry with the dispatcher built on its table, since the rows of both tables end up
    // in one list.
    struct Row {
        CommandDispatcher* dispatcher;
        CommandEntry const* entry;
    };
    std::vector<Row> placeholders;
    std::size_t fake_rows = 0;
    for (auto [table, dispatcher] :
         {std::pair{&fake_table(), &fake_dispatcher}, std::pair{&command_table(), &system_dispatcher}}) {
        for (auto const& entry : table->entries()) {
            if (entry.handling != CommandHandling::Placeholder) continue;
            placeholders.push_back({dispatcher, &entry});
            if (table == &fake_table()) ++fake_rows;
        }
    }
    // Without this check an empty list would satisfy the loops below and the test would prove
    // nothing.
    ASSERT_EQ(fake_rows, 2u);
    std::mutex mutex;
    std::condition_variable all_in;
    // A count for each row, so that one row answered twice is told apart from two rows answered
    // once.
    std::vector<int> answers(placeholders.size(), 0);
    std::vector<CommandAnswer> received(placeholders.size());
    std::size_t total = 0;
    auto const payload_of = [](CommandEntry const& entry) {
        // The fake direct row is called with its argument, the rest with none.
        return entry.name == "not_built_direct" ? std::string(R"({"profileId":"p"})") : std::string("{}");
    };
    // The test's mutex is not held while dispatching: the answer callbacks take it, on whichever
    // thread they run.
    for (std::size_t index = 0; index < placeholders.size(); ++index) {
        auto const& entry = *placeholders[index].entry;
        CommandCall call{entry.name, CommandPayload::from_text(payload_of(entry)),
                         AnswerChannel([&, index](CommandAnswer answer) {
                             // Captures index by value because the loop variable moves on, and the
                             // rest by reference. Those locals must outlive the callbacks, which
                             // the wait for the full total sees to.
                             std::lock_guard lock(mutex);
                             ++answers[index];
                             received[index] = std::move(answer);
                             ++total;
                             all_in.notify_all();
                         })};
        ASSERT_EQ(placeholders[index].dispatcher->dispatch(call), DispatchResult::Accepted) << entry.name;
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(all_in.wait_for(lock, kHangGuard, [&] { return total == placeholders.size(); }));
    for (std::size_t index = 0; index < placeholders.size(); ++index) {
        auto const& entry = *placeholders[index].entry;
        EXPECT_EQ(answers[index], 1) << entry.name;
        EXPECT_EQ(received[index].kind, AnswerKind::Reject) << entry.name;
        auto const message = received[index].value();
        // Rows with the code-and-message form reject with an object, the others with a string; the
        // text to compare is taken from either.
        auto const text = message.is_object() ? message.value("message", "") : message.get<std::string>();
        if (entry.name == "not_built_direct") {
            EXPECT_EQ(text, not_available(entry.name));
        } else if (text != not_available(entry.name)) {
            // A text other than the placeholder's must be an argument error, which needs a
            // parameter to name: the first one, since {} lacks them all and reading stops at the
            // first failure.
            ASSERT_FALSE(entry.params.empty()) << entry.name << ": " << text;
            EXPECT_THAT(text, testing::StartsWith("invalid args `" + entry.params.front().key + "` for command `" +
                                                  entry.name + "`"));
        }
        // Pins the case down for a known row: of profileId and count, both absent, the first is
        // the one named.
        if (entry.name == "not_built_async") {
            EXPECT_THAT(text, testing::StartsWith("invalid args `profileId` for command `not_built_async`"));
        }
    }
}

// ---- Threads ----

TEST_F(DispatcherTest, AnswersTwoOverlappingCallsOfOneAsyncCommandEachWithItsOwnResult) {
    auto first = fake_caller.start("wait_at_gate", json{{"tag", "first"}});
    auto second = fake_caller.start("wait_at_gate", json{{"tag", "second"}});
    // Two arrivals before the gate opens mean that the second call did not wait for the first one
    // to finish.
    ASSERT_TRUE(gate->wait_for_arrivals(2)) << "both calls are in flight at once";
    gate->open();
    // Each future must bring its own tag, so answers swapped between two calls of the same command
    // are noticed.
    EXPECT_EQ(first.get(), resolves(R"("first")"));
    EXPECT_EQ(second.get(), resolves(R"("second")"));
    EXPECT_TRUE(probe->async_on_runtime);
}

TEST_F(DispatcherTest, AnswersADirectCommandWhileAnAsyncCommandIsInFlight) {
    auto held = fake_caller.start("wait_at_gate", json{{"tag", "async"}});
    ASSERT_TRUE(gate->wait_for_arrivals(1));
    // Returns while the gate is still shut, so the direct lane does not depend on the asynchronous
    // call being finished.
    EXPECT_EQ(fake_caller.call("get_token", json{{"profileId", "p"}}), resolves(R"("p")"));
    gate->open();
    EXPECT_EQ(held.get(), resolves(R"("async")"));
}

// Direct commands block (database, keyring), so they run off the main thread; among themselves they
// keep the main thread's rules: one at a time, each to completion, in the order of their calls.
TEST_F(DispatcherTest, RunsDirectCommandsOneAtATimeInCallOrderOffTheMainThread) {
    auto first = fake_caller.start("hold_direct", json{{"tag", "first"}});
    ASSERT_TRUE(gate->wait_for_arrivals(1));
    // Queued behind the held one, from other threads as well: none may start before it ends.
    auto second = fake_caller.start("hold_direct", json{{"tag", "second"}});
    std::future<CommandAnswer> third;
    // The thread is joined at once, which puts the third call after the second and makes the
    // future it assigned readable here.
    std::thread other([&] { third = fake_caller.start("hold_direct", json{{"tag", "third"}}); });
    other.join();
    // Meanwhile the main thread takes calls.
    auto ping = fake_caller.start("ping", json::object());
    // Answered while the first handler is still held, so the queued calls do not occupy the main
    // thread either.
    ASSERT_EQ(ping.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(ping.get(), rejects("command ping not found"));
    EXPECT_EQ(fake_caller.call("wait_for_nothing", json::object()), rejects("command wait_for_nothing not found"));
    gate->open();

    EXPECT_EQ(first.get(), resolves(R"("first")"));
    // A second call that had started too early would have answered "second:overlapped".
    EXPECT_EQ(second.get(), resolves(R"("second")"));
    EXPECT_EQ(third.get(), resolves(R"("third")"));
    EXPECT_EQ(probe->most_direct_in_flight, 1);
    std::lock_guard lock(probe->mutex);
    EXPECT_THAT(probe->direct_tags, testing::ElementsAre("first", "second", "third"));
    ASSERT_EQ(probe->direct_threads.size(), 3u);
    EXPECT_NE(probe->direct_threads.front(), fake_caller.main_thread_id());
    // The same thread for the three calls, and by the check before it not the caller's main
    // thread.
    EXPECT_THAT(probe->direct_threads, testing::Each(probe->direct_threads.front()));
}

TEST_F(DispatcherTest, AnswersANonBlockingDirectCommandOnTheCallingThreadWhileTheLaneIsIdle) {
    // The second call follows an answered one, so the lane is idle again and the handler stays on
    // the calling thread both times.
    EXPECT_EQ(fake_caller.call("note_where", json{{"tag", "alone"}}), resolves(R"("alone")"));
    EXPECT_EQ(fake_caller.call("note_where", json{{"tag", "again"}}), resolves(R"("again")"));
    std::lock_guard lock(probe->mutex);
    EXPECT_THAT(probe->direct_threads,
                testing::ElementsAre(fake_caller.main_thread_id(), fake_caller.main_thread_id()));
}

TEST_F(DispatcherTest, ANonBlockingDirectCommandWaitsItsTurnBehindTheDirectOneRunning) {
    auto first = fake_caller.start("hold_direct", json{{"tag", "first"}});
    ASSERT_TRUE(gate->wait_for_arrivals(1));
    auto quick = fake_caller.start("note_where", json{{"tag", "quick"}});
    // The quick call has reached the dispatcher once the main thread answered a later one.
    EXPECT_EQ(fake_caller.call("ping", json::object()), rejects("command ping not found"));
    // The call has arrived but is held back, although its handler would not block: running it now
    // would overtake the direct call before it.
    EXPECT_EQ(quick.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    gate->open();
    EXPECT_EQ(first.get(), resolves(R"("first")"));
    EXPECT_EQ(quick.get(), resolves(R"("quick")"));
    std::lock_guard lock(probe->mutex);
    EXPECT_THAT(probe->direct_tags, testing::ElementsAre("first", "quick"));
    ASSERT_EQ(probe->direct_threads.size(), 2u);
    // Having been queued, it runs on the lane's thread and is not brought back to the main thread.
    EXPECT_EQ(probe->direct_threads[1], probe->direct_threads[0]);
    EXPECT_NE(probe->direct_threads[1], fake_caller.main_thread_id());
}

TEST_F(DispatcherTest, DropsANonBlockingDirectCallOnceStopped) {
    fake_dispatcher.stop();
    auto quick = fake_caller.start("note_where", json{{"tag", "late"}});
    // The call is neither run nor refused with a message. Its promise is destroyed unanswered, so
    // get() throws.
    EXPECT_THROW(quick.get(), std::future_error);
    std::lock_guard lock(probe->mutex);
    EXPECT_TRUE(probe->direct_tags.empty());
}

TEST_F(DispatcherTest, DropsDirectCallsNotStartedWhenStoppedAndWaitsForTheRunningOne) {
    auto first = fake_caller.start("hold_direct", json{{"tag", "first"}});
    ASSERT_TRUE(gate->wait_for_arrivals(1));
    auto second = fake_caller.start("hold_direct", json{{"tag", "second"}});
    // The second call has reached the dispatcher once the main thread answered a later one.
    EXPECT_EQ(fake_caller.call("ping", json::object()), rejects("command ping not found"));

    // stop() waits for the running handler, which is held at the gate, so it needs a thread of its
    // own; called here it would keep the test from reaching open().
    std::thread stopping([&] { fake_dispatcher.stop(); });
    // The gate is still shut, so the second future can be ready just because its call was dropped.
    // An EXPECT lets the test go on to open the gate and join the thread even when this fails.
    EXPECT_EQ(second.wait_for(kHangGuard), std::future_status::ready) << "dropped before the running one ends";
    gate->open();
    stopping.join();
    // The running call still gives its normal answer: stopping lets it finish and does not break
    // it off.
    EXPECT_EQ(first.get(), resolves(R"("first")"));
    EXPECT_THROW(second.get(), std::future_error);
    std::lock_guard lock(probe->mutex);
    // The second handler left no tag, so its call was dropped before it started.
    EXPECT_THAT(probe->direct_tags, testing::ElementsAre("first"));
}

}  // namespace
}  // namespace tavro::dispatch_test
