/*
 * Feeds scripted chunks of a response body through stream_response and compares the JSON events it
 * sends with the exact text expected. Most tests go through read_publisher, which joins an
 * in-memory source to a channel, runs the coroutine to its end and returns the outcome together
 * with the drained events. The tests for read failures, closed channels and silence build their
 * own source and channel, because they need to break or stall one side. The last test leaves
 * streaming and checks the request body.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "workers/chat_stream_test_support.hpp"
#include "workers/cloud_stream_test_support.hpp"
#include "workers/mcp_publisher_worker.hpp"

namespace tavro::mcp_publisher_worker {
namespace {

using nlohmann::json;

// What one run left behind: result is "ok" or the error's message, so one string comparison covers
// both outcomes, and events holds the JSON texts in the order they were sent.
struct PublisherRun {
    std::string result;
    std::vector<std::string> events;
};

PublisherRun read_publisher(std::vector<std::string> chunks, bool cancel_after_first = false,
                            std::size_t answer_limit = kPublisherAnswerLimit) {
    chat_model_worker::chat_test::MemoryChunkSource source(std::move(chunks));
    // Nothing reads the receiver until the coroutine has ended, so the channel needs room for a
    // whole run; the longest one here leaves five events.
    auto [sender, receiver] = make_channel<orchestrator::WorkerEvent>(64);
    CancelFlag cancel;
    if (cancel_after_first) {
        // Raises the flag from inside the run, when the source reports its first chunk taken, so
        // the stream has already started when the cancel arrives.
        source.on_take = [&cancel](std::size_t taken) {
            if (taken == 1) cancel.cancelled = true;
        };
    }
    PublisherWaits waits;
    waits.answer_limit = answer_limit;
    auto result = chat_model_worker::chat_test::run_coroutine(stream_response(source, sender, cancel, waits));
    // The events are drained after a failure too, so a test can see what went out before the
    // error.
    return {result ? "ok" : result.error().message, workers_test::drain_events(receiver)};
}

// For "a" this gives data: {"choices":[{"delta":{"content":"a"}}]} and a line feed. The line feed
// matters: without it the reader treats the line as unfinished.
std::string content_line(char const* text) {
    return "data: " + json{{"choices", json::array({{{"delta", {{"content", text}}}}})}}.dump() + "\n";
}

TEST(PublisherStream, ContentsStopAndDoneGiveOneComplete) {
    // The stop chunk brings the complete event with "Hel" and "lo" joined; [DONE] then adds no
    // second one and ends the reading, so "after" leaves no event.
    auto run = read_publisher({content_line("Hel"), content_line("lo"),
                               "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n", "data: [DONE]\n",
                               content_line("after")});
    EXPECT_EQ(run.result, "ok");
    EXPECT_EQ(run.events,
              (std::vector<std::string>{R"({"type":"content","text":"Hel"})", R"({"type":"content","text":"lo"})",
                                        R"({"type":"complete","final_content":"Hello","thinking":null})"}));
}

TEST(PublisherStream, ASecondStopChunkSendsNoSecondComplete) {
    std::string const stop = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n";
    // "b" arrives after the complete event and still goes out as content, but final_content was
    // fixed at "a" by the first stop.
    auto run = read_publisher({content_line("a"), stop, content_line("b"), stop, "data: [DONE]\n"});
    EXPECT_EQ(run.result, "ok");
    EXPECT_EQ(run.events, (std::vector<std::string>{R"({"type":"content","text":"a"})",
                                                    R"({"type":"complete","final_content":"a","thinking":null})",
                                                    R"({"type":"content","text":"b"})"}));
}

TEST(PublisherStream, EndOfBodyCompletesAndOtherLinesAreIgnored) {
    // "data:[DONE]" comes first because, if it counted without the space after the colon, the run
    // would end before "a". With no stop chunk and no accepted [DONE], the end of the body itself
    // brings the complete event.
    auto run = read_publisher({"data:[DONE]\n", ": keep-alive\n", "event: message\n", content_line("a"),
                               "{\"choices\":[{\"delta\":{\"content\":\"bare\"}}]}\n",
                               "data:{\"choices\":[{\"delta\":{\"content\":\"tight\"}}]}\n", "data: not json\n",
                               "data: {\"delta\":{\"content\":\"b\"}}"});
    EXPECT_EQ(run.result, "ok");
    // The last line has no line feed: it stays in the buffer and is dropped.
    EXPECT_EQ(run.events, (std::vector<std::string>{R"({"type":"content","text":"a"})",
                                                    R"({"type":"complete","final_content":"a","thinking":null})"}));
}

TEST(PublisherStream, ALinePastTheLimitEndsTheStreamAndLongLinesWithinItPass) {
    std::string const mib(std::size_t{1024} * 1024, 'x');
    std::vector<std::string> endless{"data: "};
    // No line feed ever comes, so the limit has to apply to the unfinished line. The 6 bytes of
    // "data: " and eight of these chunks already exceed 8 MiB.
    for (int i = 0; i < 9; ++i)
        endless.push_back(mib);
    auto cut = read_publisher(endless);
    EXPECT_EQ(cut.result, "Stream line passed the 8 MiB limit");
    EXPECT_TRUE(cut.events.empty());

    std::string const long_text(std::size_t{2} * 1024 * 1024, 'a');
    auto whole = read_publisher({content_line(long_text.c_str()), content_line("b")});
    EXPECT_EQ(whole.result, "ok");
    ASSERT_EQ(whole.events.size(), 3u);
    EXPECT_EQ(whole.events[1], R"({"type":"content","text":"b"})");
}

TEST(PublisherStream, CostsAddUp) {
    // One cost is a number inside a "data" wrapper, the other a string at the top level; both
    // count. The second line has no content, so the run leaves one content event and one complete
    // event. The sum is compared with a tolerance because these decimals have no exact binary
    // form.
    auto run = read_publisher(
        {"data: {\"data\":{\"cost\":0.002,\"delta\":{\"content\":\"x\"}}}\n", "data: {\"cost\":\"0.003\"}\n"});
    ASSERT_EQ(run.events.size(), 2u);
    auto complete = json::parse(run.events[1]);
    EXPECT_NEAR(complete["cost"].get<double>(), 0.005, 1e-12);
    // Without any cost in the stream the complete event has no cost key at all, rather than a
    // zero.
    auto none = read_publisher({content_line("x")});
    EXPECT_EQ(none.events.back(), R"({"type":"complete","final_content":"x","thinking":null})");
}

TEST(PublisherStream, InStreamStatusErrorGoesOn) {
    // The first error takes its text from body.error.message, the second has no body and gets the
    // fallback text. Neither ends the run: content and completion follow, and the result is still
    // "ok".
    auto run = read_publisher({"data: {\"status\":500,\"body\":{\"error\":{\"message\":\"overloaded\"}}}\n",
                               "data: {\"status\":503}\n", content_line("later"), "data: [DONE]\n"});
    EXPECT_EQ(run.result, "ok");
    EXPECT_EQ(run.events, (std::vector<std::string>{R"({"type":"error","message":"HTTP 500: overloaded"})",
                                                    R"({"type":"error","message":"HTTP 503: Publisher API error"})",
                                                    R"({"type":"content","text":"later"})",
                                                    R"({"type":"complete","final_content":"later","thinking":null})"}));
}

TEST(PublisherStream, ToolCallFragmentsAreNotJoined) {
    // The first fragment has an id and a name and is sent with the arguments it holds, {"q". The
    // second has only more arguments and gives no event. The third comes as a bare delta without
    // choices, and its missing arguments become an empty string.
    auto run = read_publisher(
        {R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"search","arguments":"{\"q\""}}]}}]})"
         "\n",
         R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]}}]})"
         "\n",
         R"(data: {"delta":{"tool_calls":[{"id":"c2","function":{"name":"fetch"}}]}})"
         "\n"});
    EXPECT_EQ(run.events,
              (std::vector<std::string>{
                  R"({"type":"tool_call","tool_call_id":"c1","name":"search","arguments":"{\"q\"","title":"search"})",
                  R"({"type":"tool_call","tool_call_id":"c2","name":"fetch","arguments":"","title":"fetch"})",
                  R"({"type":"complete","final_content":"","thinking":null})"}));
}

TEST(PublisherStream, CharacterSplitBetweenChunksArrivesWhole) {
    std::string const line = content_line("h\xC3\xA9!");
    // The cut falls between the two UTF-8 bytes of one character, C3 and A9, so neither chunk is
    // valid text alone and bytes must be joined before they are parsed.
    auto const cut = line.find('\xC3') + 1;
    auto run = read_publisher({line.substr(0, cut), line.substr(cut)});
    ASSERT_EQ(run.events.size(), 2u);
    EXPECT_EQ(run.events[0], "{\"type\":\"content\",\"text\":\"h\xC3\xA9!\"}");
}

TEST(PublisherStream, AnAnswerPastTheLimitEndsTheRun) {
    std::vector<std::string> lines(4, content_line("0123456789"));
    // Ten bytes per line: three lines make 30, the fourth would make 40 and passes 35, so three
    // events went out. The error names 32 MiB whatever limit the test sets.
    auto cut = read_publisher(lines, false, 35);
    EXPECT_EQ(cut.result, "Publisher answer passed the 32 MiB limit");
    EXPECT_EQ(cut.events.size(), 3u) << "no complete after the cut";

    lines.push_back("data: [DONE]\n");
    // The same 40 bytes against a limit of 40 pass, so the limit itself is still allowed: four
    // contents and one complete.
    auto whole = read_publisher(lines, false, 40);
    EXPECT_EQ(whole.result, "ok");
    EXPECT_EQ(whole.events.size(), 5u);
}

TEST(PublisherStream, CancelEndsWithoutComplete) {
    // The flag goes up at the first chunk, yet "b" is still delivered; the run then ends before
    // "c" as a success, only without a complete event.
    auto run = read_publisher({content_line("a"), content_line("b"), content_line("c")}, true);
    EXPECT_EQ(run.result, "ok");
    EXPECT_EQ(run.events,
              (std::vector<std::string>{R"({"type":"content","text":"a"})", R"({"type":"content","text":"b"})"}));
}

TEST(PublisherStream, FailuresKeepTheirTexts) {
    chat_model_worker::chat_test::MemoryChunkSource failing({content_line("a")});
    failing.fail_next();
    auto [sender, receiver] = make_channel<orchestrator::WorkerEvent>(8);
    CancelFlag cancel;
    auto read = chat_model_worker::chat_test::run_coroutine(stream_response(failing, sender, cancel));
    EXPECT_EQ(read.error().message, "Stream read error: connection reset by peer");

    chat_model_worker::chat_test::MemoryChunkSource plain({content_line("a")});
    auto [closed_sender, closed] = make_channel<orchestrator::WorkerEvent>(8);
    closed.close();
    auto send = chat_model_worker::chat_test::run_coroutine(stream_response(plain, closed_sender, cancel));
    EXPECT_EQ(send.error().message, "Failed to send event: channel closed");
    // With no chunks at all the complete event is the first thing sent, so the closed channel is
    // met there and gives a different text from a failed content event.
    chat_model_worker::chat_test::MemoryChunkSource empty({});
    auto final_send = chat_model_worker::chat_test::run_coroutine(stream_response(empty, closed_sender, cancel));
    EXPECT_EQ(final_send.error().message, "Failed to send final Complete event: channel closed");
}

TEST(PublisherStream, IdleLimitEndsTheRun) {
    ManualTimers timers;
    workers_test::SilentChunkSource source;
    auto [sender, receiver] = make_channel<orchestrator::WorkerEvent>(4);
    CancelFlag cancel;
    // The ten minutes pass on the manual timers, not in real time. The stream and the helper are
    // given the same length, so change both together.
    auto result = workers_test::run_until_idle(
        stream_response(source, sender, cancel, {&timers, std::chrono::milliseconds(600'000)}), timers,
        std::chrono::milliseconds(600'000));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Timed out waiting for publisher stream data");
    EXPECT_TRUE(workers_test::drain_events(receiver).empty());
}

TEST(PublisherBody, MembersInOrderAndTheSystemText) {
    // The earlier turn stands between the system text and the new question, and object keys come
    // out in alphabetical order. Empty skills add nothing to the system text; otherwise they
    // follow after a blank line.
    EXPECT_EQ(
        publisher_request_body("Hi", {json{{"role", "assistant"}, {"content", "earlier"}}}, "m1", ""),
        R"({"messages":[{"content":"You are a helpful AI assistant.","role":"system"},)"
        R"({"content":"earlier","role":"assistant"},{"content":"Hi","role":"user"}],"model":"m1","stream":true})");
    auto with_skills = json::parse(publisher_request_body("Hi", {}, "m1", "# Active Skills"));
    EXPECT_EQ(with_skills["messages"][0]["content"], "You are a helpful AI assistant.\n\n# Active Skills");
}

}  // namespace
}  // namespace tavro::mcp_publisher_worker
