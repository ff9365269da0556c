// The notes prompt, the shared editing directives and the parser of the model's answer.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "meetings/notes_output.hpp"

namespace tavro::meetings::test {
namespace {

using nlohmann::json;

// Checks the text going to the model and the text coming back: the exact bytes of the prompt, the
// split of an answer into markdown and structured notes, and the JSON written from them. The parse
// table holds the main rule: a fenced block of the right shape is taken out of the markdown, and
// otherwise the trimmed answer stays whole and the structured part stays at its defaults. The
// directives are spelled out again here, so a change to the shared wording makes the comparisons
// fail.
constexpr char const* kDirectives =
    "Remove filler words and false starts, fix punctuation and capitalization, and keep the speaker's meaning and "
    "wording intact. Do not invent content.";

TEST(NotesPrompt, DirectivesAndVocabulary) {
    EXPECT_EQ(std::string(kCleanupDirectives).size(), 147U);
    // Terms that are blank after trimming count as absent, and with none left the whole sentence
    // is omitted.
    EXPECT_EQ(vocabulary_clause({" ", ""}), "");
    // U+3000 here and U+00A0 in the next case lie outside ASCII, so the trimming has to know
    // Unicode spaces.
    EXPECT_EQ(cleanup_directives({"\u3000", ""}), kDirectives);
    EXPECT_EQ(
        cleanup_directives({"Tavro", "  gRPC\u00A0"}),
        std::string(kDirectives) + " Preserve and correctly spell these domain terms when they occur: Tavro, gRPC.");
    // Order kept, no de-duplication, case left alone.
    EXPECT_EQ(vocabulary_clause({"b", "B", "b"}),
              "Preserve and correctly spell these domain terms when they occur: b, B, b.");
}

TEST(NotesPrompt, ByteForByte) {
    std::string const expected =
        "You are taking structured notes from a meeting transcript.\n\n" + std::string(kDirectives) +
        " Preserve and correctly spell these domain terms when they occur: Kafka.\n\n"
        "Notes focus: Decisions\n\n"
        "Write concise markdown notes (short headers and bullet points). After the markdown, append a fenced ```json "
        "block with exactly this shape: {\"summary\": string, \"action_items\": string[], \"fields\": object}. Do not "
        "add commentary outside the notes and the JSON block.\n\n"
        "Transcript:\nMe: hello\nThem: hi";
    // The transcript and the focus are trimmed at both ends, while the line break between the two
    // speakers stays.
    EXPECT_EQ(build_notes_prompt("\n  Me: hello\nThem: hi \n", "  Decisions\t", {"Kafka"}), expected);
    std::string const no_focus = build_notes_prompt("x", "   ", {});
    // A blank focus leaves its label in place with nothing behind it.
    EXPECT_NE(no_focus.find("\n\nNotes focus: \n\n"), std::string::npos);
    EXPECT_TRUE(no_focus.ends_with("Transcript:\nx"));
}

struct ParseCase {
    // Becomes part of the test's name, so it must be unique in the table and made of ASCII
    // letters, digits and underscores.
    char const* name;
    std::string output;
    std::string markdown;
    StructuredNotes structured;
};

class ParseNotes : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseNotes, SplitsMarkdownAndBlock) {
    ParsedNotes parsed = parse_notes_output(GetParam().output);
    EXPECT_EQ(parsed.markdown, GetParam().markdown);
    EXPECT_EQ(parsed.structured, GetParam().structured);
}

// The word after the closing brace makes the block invalid JSON, so the fence and its text stay in
// the markdown.
std::string const kStrayWord = "# Notes\n```json\n{\"summary\": \"s\"} extra\n```";
// The JSON is valid but fields must be an object, so the block is not used; only the outer white
// space goes.
std::string const kFieldsList = " # Notes\n```json\n{\"fields\": [1]}\n```\n";
// By default nlohmann::json would quietly keep the last of two equal keys. Here a repeated key
// rules the block out.
std::string const kTwice = "N\n```json\n{\"summary\": \"a\", \"summary\": \"b\"}\n```";

// "jsonc" and text after "json" on the fence line still open a block; "JSON", a missing label, a
// missing line feed and a missing closing fence do not. Null or absent keys fall back to defaults
// and unknown keys are ignored, but a value of the wrong type rejects the block. In ItemEntries
// four of nine entries survive: a blank title ends the search, so "X" is not used, whereas a
// numeric title is passed over and "D" is taken.
INSTANTIATE_TEST_SUITE_P(
    Answers, ParseNotes,
    ::testing::Values(
        ParseCase{"NoBlock", "  # Notes\n- one\n", "# Notes\n- one", {}},
        ParseCase{
            "OnlyBlock",
            "```json\n{\"summary\": \" S \", \"action_items\": [\"a\"], \"fields\": {\"z\": 1, \"a\": {\"b\": "
            "[true]}}}\n```",
            "",
            {.summary = " S ", .action_items = {"a"}, .fields = {{"a", json{{"b", json::array({true})}}}, {"z", 1}}}},
        ParseCase{"BeforeAndAfter",
                  "\n Before.  \n```json   ignored label text\n{\"summary\": \"s\"}\n```\n  After.\n```\nkept\n```\n",
                  "Before.\n\nAfter.\n```\nkept\n```",
                  {.summary = "s", .action_items = {}, .fields = {}}},
        ParseCase{"LongerLabel", "A\n```jsonc\n{}\n```", "A", {}}, ParseCase{"StrayWord", kStrayWord, kStrayWord, {}},
        ParseCase{"FieldsList", kFieldsList, "# Notes\n```json\n{\"fields\": [1]}\n```", {}},
        ParseCase{"NumberSummary", "A\n```json\n{\"summary\": 3}\n```", "A\n```json\n{\"summary\": 3}\n```", {}},
        ParseCase{
            "ObjectItems", "A\n```json\n{\"action_items\": {}}\n```", "A\n```json\n{\"action_items\": {}}\n```", {}},
        ParseCase{"CapitalLabel", "A\n```JSON\n{}\n```", "A\n```JSON\n{}\n```", {}},
        ParseCase{"NoLabel", "A\n```\n{}\n```", "A\n```\n{}\n```", {}},
        ParseCase{"SameLineNoLineFeed", "A ```json {\"summary\": \"s\"} ```", "A ```json {\"summary\": \"s\"} ```", {}},
        ParseCase{"Unclosed", "A\n```json\n{}\n", "A\n```json\n{}", {}},
        ParseCase{"NullsKeepMarkdown", "A\n```json\n{\"summary\": null, \"fields\": null, \"other\": 5}\n```", "A", {}},
        ParseCase{"KeyTwice", kTwice, kTwice, {}},
        ParseCase{
            "ItemEntries",
            "```json\n{\"action_items\": [\"  first  \", \"\", 7, {\"title\": \"T\"}, {\"title\": \" \", "
            "\"text\": \"X\"}, {\"text\": \" sixth \"}, {\"title\": 1, \"description\": \"D\"}, null, [\"a\"]]}\n```",
            "",
            {.summary = "", .action_items = {"first", "T", "sixth", "D"}, .fields = {}}}),
    [](auto const& info) { return std::string(info.param.name); });

// Only the first kNotesOutputLimit bytes of an answer are read, cut back to a whole character.
TEST(NotesOutput, ReadsOnlyTheAnswersFirstLimitBytes) {
    std::string const block = "```json\n{\"summary\": \"s\"}\n```\n";
    // The limit falls inside the padding, so the part that is read has an opening fence and no
    // closing one. The block stays in the markdown and the padding is trimmed away.
    std::string const closing_past = "A\n```json\n{\"summary\": \"s\"}\n" + std::string(kNotesOutputLimit, ' ') + "```";
    struct Case {
        char const* name;
        std::string output;
        std::string markdown;
        std::string summary;
    };
    // In the third case "é" starts at the last byte within the limit. Keeping that byte alone
    // would leave half a character, so the result is one byte shorter than the limit. In the
    // fourth the block uses up 29 bytes of the limit, and that many fewer "x" are left.
    std::vector<Case> const cases{
        {"AtTheLimitWhole", std::string(kNotesOutputLimit - 1, 'x') + "y",
         std::string(kNotesOutputLimit - 1, 'x') + "y", ""},
        {"OneByteOver", std::string(kNotesOutputLimit, 'x') + "y", std::string(kNotesOutputLimit, 'x'), ""},
        {"CharacterAcrossTheLimitDropped", std::string(kNotesOutputLimit - 1, 'x') + "\xC3\xA9tail",
         std::string(kNotesOutputLimit - 1, 'x'), ""},
        {"BlockBeforeTheLimitRead", block + std::string(kNotesOutputLimit, 'x'),
         std::string(kNotesOutputLimit - block.size(), 'x'), "s"},
        {"ClosingFencePastTheLimitNotRead", closing_past, "A\n```json\n{\"summary\": \"s\"}", ""},
    };
    for (auto const& c : cases) {
        auto const parsed = parse_notes_output(c.output);
        EXPECT_EQ(parsed.markdown.size(), c.markdown.size()) << c.name;
        // Comparing inside EXPECT_TRUE keeps a failure from printing both long texts; the size
        // check before it gives the readable hint.
        EXPECT_TRUE(parsed.markdown == c.markdown) << c.name;
        EXPECT_EQ(parsed.structured.summary, c.summary) << c.name;
    }
}

TEST(NotesOutput, JsonForms) {
    ParsedNotes notes{.markdown = "m",
                      .structured = {.summary = "s", .action_items = {"a"}, .fields = {{"b", 2}, {"a", "x"}}}};
    // The model's block says action_items, but the JSON written here says actionItems. The outer
    // keys keep their written order, while those within fields come out sorted, "a" before "b".
    EXPECT_EQ(nlohmann::ordered_json(notes).dump(),
              R"({"markdown":"m","structured":{"summary":"s","actionItems":["a"],"fields":{"a":"x","b":2}}})");
    EXPECT_EQ(structured_notes_text({}), R"({"summary":"","actionItems":[],"fields":{}})");
}

TEST(NotesOutput, ActionItemObjectTakesFirstTextKeyWithoutFallingBack) {
    // The first key that holds text decides: "t" wins over "d", and in the next case a blank text
    // gives nothing instead of moving on to the description.
    EXPECT_EQ(action_item_to_text(json{{"description", "d"}, {"text", "t"}}), std::optional<std::string>("t"));
    EXPECT_EQ(action_item_to_text(json{{"text", "  "}, {"description", "d"}}), std::nullopt);
    EXPECT_EQ(action_item_to_text(json(true)), std::nullopt);
}

}  // namespace
}  // namespace tavro::meetings::test
