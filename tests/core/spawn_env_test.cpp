/*
 * Covers how the environment of a child process is prepared: tool folders are merged into a PATH
 * text, leftover variables are removed, and one embedded PATH is stored for the process. The first
 * two are checked on plain values, and the removal also through a real shell. The stored PATH is
 * global, so its fixture resets it before and after each test.
 */
#include "core/spawn_env.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/process.hpp"
#include "support/temp_app_data.hpp"

namespace tavro {
namespace {

struct ExtendCase {
    char const* label;
    std::string_view value;
    // std::nullopt and "" both mean that there is no home, and then no home folders are added.
    std::optional<std::string_view> home;
    std::string_view expected;
};

class ExtendPathTest : public testing::TestWithParam<ExtendCase> {};

TEST_P(ExtendPathTest, AddsTheToolFoldersOnce) {
    auto const& row = GetParam();
    EXPECT_EQ(extend_path_with_common_bins_for_home(row.value, ":", row.home), row.expected);
}

// In the first row the cli-tools folder goes in front, the empty piece between the colons
// disappears and the repeated /opt/x stays. Of the common folders, /usr/bin is already present and
// is not added again; the rest follow at the end. In the second row cli-tools was already in the
// list, so it moves to the front instead of appearing twice.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtendPathTest,
    testing::Values(
        ExtendCase{"EmptyPieceDroppedRepeatKept", "/opt/x::/usr/bin:/opt/x", "/home/u",
                   "/home/u/.tavro/cli-tools/bin:/opt/x:/usr/bin:/opt/x:/home/u/.claude/bin:/home/u/.local/bin:"
                   "/usr/local/bin:/bin:/usr/sbin:/sbin"},
        ExtendCase{"CliToolsMovesToTheFront", "/home/u/.local/bin:/a:/home/u/.tavro/cli-tools/bin:/b", "/home/u",
                   "/home/u/.tavro/cli-tools/bin:/home/u/.local/bin:/a:/b:/home/u/.claude/bin:/usr/local/bin:"
                   "/usr/bin:/bin:/usr/sbin:/sbin"},
        ExtendCase{"NoHomeNoPath", "", std::nullopt, "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
        ExtendCase{"EmptyHomeIsUnset", "/a", "", "/a:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
        ExtendCase{
            "TrailingSlashOfHomeKept", "/sbin", "/h/",
            "/h//.tavro/cli-tools/bin:/sbin:/h//.claude/bin:/h//.local/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin"}),
    [](auto const& info) { return std::string(info.param.label); });

// The expected text is built from the temporary home, so the test does not depend on the account
// that runs it.
TEST(ExtendPath, ReadsHomeFromTheEnvironment) {
    test::TempAppData data;
    std::string const home = data.home().string();
    EXPECT_EQ(extend_path_with_common_bins("/x", ":"), home + "/.tavro/cli-tools/bin:/x:" + home +
                                                           "/.claude/bin:" + home +
                                                           "/.local/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
}

TEST(SanitizeSpawnEnv, RemovesEveryLeftoverByExactNameOnly) {
    Environment environment;
    environment.set("KEEP_ME", "1");
    for (auto const name : kHostLeftoverVariables)
        environment.set(name, "x");
    // Shares only its beginning with removed names such as VSCODE_PID; it must survive, which
    // rules out matching by prefix.
    environment.set("VSCODE_SOMETHING_ELSE", "2");
    sanitize_spawn_env(environment);
    for (auto const name : kHostLeftoverVariables)
        EXPECT_FALSE(environment.contains(name)) << name;
    EXPECT_EQ(environment.get("KEEP_ME"), "1");
    EXPECT_EQ(environment.get("VSCODE_SOMETHING_ELSE"), "2");
    EXPECT_EQ(environment.size(), 2u);
}

// What a real child sees: the leftovers of the builder's environment are gone, a value set on the
// builder afterwards arrives.
TEST(SanitizeSpawnEnv, ChildSeesOnlyWhatIsSetAfterwards) {
    SpawnOptions options;
    options.program = "/bin/sh";
    // The form ${NAME-unset} prints "unset" only when the variable is missing, so a variable left
    // behind with an empty value would be told apart from a removed one.
    options.args = {"-c", "printf '%s|%s|%s' \"${VSCODE_PID-unset}\" \"${NODE_PATH-unset}\" \"${VSCODE_OTHER-unset}\""};
    options.environment.set("VSCODE_PID", "41");
    options.environment.set("NODE_PATH", "/old");
    options.environment.set("VSCODE_OTHER", "kept");
    // The order matters: NODE_PATH is itself among the removed names, so a value set before the
    // clean-up would be lost, as "/old" is. The call returns the same options, which is why the
    // chained set reaches the child.
    sanitize_spawn_env(options).environment.set("NODE_PATH", "/new");
    auto output = run_and_capture(std::move(options));
    ASSERT_TRUE(output.has_value()) << output.error().message;
    EXPECT_EQ(output->stdout_text, "unset|/new|kept");
}

class EmbeddedPathTest : public testing::Test {
protected:
    void SetUp() override { reset_embedded_path_for_testing(); }
    void TearDown() override { reset_embedded_path_for_testing(); }
};

TEST_F(EmbeddedPathTest, FirstWriterWins) {
    EXPECT_EQ(embedded_path(), "");
    EXPECT_TRUE(store_embedded_path("/rt/node/bin:/usr/bin"));
    EXPECT_FALSE(store_embedded_path("/other"));
    EXPECT_EQ(embedded_path(), "/rt/node/bin:/usr/bin");
}

// Reading gives "" both before any store and after storing an empty text; only the refused second
// store shows that the place is taken.
TEST_F(EmbeddedPathTest, AStoredEmptyTextStaysStored) {
    EXPECT_TRUE(store_embedded_path(""));
    EXPECT_FALSE(store_embedded_path("/later"));
    EXPECT_EQ(embedded_path(), "");
}

}  // namespace
}  // namespace tavro
