// Claude Code's settings step, on a private home with real files.
#include "memory/claude_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::memory {
namespace {

namespace fs = std::filesystem;

// Binary mode and the stream-buffer iterators return each byte unchanged, so spaces, line ends and
// a missing final newline all count in a comparison. A file that cannot be opened reads as an
// empty string, which is why the tests ask fs::exists when absence matters.
std::string settings_text(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_settings_file(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Members are built in declaration order and later paths are joined from earlier ones: data, then
// home, then claude, then settings and backup. Moving one above its source would read a path that
// is not built yet. A new fixture per test means a new home per test.
class ClaudeSettingsStep : public testing::Test {
protected:
    test::TempAppData data;
    fs::path home = data.home();
    fs::path toolchain = home / kToolchainHomeName / "bin";
    fs::path claude = home / ".claude";
    fs::path settings = claude / "settings.json";
    fs::path backup = claude / "settings.json.backup";
    // No test creates this folder; it is only handed to the step and looked for as text in the
    // PATH it writes.
    fs::path node = "/opt/tavro/node/bin";

    void SetUp() override {
        fs::create_directories(toolchain);
        fs::create_directories(claude);
    }
    // The expected order puts the node folder first when there is one, then the toolchain's bin,
    // then the system folders. With node it begins "/opt/tavro/node/bin:" and without it the
    // toolchain comes first.
    std::string path_value(bool with_node) const {
        return (with_node ? node.string() + ":" : std::string()) + toolchain.string() + ":/usr/local/bin:/usr/bin:/bin";
    }
    // Runs the step and answers its one log line.
    std::string run(std::optional<fs::path> node_bin) {
        test::LogCapture logs;
        configure_claude_code_environment(home, node_bin);
        auto lines = logs.lines_containing("[Claude Setup]");
        // An EXPECT, because gtest's ASSERT macros return without a value and do not compile in a
        // function returning a string. The test goes on after a mismatch, so the next line must
        // guard front() against an empty list.
        EXPECT_EQ(lines.size(), 1U);
        return lines.empty() ? std::string() : lines.front();
    }
};

TEST_F(ClaudeSettingsStep, NothingWithoutToolchainOrClaude) {
    fs::remove_all(home / kToolchainHomeName);
    write_settings_file(settings, "{}");
    EXPECT_NE(run(node).find("not installed, skipping"), std::string::npos);
    EXPECT_EQ(settings_text(settings), "{}");
    EXPECT_FALSE(fs::exists(backup));

    fs::create_directories(toolchain);
    fs::remove_all(claude);
    EXPECT_EQ(run(node), "INFO [Claude Setup] Claude Code not installed, skipping");
    EXPECT_FALSE(fs::exists(claude));  // never created

    // The call bypasses run(), which always passes the fixture's home; here the home itself is
    // absent.
    test::LogCapture logs;
    configure_claude_code_environment(std::nullopt, node);
    EXPECT_EQ(logs.lines_containing("[Claude Setup]"),
              std::vector<std::string>{"INFO [Claude Setup] Could not determine home directory"});
}

TEST_F(ClaudeSettingsStep, CreatesTheFileWithAndWithoutNode) {
    // The settings file is removed in each pass so that both go through creation, where there is
    // nothing to back up.
    for (bool const with_node : {true, false}) {
        SCOPED_TRACE(with_node);
        fs::remove(settings);
        EXPECT_NE(run(with_node ? std::optional<fs::path>(node) : std::nullopt).find("Created Claude Code settings"),
                  std::string::npos);
        EXPECT_EQ(settings_text(settings), "{\n  \"env\": {\n    \"PATH\": \"" + path_value(with_node) + "\"\n  }\n}");
        EXPECT_FALSE(fs::exists(backup));
    }
    // The next start finds the toolchain folder and writes nothing.
    EXPECT_EQ(run(node), "INFO [Claude Setup] Toolchain folder already in Claude Code PATH");
}

TEST_F(ClaudeSettingsStep, AddsEnvSortedKeepingModeAndBackup) {
    // The keys are out of order on purpose, theme before model and b before a. The rewritten file
    // has env, model, theme and a before b, indented by two spaces and without the final newline,
    // while the backup keeps these exact bytes.
    std::string const original = "{\"theme\": \"dark\",\n \"model\": {\"b\": 1, \"a\": [true, null]}}\n";
    write_settings_file(settings, original);
    ASSERT_EQ(::chmod(settings.c_str(), 0640), 0);
    EXPECT_NE(run(node).find("Updated Claude Code settings"), std::string::npos);
    EXPECT_EQ(settings_text(settings),
              "{\n  \"env\": {\n    \"PATH\": \"" + path_value(true) +
                  "\"\n  },\n  \"model\": {\n    \"a\": [\n      true,\n      null\n    ],\n    "
                  "\"b\": 1\n  },\n  \"theme\": \"dark\"\n}");
    EXPECT_EQ(settings_text(backup), original);
    struct stat info{};
    ASSERT_EQ(::stat(settings.c_str(), &info), 0);
    // The mask drops the file-type bits that st_mode also carries, leaving the permission bits to
    // compare.
    EXPECT_EQ(info.st_mode & 07777U, 0640U);
    // No temporary file left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] auto const& entry : fs::directory_iterator(claude))
        ++entries;
    EXPECT_EQ(entries, 2U);
}

TEST_F(ClaudeSettingsStep, ForeignEnvOrBadJsonOnlyBacksUp) {
    struct Case {
        char const* text;
        char const* line;
    };
    // In the first three rows the mere presence of env stops the step, whether it holds a foreign
    // PATH, null or a number. "[1, 2]" parses as JSON but is no object, and is answered like
    // broken text.
    Case const cases[] = {
        {R"({"env": {"PATH": "/elsewhere"}})",
         "INFO [Claude Setup] Settings already has env section, manual config needed"},
        {R"({"env": null})", "INFO [Claude Setup] Settings already has env section, manual config needed"},
        {R"({"env": {"PATH": 5}})", "INFO [Claude Setup] Settings already has env section, manual config needed"},
        {"[1, 2]", "INFO [Claude Setup] Settings file is not valid JSON, manual config needed"},
        {"{not json", "INFO [Claude Setup] Settings file is not valid JSON, manual config needed"},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.text);
        // Without this the copy from the row before could hide a run that made no backup.
        fs::remove(backup);
        write_settings_file(settings, row.text);
        EXPECT_EQ(run(node), row.line);
        EXPECT_EQ(settings_text(settings), row.text);
        EXPECT_EQ(settings_text(backup), row.text);
    }
}

TEST_F(ClaudeSettingsStep, ToolchainAlreadyOnPathWritesNothing) {
    // The toolchain is the second entry here, so a check of the first entry alone would miss it.
    std::string const text = R"({"env": {"PATH": "/other:)" + toolchain.string() + R"("}})";
    write_settings_file(settings, text);
    EXPECT_EQ(run(node), "INFO [Claude Setup] Toolchain folder already in Claude Code PATH");
    EXPECT_EQ(settings_text(settings), text);
    EXPECT_FALSE(fs::exists(backup));
    // A longer folder that only begins with the toolchain's is not it.
    write_settings_file(settings, R"({"env": {"PATH": ")" + toolchain.string() + R"(2"}})");
    EXPECT_EQ(run(node), "INFO [Claude Setup] Settings already has env section, manual config needed");
}

}  // namespace
}  // namespace tavro::memory
