// The browser-automation server's script search over a fixture folder, its quoting, the split its
// users run the line with, and the export.
#include "mcp/playwright_command.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/source_checkout.hpp"
#include "support/log_capture.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::mcp {
namespace {

namespace fs = std::filesystem;

// Builds script installations under a temporary folder, so a test decides which of the search's
// candidates exist and which are complete.
class PlaywrightScript : public testing::Test {
protected:
    // A script under `base`, with the SDK folder beside it unless `complete` is false.
    fs::path install(fs::path const& base, bool complete = true) {
        auto script = base / std::string(kPlaywrightScript);
        fs::create_directories(script.parent_path());
        std::ofstream(script) << "// server";
        // The SDK is expected under node_modules in the parent of the script's own folder, hence
        // the two steps up.
        if (complete)
            fs::create_directories(script.parent_path().parent_path() / "node_modules/@modelcontextprotocol/sdk");
        return script;
    }
    // Creating a folder that exists is no error, so search() can be called again and names the
    // same folders each time.
    fs::path folder(std::string const& name) {
        auto path = home.root() / name;
        fs::create_directories(path);
        return path;
    }
    PlaywrightSearch search() {
        return PlaywrightSearch{.resource_dir = folder("res"),
                                .source_dir = folder("checkout/src"),
                                .working_dir = folder("cwd"),
                                .executable_dir = folder("app/bin")};
    }
    test::TempAppData home;
};

TEST_F(PlaywrightScript, TheSixCandidatesAreTriedInOrder) {
    auto s = search();
    // The order of this list is the order under test. The ".." parts stay in the expected paths
    // because paths compare by their text: the search has to return "checkout/src/.." as it is,
    // not shortened to "checkout".
    std::vector<fs::path> bases{*s.resource_dir,      *s.resource_dir / "embedded-runtime",
                                *s.source_dir / "..", *s.working_dir,
                                *s.executable_dir,    *s.executable_dir / "../Resources"};
    std::vector<fs::path> scripts;
    for (auto const& base : bases)
        scripts.push_back(install(base));
    // Each removal uncovers the next candidate.
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        // All later candidates are still in place at this point, so getting number i proves that
        // it comes before them.
        EXPECT_EQ(resolve_playwright_mcp_script_path_from(s), scripts[i]) << i;
        // Takes away the script file alone; its SDK folder stays, so a missing script is enough to
        // pass a candidate over.
        fs::remove(scripts[i]);
    }
    EXPECT_EQ(resolve_playwright_mcp_script_path_from(s), std::nullopt);
}

TEST_F(PlaywrightScript, AScriptWithoutItsSdkIsSkippedWithAWarning) {
    auto s = search();
    auto incomplete = install(*s.resource_dir, false);
    test::LogCapture logs;
    EXPECT_EQ(resolve_playwright_mcp_script_path_from(s), std::nullopt);
    // Comparing the whole list also checks that one search warns once.
    EXPECT_EQ(logs.lines_containing("Ignoring playwright script"),
              std::vector<std::string>{"WARN [MCP] Ignoring playwright script at \"" + incomplete.string() +
                                       "\" because node_modules is incomplete"});
    // The incomplete copy is still there and comes earlier in the order, so the search must go on
    // past it instead of giving up.
    auto beside_exe = install(*s.executable_dir);
    EXPECT_EQ(resolve_playwright_mcp_script_path_from(s), beside_exe);
}

// A copy planted in the folder the app was started from would run at sign-in: the running
// program's search never looks there, test build included.
TEST_F(PlaywrightScript, TheRunningProgramNeverSearchesTheWorkingFolder) {
    auto launch = folder("launch");
    install(launch);
    auto resources = folder("installed");
    // The working folder belongs to the whole process. It is put back before the first check, so a
    // failure cannot leave later tests in a temporary folder.
    auto const before = fs::current_path();
    fs::current_path(launch);
    auto search = playwright_search_for(resources);
    // At this moment the launch folder holds a complete script and the resource folder holds none,
    // so any answer from the launch folder would show here.
    auto without_copy = resolve_playwright_mcp_script_path(resources);
    auto shipped = install(resources);
    auto with_copy = resolve_playwright_mcp_script_path(resources);
    fs::current_path(before);

    EXPECT_EQ(search.working_dir, std::nullopt);
    EXPECT_EQ(search.resource_dir, resources);
    // The test program is a development build inside its checkout, so the checkout counts.
    EXPECT_EQ(search.source_dir, source_checkout_dir() / "src");
    EXPECT_EQ(without_copy, std::nullopt);
    EXPECT_EQ(with_copy, shipped.string());
}

// A space or a double quote causes wrapping, and an inner double quote then gets a backslash: the
// three characters a"b become the six characters "a\"b". Tabs, dollar signs, backticks, single
// quotes and backslashes cause none, and empty text stays empty.
TEST(PlaywrightCommand, ShellQuoteWrapsOnlySpacesAndDoubleQuotes) {
    struct Case {
        std::string text, quoted;
    };
    for (auto const& c : std::vector<Case>{{"", ""},
                                           {"/usr/bin/node", "/usr/bin/node"},
                                           {"/opt/my app/node", "\"/opt/my app/node\""},
                                           {"a\"b", "\"a\\\"b\""},
                                           {"tab\there$`'\\", "tab\there$`'\\"}}) {
        EXPECT_EQ(shell_quote(c.text), c.quoted) << c.text;
    }
    EXPECT_EQ(format_playwright_mcp_command("/my node/node", "/my res/index.js"),
              "\"/my node/node\" \"/my res/index.js\"");
}

// The split must undo exactly what format_playwright_mcp_command writes, not what a shell would
// read: a tab is part of a word, and $(...) or a backtick is plain text. The hardest rows have a
// backslash at the end of a quoted word, where it stands next to the closing quote, or right
// before an inner quote.
TEST(PlaywrightCommand, TheLineSplitsBackIntoItsTwoArgumentsWithoutAShell) {
    struct Case {
        std::string node, script;
    };
    for (auto const& c : std::vector<Case>{{"/usr/bin/node", "/res/index.js"},
                                           {"/my node/node", "/a \"quoted\" dir/index.js"},
                                           {"node", "/r/$(touch pwned)/`id`;x.js"},
                                           {"node", "/a\\b.js"},
                                           {"node", "/my res/\\$HOME/index.js"},
                                           {"node", "/it's/index.js"},
                                           {"node", "/tab\there/index.js"},
                                           {"node", "/tab\tand space/index.js"},
                                           {"node", "/q\"uote.js"},
                                           {"node", "/a\\\"b c.js"},
                                           {"node", "/a\" b/index.js"},
                                           {"node", "/a\" \""},
                                           {"/my node\\", "/ends in\\"},
                                           {"/opt/n\\", "/x y\\\\"},
                                           {"\"", "\\\""}}) {
        auto line = format_playwright_mcp_command(c.node, c.script);
        auto words = split_shell_words(line);
        ASSERT_TRUE(words) << line << ": " << words.error().message;
        EXPECT_EQ(*words, (std::vector<std::string>{c.node, c.script})) << line;
    }
    // Lines the quoting cannot produce: a quote left open, a quote inside a bare word, and text
    // right after a closing quote. They must give an error rather than a guess at the words.
    for (auto const* written_by_no_one : {"node \"open", "node a\"b", "\"a\"b c\"", "node \"a b\"c"}) {
        EXPECT_FALSE(split_shell_words(written_by_no_one)) << written_by_no_one;
    }
}

TEST_F(PlaywrightScript, TheExportSetsTheLineWithTheEmbeddedNode) {
    ::unsetenv(std::string(kPlaywrightCommandVariable).c_str());
    auto script = install(*search().resource_dir);
    // The space in the folder name forces quotes around the node path, while the script's path is
    // expected bare; the temporary folder must therefore have no space or quote in its own path.
    auto bin = folder("embedded bin");
    // An empty file without execute permission is enough: the export builds the line and does not
    // run node.
    std::ofstream(bin / "node") << "";
    auto line = export_playwright_mcp_command(*search().resource_dir, bin.string());
    auto expected = shell_quote((bin / "node").string()) + " " + script.string();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, expected);
    // The variable was cleared at the start, so its value can come from this export alone. The
    // name is copied into a std::string because getenv needs a terminated string, which a
    // string_view does not promise.
    EXPECT_EQ(std::string(std::getenv(std::string(kPlaywrightCommandVariable).c_str())), expected);
    ::unsetenv(std::string(kPlaywrightCommandVariable).c_str());
}

}  // namespace
}  // namespace tavro::mcp
