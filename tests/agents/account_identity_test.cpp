// Agent account sign-ins read by the real runtime from the files the pinned CLIs write, in a
// private home: signed in, signed out by the CLI, damaged, a FIFO, a link out of the account, an
// agent without accounts. The driver checks each answer and the CLIs' own view of the same files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include "agents/runtime_fixture.hpp"
#include "core/process.hpp"
#include "core/source_checkout.hpp"
#include "sandbox/sandbox_test_support.hpp"
#include "support/must.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::agents {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::HasSubstr;

fs::path identity_tests_dir() { return tavro::source_checkout_dir() / "tests" / "agents"; }
fs::path identity_cli_bin() { return identity_tests_dir() / "cli-tools/node_modules/.bin"; }

TEST(AgentAccountIdentity, ReadsEachCliSignInAndNothingElse) {
    for (auto const* program : {"claude", "codex", "gemini"}) {
        ASSERT_TRUE(fs::exists(identity_cli_bin() / program)) << "run scripts/bootstrap: the pinned CLIs are missing";
    }
    test::TempAppData data;
    fs::create_directories(data.home());
    auto const job_file = data.root() / "identity.json";
    std::ofstream(job_file)
        << json{{"env", {{"HOME", data.home().string()}, {"PATH", identity_cli_bin().string() + ":/usr/bin:/bin"}}}}
               .dump();
    SpawnOptions options;
    options.program = test_support::test_node_binary().string();
    options.args = {(identity_tests_dir() / "account-identity-driver.mjs").string(), job_file.string()};
    options.environment = test::sandbox_child_environment();
    auto const output = test::must(run_and_capture(std::move(options)));
    ASSERT_EQ(output.status.code(), 0) << output.stderr_text;
    auto const result = json::parse(output.stdout_text.substr(0, output.stdout_text.find('\n')), nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << output.stdout_text;
    ASSERT_FALSE(result.contains("failure")) << result.dump(1);
    ASSERT_FALSE(result.contains("timedOut")) << result.dump(1);
    EXPECT_EQ(result["failures"], json::array()) << result.dump(1);
    EXPECT_EQ(result["cases"].size(), 30U) << result["cases"].dump(1);
}

// An account's folder made and deleted only inside the accounts tree, signed out the way each
// pinned CLI's own sign-out does it without running the CLI (the CLI's status agreeing, the
// account's hooks never run, a link refused), and its sign-in opened in a terminal (a stand-in
// that records what it was asked to run: the sign-in itself needs the agents' services).
TEST(AgentAccountHomes, MakesSignsOutOpensSignInAndRemoves) {
    for (auto const* program : {"claude", "codex", "gemini"}) {
        ASSERT_TRUE(fs::exists(identity_cli_bin() / program)) << "run scripts/bootstrap: the pinned CLIs are missing";
    }
    test::TempAppData data;
    fs::create_directories(data.home());
    auto const job_file = data.root() / "homes.json";
    auto const path = (data.root() / "terminal-bin").string() + ":" + identity_cli_bin().string() + ":/usr/bin:/bin";
    std::ofstream(job_file) << json{{"env", {{"HOME", data.home().string()}, {"PATH", path}}}}.dump();
    SpawnOptions options;
    options.program = test_support::test_node_binary().string();
    options.args = {(identity_tests_dir() / "account-homes-driver.mjs").string(), job_file.string()};
    options.environment = test::sandbox_child_environment();
    auto const output = test::must(run_and_capture(std::move(options)));
    ASSERT_EQ(output.status.code(), 0) << output.stderr_text;
    auto const result = json::parse(output.stdout_text.substr(0, output.stdout_text.find('\n')), nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << output.stdout_text;
    ASSERT_FALSE(result.contains("failure")) << result.dump(1);
    ASSERT_FALSE(result.contains("timedOut")) << result.dump(1);
    EXPECT_EQ(result["failures"], json::array()) << result.dump(1);
    EXPECT_EQ(result["cases"].size(), 66U) << result["cases"].dump(1);
}

// The sign-in reader over generated and mangled files of each CLI: an answer of the four fields
// only, clean and without a token, or the reader's own plain refusal.
TEST(AgentAccountIdentity, SignInReaderFuzz) {
    test::TempAppData data;
    SpawnOptions options;
    options.program = test_support::test_node_binary().string();
    options.args = {(tavro::source_checkout_dir() / "tests/fuzz/account_identity_fuzz.mjs").string(),
                    data.root().string(), "4000"};
    options.environment = Environment::current();
    auto const output = test::must(run_and_capture(std::move(options)));
    EXPECT_EQ(output.status.code(), 0) << output.stdout_text << output.stderr_text;
    EXPECT_THAT(output.stdout_text, HasSubstr("4000 inputs"));
}

// Account ids of path pieces and Gemini CLI's sign-in files mangled: folders only under the
// accounts root, a sign-out that leaves the files as the CLI's own does, else a plain refusal.
TEST(AgentAccountHomes, FoldersAndSignOutFuzz) {
    test::TempAppData data;
    SpawnOptions options;
    options.program = test_support::test_node_binary().string();
    options.args = {(tavro::source_checkout_dir() / "tests/fuzz/account_homes_fuzz.mjs").string(), data.root().string(),
                    "2000"};
    options.environment = Environment::current();
    auto const output = test::must(run_and_capture(std::move(options)));
    EXPECT_EQ(output.status.code(), 0) << output.stdout_text << output.stderr_text;
    EXPECT_THAT(output.stdout_text, HasSubstr("2000 inputs"));
}

}  // namespace
}  // namespace tavro::agents
