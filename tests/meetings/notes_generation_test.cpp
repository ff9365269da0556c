// Notes generation over a scripted model: the one-pass limit in scalars, the map phase with
// failing sections, the reduce iterations and their limits, the final pass and its fallback.
#include "meetings/notes_generation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/must.hpp"

namespace tavro::meetings {
namespace {

using ::tavro::test::must;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// Runs generate_notes on a real Runtime with a completer whose answers come from a lambda, then
// checks the prompts it received, the merged notes and the log lines. Each call goes through
// co_spawn to the runtime's executor and comes back through a future, so the test thread reads the
// recorded prompts after the coroutine has ended. The marker text tells a reduce prompt from a
// section prompt, which lets one script answer both phases differently. The chunking table at the
// end calls its function directly, without a runtime.
constexpr std::string_view kReduceMarker = "Notes focus: This meeting was very long";

// Answers each prompt through a script and remembers the prompts.
class ScriptedCompleter final : public Completer {
public:
    explicit ScriptedCompleter(std::function<Result<std::string>(std::string const&)> script)
        : m_script(std::move(script)) {}
    // The prompt is recorded before the script runs, so a call that the script fails is still
    // counted. The expectations check on each call that the pass hands its model and profile id
    // through unchanged and sets no system prompt.
    boost::asio::awaitable<Result<std::string>> complete(AppHandle&, CompletionRequest request,
                                                         std::string profile_id) override {
        EXPECT_EQ(profile_id, "owner");
        EXPECT_EQ(request.model, "claude-sonnet-4");
        EXPECT_EQ(request.system_prompt, std::nullopt);
        prompts.push_back(request.prompt);
        co_return m_script(request.prompt);
    }
    std::vector<std::string> prompts;

private:
    std::function<Result<std::string>(std::string const&)> m_script;
};

bool is_reduce(std::string const& prompt) { return prompt.find(kReduceMarker) != std::string::npos; }
// The 12 is the length of "Transcript:\n", so the result starts right after that heading. The
// prompt must contain the heading: with npos the sum would wrap round to 11 and give an unrelated
// tail.
std::string transcript_of(std::string const& prompt) { return prompt.substr(prompt.find("Transcript:\n") + 12); }

class NotesGeneration : public testing::Test {
protected:
    // Runs before the members are destroyed. Since app is declared after runtime it is destroyed
    // first, so the runtime has to be stopped by then.
    ~NotesGeneration() override { runtime->stop(); }
    Result<ParsedNotes> generate(ScriptedCompleter& completer, std::string transcript, std::string focus = "Focus") {
        NotesPass const pass{.completer = completer,
                             .app = *app_handle(),
                             .model = "claude-sonnet-4",
                             .profile_id = "owner",
                             .vocabulary = {}};
        auto done =
            boost::asio::co_spawn(runtime->executor(), generate_notes(pass, std::move(transcript), std::move(focus)),
                                  boost::asio::use_future);
        // Blocks until the coroutine is done, which keeps pass and the caller's completer alive
        // for as long as the coroutine can use them. An exception thrown inside it comes out here.
        return done.get();
    }
    // The scripted model never uses the handle's services.
    AppHandle* app_handle() { return &app; }

    std::unique_ptr<Runtime> runtime = must(Runtime::start(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}));
    AppHandle app{AppHandle::Services{}};
};

std::string repeat(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += piece;
    return text;
}

TEST_F(NotesGeneration, OnePassUpToTheLimitInScalarsThenSections) {
    ScriptedCompleter model([](std::string const& prompt) -> Result<std::string> {
        if (is_reduce(prompt)) return std::string("final\n```json\n{\"summary\": \"all\"}\n```");
        return std::string("part\n```json\n{\"action_items\": [\"a\"]}\n```");
    });
    // "é" is one scalar but two bytes, so this text is twice the budget in bytes and must still go
    // out as one prompt.
    auto const one = must(generate(model, repeat("\u00e9", kNotesPassBudget)));
    EXPECT_EQ(one.structured.action_items, std::vector<std::string>{"a"});
    ASSERT_THAT(model.prompts, SizeIs(1));
    EXPECT_EQ(transcript_of(model.prompts[0]), repeat("\u00e9", kNotesPassBudget));

    model.prompts.clear();
    auto const sections = must(generate(model, repeat("\u00e9", kNotesPassBudget + 1)));
    EXPECT_EQ(sections.markdown, "final");
    EXPECT_EQ(sections.structured.summary, "all");
    // Two sections and one final pass. The text has no line break to split at, so the single
    // scalar over the budget becomes a section of its own.
    ASSERT_THAT(model.prompts, SizeIs(3));
    EXPECT_EQ(transcript_of(model.prompts[1]), "\u00e9") << "a long line is cut at a character, never inside one";
    EXPECT_EQ(transcript_of(model.prompts[2]),
              "## Section 1\npart\n\nSection action items:\n- a\n\n## Section 2\npart\n\nSection action items:\n- a");
    // The caller's focus is added after the fixed reduce instructions and does not replace them.
    EXPECT_THAT(model.prompts[2], HasSubstr("subsumes them. Focus\n\n"));
}

TEST_F(NotesGeneration, FailingSectionsAreSkippedAndAllFailingGivesTheFirstError) {
    ::tavro::test::LogCapture logs;
    int calls = 0;
    ScriptedCompleter model([&](std::string const& prompt) -> Result<std::string> {
        ++calls;
        if (is_reduce(prompt)) return std::string("merged");
        if (calls == 1) return fail(ErrorKind::Http, "first down");
        return std::string("second section");
    });
    // Each line fits one pass but both together do not, so each line becomes a section.
    std::string const transcript = repeat("a", 20'000) + "\n" + repeat("b", 20'000);
    EXPECT_EQ(must(generate(model, transcript)).markdown, "merged");
    // Sections are numbered anew among those that succeeded: the transcript's second part appears
    // as Section 1, while the log line still counts by the original position.
    EXPECT_THAT(transcript_of(model.prompts.back()), ::testing::StartsWith("## Section 1\nsecond section"));
    EXPECT_THAT(
        logs.lines_containing("[meeting] notes chunk 1 of 2 failed (first down); continuing with remaining chunks"),
        SizeIs(1));

    // The counter kept in the lambda gives each failure its own text, "down 1" and "down 2", so
    // the message shows which of them was returned.
    ScriptedCompleter down([n = 0](std::string const&) mutable -> Result<std::string> {
        return fail(ErrorKind::Http, "down " + std::to_string(++n));
    });
    auto const failed = generate(down, transcript);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "down 1");
    // Both sections are tried even after the first fails, and with nothing to merge no reduce
    // prompt follows.
    EXPECT_THAT(down.prompts, SizeIs(2));
}

TEST_F(NotesGeneration, AFailingFinalPassMergesTheSections) {
    ::tavro::test::LogCapture logs;
    int section = 0;
    ScriptedCompleter model([&](std::string const& prompt) -> Result<std::string> {
        if (is_reduce(prompt)) return fail(ErrorKind::Http, "final down");
        ++section;
        if (section == 1)
            return std::string(
                "one\n```json\n{\"summary\": \" s1 \", \"action_items\": [\"x\", \"y\"], "
                "\"fields\": {\"k\": 1, \"b\": true}}\n```");
        return std::string(
            "two\n```json\n{\"summary\": \"\", \"action_items\": [\"y\", \"Y\"], "
            "\"fields\": {\"k\": 2, \"a\": null}}\n```");
    });
    auto const notes = must(generate(model, repeat("a", 20'000) + "\n" + repeat("b", 20'000)));
    EXPECT_EQ(notes.markdown,
              "## Section 1\none\n\nSection summary: s1\n\nSection action items:\n- x\n- y\n\nSection fields (JSON): "
              "{\"b\":true,\"k\":1}\n\n## Section 2\ntwo\n\nSection action items:\n- y\n- Y\n\nSection fields "
              "(JSON): {\"a\":null,\"k\":2}");
    // " s1 " is trimmed, and the second section's empty summary adds nothing.
    EXPECT_EQ(notes.structured.summary, "s1");
    // The repeated "y" is kept once, while "Y" differs in case and stays.
    EXPECT_THAT(notes.structured.action_items, ElementsAre("x", "y", "Y"));
    // For a key found in both sections the first value wins, so k is 1 and not 2. A null value is
    // kept as a field.
    EXPECT_EQ(nlohmann::json(notes.structured.fields).dump(), R"({"a":null,"b":true,"k":1})");
    EXPECT_THAT(
        logs.lines_containing("[meeting] reduce pass failed (final down); returning combined per-section notes"),
        SizeIs(1));
}

TEST_F(NotesGeneration, AReduceThatDoesNotShrinkFinalizesAtOnce) {
    ::tavro::test::LogCapture logs;
    ScriptedCompleter model([](std::string const& prompt) -> Result<std::string> {
        if (is_reduce(prompt)) return std::string("final");
        // Each partial is about 20,000 characters, so no two fit in one pass. Regrouping turns two
        // into two again, and after the two section calls only the final pass is left, which makes
        // three prompts.
        return repeat("m", 20'000);
    });
    EXPECT_EQ(must(generate(model, repeat("a", 20'000) + "\n" + repeat("b", 20'000))).markdown, "final");
    EXPECT_THAT(model.prompts, SizeIs(3));
    EXPECT_THAT(logs.lines_containing("[meeting] reduce loop not shrinking (2 -> 2 sub-chunks); finalizing"),
                SizeIs(1));
}

TEST_F(NotesGeneration, AtMostFourReduceIterations) {
    // Forty sections of 11,000 characters: each iteration pairs them (40, 20, 10, 5, 3), and after
    // the fourth the three left go to the final pass even though they exceed one pass.
    ScriptedCompleter model([](std::string const&) -> Result<std::string> { return repeat("n", 11'000); });
    std::string transcript;
    for (int line = 0; line < 40; ++line)
        transcript += (line > 0 ? "\n" : "") + repeat("t", 20'000);
    must(generate(model, transcript));
    // Two partials of 11,000 characters fit in one pass and three do not, so five become two pairs
    // and one alone, which is three. The sum is 79 calls, the last being the final pass.
    EXPECT_THAT(model.prompts, SizeIs(40 + 20 + 10 + 5 + 3 + 1));
    EXPECT_THAT(transcript_of(model.prompts.back()), HasSubstr("## Section 3\n"));
}

struct ChunkCase {
    std::string text;
    std::size_t budget;
    std::vector<std::string> chunks;
};

TEST(ChunkTranscript, Lines) {
    // The budget counts scalars, line breaks included: "ab\ncd" is exactly 5, and adding "\nef"
    // would make 8. Empty lines at the edge of a chunk are dropped, while a "\r" inside is kept.
    // With budget 3 the line "abcdefg" is cut into "abc", "def" and "g", and the rest "g" is not
    // joined with the next line although "g\ny" would fit.
    ChunkCase const cases[] = {
        {"ab\ncd\nef", 5, {"ab\ncd", "ef"}},
        {"ab\ncd\n", 5, {"ab\ncd"}},
        {"\n\nab", 5, {"ab"}},
        {"a\r\nb", 10, {"a\r\nb"}},
        {"x\nabcdefg\ny", 3, {"x", "abc", "def", "g", "y"}},
        {"\u00e9\u00e9\u00e9", 2, {"\u00e9\u00e9", "\u00e9"}},
        {"", 3, {}},
    };
    for (auto const& item : cases)
        EXPECT_EQ(must(chunk_transcript_by_chars(item.text, item.budget)), item.chunks) << item.text;
    // A zero budget is an error, whereas the empty text above with a valid budget gives an empty
    // list.
    auto const zero = chunk_transcript_by_chars("a", 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message, "transcript budget must be > 0");
    // With no partials at all there is no first error to hand on, so a fixed message is returned.
    EXPECT_EQ(collect_resilient_partials({}).error().message, "no chunks produced notes");
}

}  // namespace
}  // namespace tavro::meetings
