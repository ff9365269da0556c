/*
 * Drives consume_run_stream with server-sent event bytes held in memory and checks its result, the
 * worker events it sends and how many chunks it takes. Most tests build blocks with run_block,
 * pass them to consume as chunks cut at chosen places, and compare the whole event list, so an
 * extra or reordered event fails too. The result and the events are separate outcomes: a failed
 * run is an error event with an "ok" result, while bad payloads, read errors, passed limits and
 * idle time come back as the error itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/vendor_stand_in.hpp"
#include "workers/chat_stream_test_support.hpp"
#include "workers/cloud_agent_worker.hpp"
#include "workers/cloud_stream_test_support.hpp"

namespace tavro::cloud_agent_worker {
namespace {

using nlohmann::json;
using support::VendorStandIn;

// What one run leaves behind, copied out so that a test can compare it after the source and
// channel are gone.
struct StreamRun {
    std::string result;  // "ok" or the error text
    std::vector<std::string> events;
    // Shows whether the consumer stopped early: chunks it left in the source are not counted.
    std::size_t chunks_taken = 0;
};

// Runs the coroutine to its end and only then drains the channel. Nothing empties the channel
// during the run, so a test that sends many events has to mind the 64 given to make_channel.
StreamRun consume(std::vector<std::string> chunks, bool cancel_after_first = false,
                  std::size_t gathered_limit = kCloudGatheredLimit) {
    chat_model_worker::chat_test::MemoryChunkSource source(std::move(chunks));
    auto [sender, receiver] = make_channel<orchestrator::WorkerEvent>(64);
    CancelFlag cancel;
    if (cancel_after_first) {
        // The callback gets the count taken so far, so 0 means the first chunk is being handed
        // over. The flag is therefore set while that chunk is still unprocessed. Capturing by
        // reference is fine because cancel outlives the run.
        source.on_take = [&cancel](std::size_t taken) {
            if (taken == 0) cancel.cancelled = true;
        };
    }
    StreamWaits waits;
    // Only this limit is changed; the other waits keep their defaults.
    waits.gathered_limit = gathered_limit;
    auto result = chat_model_worker::chat_test::run_coroutine(consume_run_stream(source, sender, cancel, waits));
    return {result ? "ok" : result.error().message, workers_test::drain_events(receiver), source.taken()};
}

// Callers pass just the inner object with status and its neighbours; the helper puts it in the
// data envelope and the "run" block. The line end can be changed to test CRLF streams.
std::string run_block(json record, std::string_view line_end = "\n") {
    return VendorStandIn::cloud_block("run", {VendorStandIn::cloud_run_data(std::move(record))}, line_end);
}

json text_event(char const* text) { return {{"type", "text"}, {"text", text}}; }

// Each snapshot repeats the whole list so far, so the consumer keeps a count of entries handled
// and sends those beyond it: 2 entries send a and b, then 5 send c, d and e. The chunks run out
// with no "end" block, which gives "ok" and no complete event.
TEST(CloudRunStream, CumulativeListsSendOnlyTheNewEntries) {
    json two = json::array({text_event("a"), text_event("b")});
    json five = two;
    for (char const* t : {"c", "d", "e"})
        five.push_back(text_event(t));
    // These texts differ from a, b and c, yet none of them is sent: the count decides what is new,
    // not the content.
    json three = json::array({text_event("x"), text_event("y"), text_event("z")});
    json six = three;
    for (char const* t : {"4", "5", "6"})
        six.push_back(text_event(t));
    auto run = consume({run_block({{"status", "running"}, {"output_events", two}}),
                        run_block({{"status", "running"}, {"output_events", five}}),
                        run_block({{"status", "running"}, {"output_events", three}}),
                        run_block({{"status", "running"}, {"output_events", six}})});
    EXPECT_EQ(run.result, "ok");
    // After the shorter list `processed` is 3, so the fourth snapshot sends entries 4-6.
    EXPECT_EQ(run.events,
              (std::vector<std::string>{R"({"type":"content","text":"a"})", R"({"type":"content","text":"b"})",
                                        R"({"type":"content","text":"c"})", R"({"type":"content","text":"d"})",
                                        R"({"type":"content","text":"e"})", R"({"type":"content","text":"4"})",
                                        R"({"type":"content","text":"5"})", R"({"type":"content","text":"6"})"}));
}

// A run whose blocks each stay in bounds but whose text and thinking never end is stopped once
// what it gathered for its complete event passes the limit.
TEST(CloudRunStream, GatheredTextPastTheLimitEndsTheRun) {
    // Text and thinking share one budget. At limit 25 the first two entries bring it to 20 and are
    // sent; the third would make 30, so the run ends with two events. At limit 30 the same total
    // passes, since reaching the limit is allowed. The error text stays at 32 MiB whatever limit
    // is passed in.
    json const list = json::array(
        {text_event("0123456789"), {{"type", "thinking"}, {"text", "0123456789"}}, text_event("0123456789")});
    std::vector<std::string> blocks{run_block({{"status", "running"}, {"output_events", list}}),
                                    run_block({{"status", "completed"}, {"output", "done"}})};
    auto cut = consume(blocks, false, 25);
    EXPECT_EQ(cut.result, "Cloud stream answer passed the 32 MiB limit");
    EXPECT_EQ(cut.events.size(), 2u);
    EXPECT_EQ(consume(blocks, false, 30).result, "ok");
}

TEST(CloudRunStream, CrlfBlocksAndACrlfSplitBetweenChunks) {
    // The "end" block has no data; it alone triggers the complete event, built from the text
    // gathered so far.
    std::string body = run_block({{"status", "running"}, {"output_events", json::array({text_event("Hel")})}}, "\r\n") +
                       VendorStandIn::cloud_block("end", {}, "\r\n");
    // Cut between the CR and the LF of the blank line that ends the first block.
    auto const cut = body.find("\r\n\r\n") + 3;
    // If the second chunk's leading LF were taken for a line of its own, the block boundary would
    // be misread.
    auto run = consume({body.substr(0, cut), body.substr(cut)});
    EXPECT_EQ(run.result, "ok");
    EXPECT_EQ(run.events, (std::vector<std::string>{R"({"type":"content","text":"Hel"})",
                                                    R"({"type":"complete","final_content":"Hel","thinking":null})"}));
}

TEST(CloudRunStream, RunBlockWithTwoDataLinesAndBlocksWithoutName) {
    // The two data lines join with a line feed into one JSON text.
    std::string body = "event: run\ndata: {\"data\":\ndata: {\"status\": \"completed\", \"output\": \"done\"}}\n\n";
    // The first block says completed but has no event name, so it must be ignored; otherwise a
    // complete event with empty text would come first. The second holds only a comment and an id
    // and sends nothing.
    auto run = consume({"data: {\"data\": {\"status\": \"completed\"}}\n\n", ": comment\nid: 4\n\n", body});
    EXPECT_EQ(run.result, "ok");
    EXPECT_EQ(run.events, (std::vector<std::string>{R"({"type":"complete","final_content":"done","thinking":null})"}));
}

TEST(CloudRunStream, EveryOutputKindAndTheFinalTexts) {
    // Nine entries give seven events and then the complete one: tool_audit and a running workflow
    // send nothing. An error entry is passed on without ending the run. The tool call has no
    // arguments, so it goes out with "{}" and its name as title.
    json events = json::array({text_event("Hel"),
                               text_event("lo"),
                               {{"type", "thinking"}, {"text", "a"}, {"duration_ms", 12}},
                               {{"type", "thinking"}, {"text", "b"}},
                               {{"type", "tool_call"}, {"id", "c1"}, {"name", "search"}},
                               {{"type", "tool_result"}, {"id", "c1"}, {"content", "ok"}, {"is_error", false}},
                               {{"type", "tool_audit"}, {"id", "c1"}, {"tool", "search"}, {"reason", "r"}},
                               {{"type", "workflow"}, {"state", "running"}},
                               {{"type", "error"}, {"message", "m"}}});
    // Gathered text wins over output, which is why "ignored" never shows. Text pieces join
    // directly, "Hel" and "lo" to "Hello", while thinking pieces join with a line feed.
    auto run = consume({run_block({{"status", "completed"}, {"output", "ignored"}, {"output_events", events}})});
    EXPECT_EQ(run.result, "ok");
    EXPECT_EQ(
        run.events,
        (std::vector<std::string>{
            R"({"type":"content","text":"Hel"})", R"({"type":"content","text":"lo"})",
            R"({"type":"thinking","text":"a"})", R"({"type":"thinking","text":"b"})",
            R"({"type":"tool_call","tool_call_id":"c1","name":"search","arguments":"{}","title":"search"})",
            R"({"type":"tool_result","tool_call_id":"c1","content":"ok","is_error":false})",
            R"({"type":"error","message":"m"})", R"({"type":"complete","final_content":"Hello","thinking":"a\nb"})"}));
}

TEST(CloudRunStream, ApprovalStopsBeforeTheRestOfTheList) {
    // The 3 in the message is the length of pending_approvals, not a value from its entries. The
    // workflow entry ends the run even though the status is still running.
    json events = json::array({text_event("a"),
                               {{"type", "workflow"},
                                {"state", "awaiting_approval"},
                                {"checkpoint_id", "cp-1"},
                                {"details", {{"pending_approvals", json::array({1, 2, 3})}}}},
                               text_event("never")});
    auto run = consume({run_block({{"status", "running"}, {"output_events", events}}), "event: end\n\n"});
    EXPECT_EQ(run.result, "ok");
    EXPECT_EQ(
        run.events,
        (std::vector<std::string>{
            R"({"type":"content","text":"a"})",
            R"({"type":"error","message":"This conversation is awaiting 3 cloud approval(s) (checkpoint cp-1) and desktop approval handling is not available yet."})"}));
    // The "end" block stays unread, so no complete event can follow the error.
    EXPECT_EQ(run.chunks_taken, 1u);
}

// A row feeds one snapshot followed by an "end" block, which tells a status that stops the run
// from one that lets it go on.
struct StatusCase {
    char const* label;
    json record;
    std::vector<std::string> events;  // before the "end" block that follows
    // When false, the "end" block is reached and adds a complete event with empty text; when true,
    // nothing may follow the row's own events.
    bool stops;
};

std::string status_row(testing::TestParamInfo<StatusCase> const& info) { return info.param.label; }

class CloudRunStatusTable : public testing::TestWithParam<StatusCase> {};

// The list is compared as a whole, so a stopping status that still let the "end" block through
// would show up as one event too many.
TEST_P(CloudRunStatusTable, FinalOnlyForTheExactNames) {
    auto const& c = GetParam();
    auto run = consume({run_block(c.record), "event: end\n\n"});
    EXPECT_EQ(run.result, "ok");
    auto expected = c.events;
    if (!c.stops) expected.push_back(R"({"type":"complete","final_content":"","thinking":null})");
    EXPECT_EQ(run.events, expected);
}

// For a run that failed or was cancelled, the message is status_message, then output, then a fixed
// text: "boom" beats "o", and "o" is used when it stands alone. An empty status_message still
// counts as present and gives an empty error. Both spellings of cancelled stop the run, but
// "Completed" with a capital does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, CloudRunStatusTable,
    testing::Values(
        StatusCase{"completed_with_output",
                   {{"status", "completed"}, {"output", "out"}},
                   {R"({"type":"complete","final_content":"out","thinking":null})"},
                   true},
        StatusCase{"completed_without_output",
                   {{"status", "completed"}},
                   {R"({"type":"complete","final_content":"","thinking":null})"},
                   true},
        StatusCase{"capitalised_keeps_going", {{"status", "Completed"}}, {}, false},
        StatusCase{"running_keeps_going", {{"status", "running"}}, {}, false},
        StatusCase{"failed_with_message",
                   {{"status", "failed"}, {"status_message", "boom"}, {"output", "o"}},
                   {R"({"type":"error","message":"boom"})"},
                   true},
        StatusCase{"canceled_with_output",
                   {{"status", "canceled"}, {"output", "o"}},
                   {R"({"type":"error","message":"o"})"},
                   true},
        StatusCase{"cancelled_bare",
                   {{"status", "cancelled"}},
                   {R"({"type":"error","message":"Cloud agent run cancelled"})"},
                   true},
        StatusCase{"awaiting_approval_empty_message",
                   {{"status", "awaiting_approval"}, {"status_message", ""}},
                   {R"({"type":"error","message":""})"},
                   true},
        StatusCase{
            "awaiting_approval_bare",
            {{"status", "awaiting_approval"}},
            {R"({"type":"error","message":"This conversation is awaiting cloud approval and desktop approval handling is not available yet."})"},
            true}),
    status_row);

TEST(CloudRunStream, ServiceEventsEndTheStream) {
    // Data lines of an error block join with a line feed, and the "end" block after it adds no
    // complete event.
    EXPECT_EQ(consume({"event: error\ndata: one\ndata: two\n\n", "event: end\n\n"}).events,
              (std::vector<std::string>{R"({"type":"error","message":"one\ntwo"})"}));
    EXPECT_EQ(
        consume({"event: timeout\n\n"}).events,
        (std::vector<std::string>{R"({"type":"error","message":"Timed out waiting for cloud agent run updates"})"}));
    // One line feed ends the line but not the block, so this "end" never takes effect and the run
    // finishes without a complete event.
    auto unterminated = consume({"event: end\n"});
    EXPECT_EQ(unterminated.result, "ok");
    EXPECT_TRUE(unterminated.events.empty());
}

TEST(CloudRunStream, BadPayloadsEndWithTheirTextsAndSendNothingOfTheSnapshot) {
    // Column 11 is the brace that closes the inner object, where status is found to be missing.
    auto payload = consume({"event: run\ndata: {\"data\": {}}\n\n"});
    EXPECT_EQ(payload.result, "Invalid cloud run stream payload: missing field `status` at line 1 column 11");
    // The first entry is valid, but the list is read as a whole before anything is sent, so the
    // bad second entry holds back "a" too.
    auto list = consume(
        {run_block({{"status", "completed"}, {"output_events", json::array({text_event("a"), {{"type", "Text"}}})}})});
    EXPECT_EQ(list.result,
              "Invalid cloud output events payload: unknown variant `Text`, expected one of `text`, `thinking`, "
              "`tool_call`, `tool_result`, `tool_audit`, `workflow`, `error`");
    EXPECT_TRUE(list.events.empty());
    // A string in place of the list passes the snapshot reader and fails in the events reader,
    // hence the other prefix and no line or column.
    auto kind = consume({run_block({{"status", "running"}, {"output_events", "x"}})});
    EXPECT_EQ(kind.result, "Invalid cloud output events payload: invalid type: string \"x\", expected a sequence");
}

TEST(CloudRunStream, CharacterSplitBetweenChunksArrivesWhole) {
    std::string body = run_block({{"status", "completed"}, {"output_events", json::array({text_event("h\xC3\xA9!")})}});
    // The cut falls after the first byte of a two-byte UTF-8 character, so neither chunk is valid
    // text alone. Bytes have to be joined before they are treated as characters.
    auto const cut = body.find("\xC3") + 1;
    auto run = consume({body.substr(0, cut), body.substr(cut)});
    ASSERT_EQ(run.events.size(), 2u);
    EXPECT_EQ(run.events[0], "{\"type\":\"content\",\"text\":\"h\xC3\xA9!\"}");
}

// The flag is raised while the first chunk is handed over. Its snapshot is still processed and "a"
// sent, then the run ends with "ok", without taking the "end" chunk and without a complete event.
TEST(CloudRunStream, CancelSeenBeforeTheNextWait) {
    auto run = consume(
        {run_block({{"status", "running"}, {"output_events", json::array({text_event("a")})}}), "event: end\n\n"},
        true);
    EXPECT_EQ(run.result, "ok");
    EXPECT_EQ(run.events, (std::vector<std::string>{R"({"type":"content","text":"a"})"}));
    EXPECT_EQ(run.chunks_taken, 1u);
}

TEST(CloudRunStream, ClosedChannelAndReadErrors) {
    chat_model_worker::chat_test::MemoryChunkSource source({run_block({{"status", "completed"}})});
    auto [sender, receiver] = make_channel<orchestrator::WorkerEvent>(4);
    // Closed before the run starts, so the first send, the complete event for this snapshot, is
    // the one that fails.
    receiver.close();
    CancelFlag cancel;
    auto closed = chat_model_worker::chat_test::run_coroutine(consume_run_stream(source, sender, cancel));
    EXPECT_EQ(closed.error().message, "Failed to send worker event: channel closed");

    chat_model_worker::chat_test::MemoryChunkSource failing({"event: ru"});
    failing.fail_next();
    // A new channel is needed because the first receiver is closed, and the send error would hide
    // the read error.
    auto [sender2, receiver2] = make_channel<orchestrator::WorkerEvent>(4);
    auto read = chat_model_worker::chat_test::run_coroutine(consume_run_stream(failing, sender2, cancel));
    EXPECT_EQ(read.error().message, "Cloud stream read error: connection reset by peer");
}

// A server that keeps sending bytes without a blank line is cut off at the limit, not read for
// ever; blocks that end in time pass however long the whole stream runs.
TEST(CloudRunStream, ABlockPastTheLimitEndsTheStreamAndALongStreamOfShortBlocksPasses) {
    std::string const mib(std::size_t{1024} * 1024, 'x');
    // No line feed follows, so the data line never ends and the block keeps growing with each
    // chunk.
    std::vector<std::string> endless{"event: run\ndata: {\"data\": \""};
    for (int i = 0; i < 10; ++i)
        endless.push_back(mib);
    auto cut = consume(endless);
    EXPECT_EQ(cut.result, "Cloud stream block passed the 8 MiB limit");
    // Eleven chunks are queued, and the opening one plus nine of 1 MiB are already past 8 MiB.
    // Taking at most ten shows that the stream was cut off, not read until it ran dry.
    EXPECT_LE(cut.chunks_taken, 10u) << "read past the limit";

    // A line end is not a block end.
    std::vector<std::string> crlf{"event: run\r\ndata: {\"data\": {\"status\": \"running\", \"pad\": \""};
    for (int i = 0; i < 9; ++i)
        crlf.push_back(mib);
    // This CRLF only ends the data line; a blank line would have to follow to end the block.
    crlf.push_back("\"}}\r\n");
    EXPECT_EQ(consume(crlf).result, "Cloud stream block passed the 8 MiB limit");

    // However the bytes are cut: the same long block ended in one chunk is refused as well.
    auto const long_block =
        run_block({{"status", "completed"}, {"output", std::string(std::size_t{9} * 1024 * 1024, 'o')}});
    EXPECT_EQ(consume({long_block}).result, "Cloud stream block passed the 8 MiB limit");

    // Twenty blocks of 512 KiB make about 10 MiB, more than the limit for one block. They pass
    // because the size counts afresh for each block. The running snapshots hold no entries, so the
    // only event is the final one.
    std::vector<std::string> blocks;
    for (int i = 0; i < 20; ++i)
        blocks.push_back(run_block({{"status", "running"}, {"pad", std::string(std::size_t{512} * 1024, 'p')}}));
    blocks.push_back(run_block({{"status", "completed"}, {"output", "done"}}));
    auto whole = consume(blocks);
    EXPECT_EQ(whole.result, "ok");
    EXPECT_EQ(whole.events, std::vector<std::string>{R"({"type":"complete","final_content":"done","thinking":null})"});
}

TEST(CloudRunStream, IdleLimitEndsTheStream) {
    // Time moves only when the test moves it, so the ten-minute limit of 600,000 ms passes without
    // a real wait.
    ManualTimers timers;
    workers_test::SilentChunkSource source;
    auto [sender, receiver] = make_channel<orchestrator::WorkerEvent>(4);
    CancelFlag cancel;
    auto result = workers_test::run_until_idle(
        consume_run_stream(source, sender, cancel, {&timers, std::chrono::milliseconds(600'000)}), timers,
        std::chrono::milliseconds(600'000));
    ASSERT_FALSE(result);
    // The same words as for a "timeout" block, but here they come back as the error and not as a
    // worker event.
    EXPECT_EQ(result.error().message, "Timed out waiting for cloud agent run updates");
}

}  // namespace
}  // namespace tavro::cloud_agent_worker
