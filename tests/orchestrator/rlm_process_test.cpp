#include "orchestrator/rlm_process.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orchestrator/rlm.hpp"
#include "orchestrator/vendor_run_fixture.hpp"
#include "support/log_capture.hpp"

namespace tavro::orchestrator::rlm {
namespace {

using nlohmann::json;
using support::VendorStandIn;
using ChatAnswer = VendorStandIn::ChatAnswer;

// Sections for this model hold at most 360,000 bytes and each repeats the last 800 bytes of the
// one before, so the 1,000,000-byte documents below split into three.
constexpr std::string_view kSectionedDefaultModel = "anthropic/claude-sonnet-4";

class RlmProcessTest : public vendor_run::VendorRunTest {
protected:
    // What a test keeps of a started run. The stop handle still acts on the run, and counts its
    // calls, after the run itself was moved away.
    struct Running {
        std::future<Result<void>> done;
        Receiver<WorkerEvent> events;
        SectionedStop stop;
    };

    // Starts a run and returns while it is still going. The prompt must join document and question
    // with a blank line, because the text after the last blank line is taken as the question.
    Running run_process(std::string prompt, std::string model = std::string(kSectionedDefaultModel),
                        std::string conversation = "c1", std::vector<json> history = {}) {
        // Nothing reads the channel until the run has ended. The longest run here sends 23 events,
        // so 64 slots hold them all and no send has to wait for a reader.
        auto [sender, receiver] = make_channel<WorkerEvent>(64);
        auto run = make_sectioned_run();
        // Taken before run is moved into process; afterwards the local run can no longer be asked
        // for it.
        auto stop = run.stop;
        auto done = start(process(app.handle(), client, std::move(conversation), std::move(prompt), std::move(history),
                                  std::move(model), {}, std::move(sender), std::move(run)));
        return Running{std::move(done), std::move(receiver), stop};
    }

    // Queued answers are handed out in order, so this comes before run_process and before any
    // section answers are queued. A queued answer is also given at once when later calls are held.
    void answer_classification(std::string_view word) {
        vendor->queue_chat_answer(ChatAnswer::whole(200, VendorStandIn::completion_body(word)));
    }

    // Which section ("k/n") a held call is for; "merge" for the merge call.
    std::string held_section(std::size_t index) const {
        auto const body = json::parse(vendor->held_chat_body(index));
        // The prompt is the last message whether or not history goes before it.
        std::string const prompt = body["messages"].back()["content"];
        if (prompt.contains("Synthesize these section answers")) return "merge";
        // The marker is 17 characters long and the number ends at the next space, so "Document
        // section 2/3 :" gives "2/3".
        auto const at = prompt.find("Document section ");
        return prompt.substr(at + 17, prompt.find(' ', at + 17) - at - 17);
    }

    // Adds the index to section events only, as in "rlm_chunk_complete 1", so that one list
    // comparison checks both the kinds of events and the section order.
    static std::vector<std::string> types(std::vector<json> const& events) {
        std::vector<std::string> out;
        for (auto const& event : events) {
            std::string type = event.at("type");
            if (type == "rlm_chunk_complete") type += " " + std::to_string(event.at("index").get<int>());
            out.push_back(type);
        }
        return out;
    }
};

// On the sequential path the answers form a chain: A1 goes into the prompt for section 2, A2 into
// the one for section 3, and A3 is the final text without a merge call.
TEST_F(RlmProcessTest, SequentialCarriesOnlyThePreviousAnswerForward) {
    answer_classification("sequential");
    for (auto const* answer : {"A1", "A2", "A3"})
        vendor->queue_chat_answer(ChatAnswer::whole(200, VendorStandIn::completion_body(answer)));
    std::vector<json> const history{{{"role", "user"}, {"content", "earlier"}}};
    auto running = run_process(std::string(1'000'000, 'd') + "\n\nWhat is it?", std::string(kSectionedDefaultModel),
                               "c1", history);
    ASSERT_TRUE(running.done.get());
    auto const events = drain(running.events);
    EXPECT_THAT(types(events), testing::ElementsAre("rlm_start", "rlm_chunk_complete 0", "rlm_chunk_complete 1",
                                                    "rlm_chunk_complete 2", "content", "complete"));
    EXPECT_EQ(events[0].at("chunk_count"), 3);
    EXPECT_EQ(events[2], (json{{"type", "rlm_chunk_complete"}, {"index", 1}, {"total", 3}, {"summary", "A2"}}));
    EXPECT_EQ(events[4].at("text"), "A3");
    EXPECT_EQ(events[5].at("final_content"), "A3");
    // The steps travel as a JSON string rather than a nested array, so this compares text and the
    // key order index, total, summary matters.
    EXPECT_EQ(events[5].at("rlm_steps"),
              R"([{"index":0,"total":3,"summary":"A1"},{"index":1,"total":3,"summary":"A2"},)"
              R"({"index":2,"total":3,"summary":"A3"}])");

    auto const bodies = chat_bodies();
    ASSERT_EQ(bodies.size(), 4u);  // the classification, then one call per section
    auto prompt_of = [&](std::size_t i) { return bodies[i]["messages"].back()["content"].get<std::string>(); };
    EXPECT_THAT(prompt_of(1), testing::StartsWith("Question: What is it?\n\nDocument section 1/3 :\n\nddd"));
    EXPECT_THAT(prompt_of(2),
                testing::StartsWith("Question: What is it?\n\nProgress so far:\nA1\n\nDocument section 2/3 :\n\n"));
    EXPECT_THAT(prompt_of(3),
                testing::StartsWith("Question: What is it?\n\nProgress so far:\nA2\n\nDocument section 3/3 :\n\n"));
    // Every section call carries the whole history.
    EXPECT_EQ(bodies[3]["messages"][1], history[0]);
}

// On the parallel path all sections are out together, and the merge may start only when the last
// of them has answered.
TEST_F(RlmProcessTest, MapStepTakesAnswersInSectionOrderThenMerges) {
    answer_classification("synthesis");
    vendor->hold_chat_answers();
    auto running = run_process(std::string(1'000'000, 'd') + "\n\nThemes?");
    ASSERT_TRUE(vendor->wait_for_held_chats(3));
    EXPECT_EQ(vendor->chats_running(), 3u);
    // Parallel calls can reach the vendor in any order, so the index of a held call says nothing
    // about its section. The map finds it by the number in the prompt.
    std::map<std::string, std::size_t> held;
    for (std::size_t i = 0; i < 3; ++i)
        held[held_section(i)] = i;
    // The last section answers first.
    for (auto const* section : {"3/3", "1/3", "2/3"}) {
        vendor->release_held_chat(held.at(section), VendorStandIn::completion_body(std::string("answer ") + section));
    }
    // Released calls keep their index, so the merge is the fourth held call, at index 3.
    ASSERT_TRUE(vendor->wait_for_held_chats(4));
    ASSERT_EQ(held_section(3), "merge");
    auto const merge = json::parse(vendor->held_chat_body(3));
    // Section 3 answered first, yet the answers stand here in document order.
    EXPECT_EQ(merge["messages"].back()["content"],
              "Question: Themes?\n\nI processed a large document in 3 sections. Here are the answers from each "
              "section:\n\nSection 1 answer:\nanswer 1/3\n\nSection 2 answer:\nanswer 2/3\n\nSection 3 answer:\nanswer "
              "3/3\n\nSynthesize these section answers into a single, coherent final answer to the question.");
    vendor->release_held_chat(3, VendorStandIn::completion_body("merged"));
    ASSERT_TRUE(running.done.get());
    // The merge ran alone after the sections, so the peak stays at three.
    EXPECT_EQ(vendor->most_chats_running_at_once(), 3u);
    auto const events = drain(running.events);
    EXPECT_THAT(types(events), testing::ElementsAre("rlm_start", "rlm_chunk_complete 0", "rlm_chunk_complete 1",
                                                    "rlm_chunk_complete 2", "content", "complete"));
    EXPECT_EQ(events[1].at("summary"), "answer 1/3");
    EXPECT_EQ(events[5].at("final_content"), "merged");
    // Section calls go without history; the map template asks for this section only.
    auto const section = json::parse(vendor->held_chat_body(held.at("2/3")));
    EXPECT_EQ(section["messages"].size(), 2u);
    EXPECT_THAT(section["messages"][1]["content"].get<std::string>(),
                testing::EndsWith("\n\nAnswer the question based only on the content in this section. If the section "
                                  "does not contain relevant information, say so briefly."));
}

// The first section covers 180,000 bytes and each later one adds 179,200 because of the overlap.
// The remaining 3,320,000 bytes need 19 more, which gives 20 sections.
TEST_F(RlmProcessTest, NeverMoreThanEightSectionCallsAtOnce) {
    answer_classification("synthesis");
    vendor->hold_chat_answers();
    // Model "x": 180,000-byte sections; 3,500,000 bytes make 20 of them.
    auto running = run_process(std::string(3'500'000, 'd') + "\n\nThemes?", "x");
    ASSERT_TRUE(vendor->wait_for_held_chats(8));
    // All eight are out and none has answered: the run has started no ninth.
    EXPECT_EQ(running.stop.calls_started(), kMaxSectionCallsAtOnce);
    for (std::size_t released = 0; released < 20; ++released) {
        // Each answer frees one place, so after k releases k + 8 calls have arrived in all, up to
        // the 20 sections. Waiting first also makes sure that the call at this index exists.
        ASSERT_TRUE(vendor->wait_for_held_chats(std::min<std::size_t>(released + 8, 20))) << released;
        vendor->release_held_chat(released, VendorStandIn::completion_body("a"));
    }
    // The twenty-first held call is the merge, at index 20.
    ASSERT_TRUE(vendor->wait_for_held_chats(21));
    vendor->release_held_chat(20, VendorStandIn::completion_body("merged"));
    ASSERT_TRUE(running.done.get());
    EXPECT_EQ(vendor->most_chats_running_at_once(), kMaxSectionCallsAtOnce);
    // Twenty sections and the merge; the classification is not counted.
    EXPECT_EQ(running.stop.calls_started(), 21u);
    auto const events = drain(running.events);
    EXPECT_EQ(events.front().at("chunk_count"), 20);
    // One start, twenty section events, the content and the completion.
    EXPECT_EQ(events.size(), 23u);
}

// Twelve sections with eight places leave four calls waiting, and the stop must keep those from
// starting.
TEST_F(RlmProcessTest, AStopStartsNoFurtherCallAndSendsNothingMore) {
    answer_classification("synthesis");
    vendor->hold_chat_answers();
    auto running = run_process(std::string(2'000'000, 'd') + "\n\nThemes?", "x");  // 12 sections
    ASSERT_TRUE(vendor->wait_for_held_chats(8));
    running.stop.stop();
    // A second stop must change nothing.
    running.stop.stop();
    // The eight calls are still held here, so the run ends without waiting for their answers.
    auto const result = running.done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(running.stop.calls_started(), 8u);
    // Answers that come after the end must cause neither events nor new requests, which the two
    // checks below confirm.
    for (std::size_t i = 0; i < 8; ++i)
        vendor->release_held_chat(i, VendorStandIn::completion_body("late"));
    EXPECT_EQ(vendor->chat_requests().size(), 9u);  // the classification and the eight running calls
    EXPECT_THAT(types(drain(running.events)), testing::ElementsAre("rlm_start"));
}

// Answers are taken in section order, so a failure counts only when its turn comes.
TEST_F(RlmProcessTest, AFailingSectionEndsTheRunAfterTheAnswersBeforeIt) {
    answer_classification("synthesis");
    vendor->hold_chat_answers();
    auto running = run_process(std::string(1'000'000, 'd') + "\n\nThemes?");
    ASSERT_TRUE(vendor->wait_for_held_chats(3));
    std::map<std::string, std::size_t> held;
    for (std::size_t i = 0; i < 3; ++i)
        held[held_section(i)] = i;
    // Section 2 fails before section 1 has answered. The event for section 1 must still be sent
    // before the error ends the run.
    vendor->release_held_chat(held.at("2/3"),
                              VendorStandIn::publisher_wrapped(500, R"({"error":{"message":"section broke"}})"));
    vendor->release_held_chat(held.at("1/3"), VendorStandIn::completion_body("fine"));
    // Section 3 is still held, so the error is returned without waiting for it.
    auto const result = running.done.get();
    ASSERT_FALSE(result);
    // Status and message are both read out of the wrapped error body.
    EXPECT_EQ(result.error().message, "RLM upstream HTTP 500: section broke");
    vendor->release_held_chat(held.at("3/3"), VendorStandIn::completion_body("unused"));
    EXPECT_THAT(types(drain(running.events)), testing::ElementsAre("rlm_start", "rlm_chunk_complete 0"));
}

// A classification that fails costs only the choice of path; the run goes on and succeeds.
TEST_F(RlmProcessTest, AFailedClassificationFallsBackToSequential) {
    // Must exist before the run starts, or the warning would be missed.
    tavro::test::LogCapture log;
    vendor->queue_chat_answer(ChatAnswer::whole(500, "classifier down", "text/plain"));
    auto running = run_process("a short document\n\nWhat?");
    ASSERT_TRUE(running.done.get());
    EXPECT_THAT(log.lines_containing("[RLM] Classification failed"),
                testing::ElementsAre("WARN [RLM] Classification failed (Classify HTTP 500 Internal Server Error: "
                                     "classifier down), defaulting to sequential"));
    EXPECT_THAT(log.lines_containing("[RLM] Strategy"), testing::ElementsAre("INFO [RLM] Strategy: Sequential"));
    auto const events = drain(running.events);
    EXPECT_THAT(types(events), testing::ElementsAre("rlm_start", "rlm_chunk_complete 0", "content", "complete"));
    EXPECT_EQ(events[0].at("chunk_count"), 1);
    EXPECT_EQ(chat_bodies().at(1)["messages"].back()["content"],
              "Question: What?\n\nDocument section 1/1 :\n\na short document");
}

// The owner is looked up first: without one there is no start event and not even a classification
// call.
TEST_F(RlmProcessTest, AConversationWithoutOwnerFailsBeforeAnyEvent) {
    auto running = run_process("doc\n\nq", std::string(kSectionedDefaultModel), "c-orphan");
    auto const result = running.done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Conversation has no owning profile");
    EXPECT_TRUE(drain(running.events).empty());
    EXPECT_TRUE(vendor->chat_requests().empty());
}

}  // namespace
}  // namespace tavro::orchestrator::rlm
