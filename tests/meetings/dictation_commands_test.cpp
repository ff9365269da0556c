// The dictation clean-up and the selection rewrite through the command table: the blank checks
// before any profile lookup, the active profile, the prompt that reaches the model and the answer
// that comes back untouched. No agent runtime runs here, so the completion falls back to the
// vendor stand-in with its fixed model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "erasure/erasure_test_support.hpp"
#include "meetings/dictation_prompts.hpp"

namespace tavro::meetings {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using Answer = support::VendorStandIn::ChatAnswer;
using nlohmann::json;

class DictationCommands : public erasure::test::ErasureTest {
protected:
    // The base set-up runs first because the dispatcher is built from the app, and the caller in
    // turn from the dispatcher.
    void SetUp() override {
        ErasureTest::SetUp();
        dispatcher = std::make_unique<CommandDispatcher>(command_table(), app->app());
        caller = std::make_unique<HeadlessCaller>(*dispatcher);
    }
    // Drops the caller before the base tears down the app that its calls run against.
    void TearDown() override {
        caller.reset();
        ErasureTest::TearDown();
    }
    // The answer, or "error: " and the rejection text.
    std::string call(std::string const& command, json const& arguments) {
        auto const answer = caller->call(command, arguments);
        auto const value = answer.value();
        // An answer that is no string is dumped as JSON, so an unexpected type shows up in the
        // failed comparison instead of throwing here.
        std::string text = value.is_string() ? value.get<std::string>() : value.dump();
        return answer.resolved() ? text : "error: " + text;
    }
    // The extra brace level around "message" makes `choices` an array with one object; without it
    // the pair would turn into an object. Queue the content before the call that is to receive it.
    static void queue_content(support::VendorStandIn& vendor, std::string content) {
        vendor.queue_chat_answer(
            Answer::whole(200, json{{"choices", {{{"message", {{"content", std::move(content)}}}}}}}.dump()));
    }
    // The user message and the model of the one chat request so far.
    std::pair<std::string, std::string> sent() {
        auto const requests = vendor->chat_requests();
        // A non-fatal check, as a fatal one cannot be used in a function that returns a value. The
        // empty test after it keeps `back()` from being called on an empty list.
        EXPECT_THAT(requests, SizeIs(1));
        if (requests.empty()) return {};
        auto const body = json::parse(requests.back().body);
        // Takes the last message, so the result stays the user's text if a system message comes
        // first.
        return {body["messages"].back()["content"].get<std::string>(), body["model"].get<std::string>()};
    }

    // Declared before the caller, which is built from it: members are destroyed in reverse order,
    // so the dispatcher outlives the caller.
    std::unique_ptr<CommandDispatcher> dispatcher;
    std::unique_ptr<HeadlessCaller> caller;
};

TEST_F(DictationCommands, BlankInputAnswersBeforeAnyProfileLookup) {
    // The base must leave no profile active, or the cases below could not show which check comes
    // first.
    ASSERT_EQ(app->active_id(), std::nullopt);
    // The text includes U+3000, the ideographic space, so blank means more than ASCII white space.
    // Blank dictation is no error: it answers with an empty string.
    EXPECT_EQ(call("cleanup_dictation_text", {{"text", " \n\u3000"}, {"model", "m"}, {"vocabulary", json::array()}}),
              "");
    // A blank selection is refused, unlike blank dictation. Getting this text and not the profile
    // error shows that the selection is checked first.
    EXPECT_EQ(call("transform_selection",
                   {{"selection", "  "}, {"instruction", "x"}, {"model", "m"}, {"vocabulary", json::array()}}),
              "error: nothing selected to transform");
    // With real text the call gets past the blank check and stops at the missing profile.
    EXPECT_EQ(call("cleanup_dictation_text", {{"text", "um hi"}, {"model", "m"}, {"vocabulary", json::array()}}),
              "error: No active account profile");
    EXPECT_THAT(vendor->chat_requests(), IsEmpty());
}

TEST_F(DictationCommands, CleanupSendsItsPromptAndKeepsTheAnswersWhiteSpace) {
    app->set_active(ana.id);
    queue_content(*vendor, "  Hi there.\n");
    EXPECT_EQ(call("cleanup_dictation_text",
                   {{"text", " um hi there "}, {"model", "gemini-2.5-pro"}, {"vocabulary", {"Tavro"}}}),
              "  Hi there.\n");
    auto const [prompt, model] = sent();
    // The command was given " um hi there ", so the spaces around the dictated text are gone from
    // the prompt, while those of the model's answer are kept.
    EXPECT_EQ(prompt, build_cleanup_prompt("um hi there", {"Tavro"}));
    // The call asked for "gemini-2.5-pro"; the vendor fallback replaces it.
    EXPECT_EQ(model, "anthropic/claude-haiku-4.5");
}

TEST_F(DictationCommands, TransformSendsItsPromptAndPassesTheCompletionErrorOn) {
    app->set_active(ana.id);
    queue_content(*vendor, "Shorter.");
    EXPECT_EQ(call("transform_selection", {{"selection", "A long sentence."},
                                           {"instruction", "shorten"},
                                           {"model", ""},
                                           {"vocabulary", json::array()}}),
              "Shorter.");
    // Has to run before the second call, because `sent` expects exactly one chat request so far.
    EXPECT_EQ(sent().first, build_transform_prompt("A long sentence.", "shorten", {}));
    vendor->queue_chat_answer(Answer::whole(503, "down", "text/plain"));
    // An empty instruction is not refused: the request goes out and fails at the vendor. The
    // completion's error reaches the caller with its status and body text.
    EXPECT_EQ(call("transform_selection",
                   {{"selection", "s"}, {"instruction", ""}, {"model", "auto"}, {"vocabulary", json::array()}}),
              "error: chat completion http 503 Service Unavailable: down");
}

TEST_F(DictationCommands, MistypedOrMissingArgumentsAreRefusedBeforeTheBody) {
    // An active profile is set so that a refusal below cannot come from the profile lookup.
    app->set_active(ana.id);
    // A missing vocabulary is refused, not read as an empty one, and the error names the argument.
    EXPECT_THAT(call("cleanup_dictation_text", {{"text", "hi"}, {"model", "m"}}), HasSubstr("vocabulary"));
    EXPECT_THAT(call("transform_selection",
                     {{"selection", "s"}, {"instruction", 3}, {"model", "m"}, {"vocabulary", json::array()}}),
                HasSubstr("instruction"));
    // A single string is not taken as a list of one term.
    EXPECT_THAT(call("cleanup_dictation_text", {{"text", "hi"}, {"model", "m"}, {"vocabulary", "Tavro"}}),
                HasSubstr("vocabulary"));
    EXPECT_THAT(vendor->chat_requests(), IsEmpty());
}

}  // namespace
}  // namespace tavro::meetings
