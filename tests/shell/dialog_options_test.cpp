/*
 * Checks both directions of the dialog commands: the JSON arguments a page sends are read into
 * option structs, and the user's choice is turned back into JSON text. The read functions either
 * fill a struct, with defaults for what was left out, or fail with an InvalidInput error that
 * names the command and the key. message_buttons and message_answer then work on the same
 * MessageOptions, so the drawn buttons and the answers have to agree. extension_pattern and
 * start_location prepare filters and the starting place for a file chooser, and open_answer and
 * save_answer encode what was picked.
 */
#include "shell/dialog_options.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/temp_app_data.hpp"

namespace tavro::shell {
namespace {

using nlohmann::json;

enum class Reader { Open, Save, Message };

// The three read functions return different option types, so this drops the value and passes on
// just success or the error. That gives the parameterised test a single result type to compare.
Result<void> read_with(Reader reader, json const& args) {
    switch (reader) {
        case Reader::Open:
            if (auto read = read_open_options(args); !read) return fail(read.error());
            return {};
        case Reader::Save:
            if (auto read = read_save_options(args); !read) return fail(read.error());
            return {};
        case Reader::Message:
            if (auto read = read_message_options(args); !read) return fail(read.error());
            return {};
    }
    return {};
}

struct ArgsCase {
    std::string_view label;
    Reader reader;
    std::string_view args;
    std::string_view error;  // empty: accepted
};

class DialogArgsTest : public testing::TestWithParam<ArgsCase> {};

TEST_P(DialogArgsTest, AcceptsOrNamesTheKeyThatDoesNotFit) {
    auto const& c = GetParam();
    auto const read = read_with(c.reader, json::parse(c.args));
    if (c.error.empty()) {
        // The streamed text is evaluated only if the expectation fails, so error() is not called
        // on a successful result.
        EXPECT_TRUE(read) << read.error().message;
        return;
    }
    // Stops the test here on an unexpected success, because the next lines read an error that
    // would not exist.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.error);
    EXPECT_EQ(read.error().kind, ErrorKind::InvalidInput);
}

// A null counts as left out for the optional keys, but the required message refuses it. Types are
// strict: the text "true" or the number 1 does not pass for a boolean. A wrong value deep inside
// filters is reported under the top-level key, so extensions [1] names filters. With three
// buttons, a label that is absent names buttons, whereas an empty one names its own key, here no.
// Labels that contradict the buttons are refused too, such as cancelLabel beside Ok.
INSTANTIATE_TEST_SUITE_P(
    Cases, DialogArgsTest,
    testing::Values(ArgsCase{"open_without_arguments", Reader::Open, "{}", ""},
                    ArgsCase{"open_with_nulls_for_every_key", Reader::Open,
                             R"({"title":null,"defaultPath":null,"directory":null,"multiple":null,"filters":null,
                     "canCreateDirectories":null})",
                             ""},
                    ArgsCase{"open_ignores_unknown_keys", Reader::Open, R"({"recursive":true})", ""},
                    ArgsCase{"open_title_not_text", Reader::Open, R"({"title":7})",
                             "invalid args `title` for command plugin:dialog|open"},
                    ArgsCase{"open_directory_as_text", Reader::Open, R"({"directory":"true"})",
                             "invalid args `directory` for command plugin:dialog|open"},
                    ArgsCase{"open_multiple_as_number", Reader::Open, R"({"multiple":1})",
                             "invalid args `multiple` for command plugin:dialog|open"},
                    ArgsCase{"open_default_path_as_list", Reader::Open, R"({"defaultPath":["/tmp"]})",
                             "invalid args `defaultPath` for command plugin:dialog|open"},
                    ArgsCase{"open_create_folders_as_text", Reader::Open, R"({"canCreateDirectories":"yes"})",
                             "invalid args `canCreateDirectories` for command plugin:dialog|open"},
                    ArgsCase{"open_filters_as_object", Reader::Open, R"({"filters":{"name":"Images"}})",
                             "invalid args `filters` for command plugin:dialog|open"},
                    ArgsCase{"open_filter_without_extensions", Reader::Open, R"({"filters":[{"name":"Images"}]})",
                             "invalid args `filters` for command plugin:dialog|open"},
                    ArgsCase{"open_filter_without_name", Reader::Open, R"({"filters":[{"extensions":["png"]}]})",
                             "invalid args `filters` for command plugin:dialog|open"},
                    ArgsCase{"open_filter_extension_not_text", Reader::Open,
                             R"({"filters":[{"name":"I","extensions":[1]}]})",
                             "invalid args `filters` for command plugin:dialog|open"},
                    ArgsCase{"save_names_its_own_command", Reader::Save, R"({"filters":"png"})",
                             "invalid args `filters` for command plugin:dialog|save"},
                    ArgsCase{"save_title_not_text", Reader::Save, R"({"title":false})",
                             "invalid args `title` for command plugin:dialog|save"},
                    ArgsCase{"message_plain", Reader::Message, R"({"message":"Saved."})", ""},
                    ArgsCase{"message_missing", Reader::Message, R"({"title":"Saved"})",
                             "invalid args `message` for command plugin:dialog|message"},
                    ArgsCase{"message_null", Reader::Message, R"({"message":null})",
                             "invalid args `message` for command plugin:dialog|message"},
                    ArgsCase{"message_not_text", Reader::Message, R"({"message":42})",
                             "invalid args `message` for command plugin:dialog|message"},
                    ArgsCase{"message_unknown_kind", Reader::Message, R"({"message":"m","kind":"question"})",
                             "invalid args `kind` for command plugin:dialog|message"},
                    ArgsCase{"message_kind_is_case_sensitive", Reader::Message, R"({"message":"m","kind":"Error"})",
                             "invalid args `kind` for command plugin:dialog|message"},
                    ArgsCase{"message_unknown_buttons", Reader::Message, R"({"message":"m","buttons":"YesNoCancel"})",
                             "invalid args `buttons` for command plugin:dialog|message"},
                    ArgsCase{"message_empty_ok_label", Reader::Message, R"({"message":"m","okLabel":""})",
                             "invalid args `okLabel` for command plugin:dialog|message"},
                    ArgsCase{"message_cancel_label_without_second_button", Reader::Message,
                             R"({"message":"m","buttons":"Ok","cancelLabel":"Stop"})",
                             "invalid args `cancelLabel` for command plugin:dialog|message"},
                    ArgsCase{"message_three_buttons_need_every_label", Reader::Message,
                             R"({"message":"m","buttons":{"yes":"Index","cancel":"Not now"}})",
                             "invalid args `buttons` for command plugin:dialog|message"},
                    ArgsCase{"message_three_buttons_empty_label", Reader::Message,
                             R"({"message":"m","buttons":{"yes":"Index","no":"","cancel":"Not now"}})",
                             "invalid args `no` for command plugin:dialog|message"},
                    ArgsCase{"message_three_buttons_and_an_ok_label", Reader::Message,
                             R"({"message":"m","okLabel":"Go","buttons":{"yes":"a","no":"b","cancel":"c"}})",
                             "invalid args `okLabel` for command plugin:dialog|message"}),
    [](auto const& info) { return std::string(info.param.label); });

// The flags arrive as booleans and are stored as enumerators: directory false gives Files,
// multiple true gives Multiple, canCreateDirectories false gives Deny. A filter with an empty
// extension list is accepted and kept.
TEST(OpenOptions, ReadsEveryField) {
    auto const read = read_open_options(json::parse(R"({
        "title": "Attach Files", "defaultPath": "/home/u/docs", "directory": false, "multiple": true,
        "canCreateDirectories": false,
        "filters": [{"name": "Images", "extensions": ["png", "jpg"]}, {"name": "All", "extensions": []}]})"));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->title, "Attach Files");
    EXPECT_EQ(read->default_path, "/home/u/docs");
    EXPECT_EQ(read->target, PickTarget::Files);
    EXPECT_EQ(read->selection, Selection::Multiple);
    EXPECT_EQ(read->create_folders, CreateFolders::Deny);
    EXPECT_EQ(read->filters, (std::vector<FileFilter>{{"Images", {"png", "jpg"}}, {"All", {}}}));
}

TEST(OpenOptions, DefaultsToOneFileAndNamesTheChooserAfterItsTarget) {
    auto const files = read_open_options(json::object());
    ASSERT_TRUE(files);
    // Without a title the chooser is named after its target, so setting directory to true below
    // also changes the title to Open Folder.
    EXPECT_EQ(files->title, "Open File");
    EXPECT_EQ(files->target, PickTarget::Files);
    EXPECT_EQ(files->selection, Selection::Single);
    // Empty means the page did not say, which is not the same as the Deny read from an explicit
    // false.
    EXPECT_FALSE(files->create_folders);
    EXPECT_FALSE(files->default_path);

    auto const folders = read_open_options(json{{"directory", true}, {"defaultPath", ""}});
    ASSERT_TRUE(folders);
    EXPECT_EQ(folders->title, "Open Folder");
    EXPECT_EQ(folders->target, PickTarget::Folders);
    EXPECT_FALSE(folders->default_path) << "an empty suggestion is no suggestion";
}

TEST(SaveOptions, ReadsItsFieldsAndNamesTheChooser) {
    auto const plain = read_save_options(json::object());
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->title, "Save File");
    // nlohmann reads a braced list as an object when all its elements are pairs that begin with a
    // string, and as an array otherwise. json::array makes filters a list whatever its contents
    // look like.
    auto const full = read_save_options(json{{"title", "Export"},
                                             {"defaultPath", "/tmp/report.pdf"},
                                             {"canCreateDirectories", true},
                                             {"filters", json::array({{{"name", "PDF"}, {"extensions", {"pdf"}}}})}});
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->title, "Export");
    EXPECT_EQ(full->default_path, "/tmp/report.pdf");
    EXPECT_EQ(full->create_folders, CreateFolders::Allow);
    EXPECT_EQ(full->filters, (std::vector<FileFilter>{{"PDF", {"pdf"}}}));
}

TEST(MessageOptions, ReadsTitleTextAndKind) {
    auto const read = read_message_options(
        json{{"message", "Tavro couldn't open its local database."}, {"title", "Database"}, {"kind", "error"}});
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->message, "Tavro couldn't open its local database.");
    EXPECT_EQ(read->title, "Database");
    EXPECT_EQ(read->kind, MessageKind::Error);
    auto const plain = read_message_options(json{{"message", "m"}});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->kind, MessageKind::Info);
    // A message box without a title keeps it empty, unlike the file choosers, which fall back to a
    // title of their own.
    EXPECT_FALSE(plain->title);
}

// What the user sees and what each way out answers, for each button arrangement the page asks for.
struct ButtonsCase {
    std::string_view label;
    std::string_view args;
    // Compared in order: the rejecting button comes first and the accepting one last.
    std::vector<MessageButton> drawn;
    // JSON text, quotes included, as message_answer returns it. There is no column for Alternate,
    // so the three-button arrangement has its own test.
    std::string_view on_accept, on_reject, on_dismiss;
};

class MessageButtonsTest : public testing::TestWithParam<ButtonsCase> {};

TEST_P(MessageButtonsTest, DrawsTheButtonsAndAnswersThePressedOne) {
    auto const& c = GetParam();
    auto const read = read_message_options(json::parse(c.args));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(message_buttons(*read), c.drawn);
    EXPECT_EQ(message_answer(*read, MessageChoice::Accept), c.on_accept);
    EXPECT_EQ(message_answer(*read, MessageChoice::Reject), c.on_reject);
    EXPECT_EQ(message_answer(*read, MessageChoice::Dismiss), c.on_dismiss);
}

// All three labels are the page's own and are answered word for word. Dismiss gives the same
// answer as Reject, so leaving the box without a choice can't be mistaken for agreement.
TEST(MessageOptions, ThreeLabelledButtonsAnswerTheirLabelsAndADismissIsTheCancelOne) {
    auto const read = read_message_options(
        json::parse(R"({"message":"m","buttons":{"yes":"Index history","no":"Turn off","cancel":"Not now"}})"));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(message_buttons(*read), (std::vector<MessageButton>{{"Not now", MessageChoice::Reject},
                                                                  {"Turn off", MessageChoice::Alternate},
                                                                  {"Index history", MessageChoice::Accept}}));
    EXPECT_EQ(message_answer(*read, MessageChoice::Accept), "\"Index history\"");
    EXPECT_EQ(message_answer(*read, MessageChoice::Alternate), "\"Turn off\"");
    EXPECT_EQ(message_answer(*read, MessageChoice::Reject), "\"Not now\"");
    EXPECT_EQ(message_answer(*read, MessageChoice::Dismiss), "\"Not now\"");
}

using enum MessageChoice;

// The label on a button and its answer are two things. A standard button drawn as OK answers Ok,
// but a label supplied by the page is answered as it stands: okLabel Delete on a YesNo dialog
// answers Delete instead of Yes, while the untouched button still answers No. With a single button
// there is nothing to reject, so Accept, Reject and Dismiss all give its answer. Labels are
// escaped as JSON, which keeps the quotes in Say "hi" from ending the string early.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageButtonsTest,
    testing::Values(
        ButtonsCase{"default_is_one_ok_button", R"({"message":"m"})", {{"OK", Accept}}, "\"Ok\"", "\"Ok\"", "\"Ok\""},
        ButtonsCase{"ok_cancel",
                    R"({"message":"m","buttons":"OkCancel"})",
                    {{"Cancel", Reject}, {"OK", Accept}},
                    "\"Ok\"",
                    "\"Cancel\"",
                    "\"Cancel\""},
        ButtonsCase{"yes_no",
                    R"({"message":"m","buttons":"YesNo"})",
                    {{"No", Reject}, {"Yes", Accept}},
                    "\"Yes\"",
                    "\"No\"",
                    "\"No\""},
        ButtonsCase{"custom_labels_answer_themselves",
                    R"({"message":"m","buttons":"OkCancel",
                      "okLabel":"Reset All","cancelLabel":"Keep"})",
                    {{"Keep", Reject}, {"Reset All", Accept}},
                    "\"Reset All\"",
                    "\"Keep\"",
                    "\"Keep\""},
        ButtonsCase{"cancel_label_alone_adds_the_second_button",
                    R"({"message":"m","cancelLabel":"Not now"})",
                    {{"Not now", Reject}, {"OK", Accept}},
                    "\"Ok\"",
                    "\"Not now\"",
                    "\"Not now\""},
        ButtonsCase{"yes_label_on_a_yes_no_dialog",
                    R"({"message":"m","buttons":"YesNo","okLabel":"Delete"})",
                    {{"No", Reject}, {"Delete", Accept}},
                    "\"Delete\"",
                    "\"No\"",
                    "\"No\""},
        ButtonsCase{"single_custom_button",
                    R"({"message":"m","okLabel":"Got it"})",
                    {{"Got it", Accept}},
                    "\"Got it\"",
                    "\"Got it\"",
                    "\"Got it\""},
        ButtonsCase{"label_with_quotes_stays_valid_json",
                    R"({"message":"m","okLabel":"Say \"hi\""})",
                    {{"Say \"hi\"", Accept}},
                    R"("Say \"hi\"")",
                    R"("Say \"hi\"")",
                    R"("Say \"hi\"")"}),
    [](auto const& info) { return std::string(info.param.label); });

struct PatternCase {
    std::string_view label, extension, pattern;
};

class ExtensionPatternTest : public testing::TestWithParam<PatternCase> {};

TEST_P(ExtensionPatternTest, MatchesEveryLetterCase) {
    EXPECT_EQ(extension_pattern(GetParam().extension), GetParam().pattern);
}

// Each letter turns into a bracket holding both its cases, while a digit stays as it is: mp4
// becomes *.[mM][pP]4. A leading dot or *. is dropped before the pattern gets its own *. in front,
// so .md and *.md give the same result. An empty extension and a lone * both stand for any file
// and give *. A bare ? would match any character, so it is put in brackets to stand for itself.
INSTANTIATE_TEST_SUITE_P(Cases, ExtensionPatternTest,
                         testing::Values(PatternCase{"letters", "png", "*.[pP][nN][gG]"},
                                         PatternCase{"upper_case_given", "JPG", "*.[jJ][pP][gG]"},
                                         PatternCase{"digits_stay", "mp4", "*.[mM][pP]4"},
                                         PatternCase{"two_part", "tar.gz", "*.[tT][aA][rR].[gG][zZ]"},
                                         PatternCase{"leading_dot", ".md", "*.[mM][dD]"},
                                         PatternCase{"leading_glob", "*.md", "*.[mM][dD]"},
                                         PatternCase{"every_file", "*", "*"}, PatternCase{"empty", "", "*"},
                                         PatternCase{"glob_characters_are_literal", "a?", "*.[aA][?]"}),
                         [](auto const& info) { return std::string(info.param.label); });

// Real folders and files, as the chooser would find them.
class StartLocationTest : public testing::Test {
protected:
    // Creates the folder first, because an ofstream does not create the directories above its
    // file.
    void SetUp() override {
        std::filesystem::create_directories(folder());
        // The temporary stream is destroyed at the end of the statement, so the file is written
        // and closed before the test body starts.
        std::ofstream(file()) << "x";
    }
    std::filesystem::path folder() const { return m_home.root() / "projects"; }
    std::filesystem::path file() const { return folder() / "notes.md"; }

    test::TempAppData m_home;
};

// The three slots of StartLocation hold, in order, the folder to start in, an existing file to
// select and a name to propose. In these cases opening fills at most one of the first two and
// leaves the name empty.
TEST_F(StartLocationTest, OpenStartsInAFolderOrOnAnExistingFile) {
    using enum ChooserPurpose;
    EXPECT_EQ(start_location(folder().string(), Open), (StartLocation{folder().string(), {}, {}}));
    EXPECT_EQ(start_location(file().string(), Open), (StartLocation{{}, file().string(), {}}));
    EXPECT_EQ(start_location((folder() / "gone.md").string(), Open), (StartLocation{folder().string(), {}, {}}))
        << "a missing file still opens its folder";
    // Just the direct parent is tried. Here it is missing as well, so the result is empty,
    // although the folder one level further up exists.
    EXPECT_EQ(start_location((folder() / "no" / "such.md").string(), Open), StartLocation{});
    EXPECT_EQ(start_location(std::string("notes.md"), Open), StartLocation{});
    EXPECT_EQ(start_location(std::nullopt, Open), StartLocation{});
}

TEST_F(StartLocationTest, SaveProposesANameInItsFolder) {
    using enum ChooserPurpose;
    EXPECT_EQ(start_location(folder().string(), Save), (StartLocation{folder().string(), {}, {}}));
    EXPECT_EQ(start_location((folder() / "report.pdf").string(), Save),
              (StartLocation{folder().string(), {}, "report.pdf"}));
    // Unlike opening, saving splits an existing file into its folder and name instead of putting
    // the full path in the second slot.
    EXPECT_EQ(start_location(file().string(), Save), (StartLocation{folder().string(), {}, "notes.md"}))
        << "an existing file is proposed again, for the chooser to confirm overwriting";
    EXPECT_EQ(start_location(std::string("download"), Save), (StartLocation{{}, {}, "download"}));
    // A parent that does not exist is left out, yet the name survives; opening gives nothing at
    // all for such a path.
    EXPECT_EQ(start_location((folder() / "no" / "such.pdf").string(), Save), (StartLocation{{}, {}, "such.pdf"}));
}

TEST(DialogAnswer, OpenAnswersNullOnePathOrAListAsAsked) {
    OpenOptions single;
    OpenOptions several;
    several.selection = Selection::Multiple;
    // Nothing picked is JSON null in both modes, so the page tells a cancel by null and not by the
    // length of a list.
    EXPECT_EQ(open_answer(single, {}), "null");
    EXPECT_EQ(open_answer(several, {}), "null") << "a cancelled multiple choice is not an empty list";
    EXPECT_EQ(open_answer(single, {"/home/u/Проекты/a b"}), "\"/home/u/Проекты/a b\"");
    // The mode decides the shape, not the number of paths: a multiple choice with one path is
    // still a list.
    EXPECT_EQ(open_answer(several, {"/a"}), R"(["/a"])");
    EXPECT_EQ(open_answer(several, {"/a", "/b \"c\""}), R"(["/a","/b \"c\""])");
}

TEST(DialogAnswer, SaveAnswersNullOrThePath) {
    EXPECT_EQ(save_answer(std::nullopt), "null");
    EXPECT_EQ(save_answer(std::string("/tmp/out.txt")), "\"/tmp/out.txt\"");
}

TEST(DialogAnswer, RefusesAPathThatIsNotUtf8RatherThanMangleIt) {
    // The byte 0xE9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence, and here the
    // string ends right after it. JSON text has to be valid Unicode, so such a name can't be
    // passed on unchanged.
    std::string const latin1 = "/home/u/caf\xe9";
    auto const opened = open_answer(OpenOptions{}, {latin1});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, ErrorKind::InvalidInput);
    EXPECT_FALSE(save_answer(latin1));
}

}  // namespace
}  // namespace tavro::shell
