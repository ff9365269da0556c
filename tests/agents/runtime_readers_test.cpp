// The agent runtime's readers of what the coding CLIs write: the spend of a turn over a few
// outputs, and node fuzz targets under tests/fuzz/ over a fixed seed (so a failure repeats).
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/runtime_fixture.hpp"
#include "core/process.hpp"
#include "core/source_checkout.hpp"
#include "support/must.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::agents {
namespace {

using json = nlohmann::json;
using testing::HasSubstr;

// A count that is not a whole number of at least 0 is left out, never added as given (a text
// count once turned Claude's input into a text), and a cost is only a finite amount of at least 0.
TEST(TurnSpend, TakesOnlyWholeCountsAndFiniteCosts) {
    SpawnOptions options;
    options.program = test_support::test_node_binary().string();
    options.args = {(test_support::repo_root() / "tests/agents/turn-spend-driver.mjs").string(),
                    test_support::real_runtime_script().parent_path().string()};
    options.environment = Environment::current();
    auto const output = test::must(run_and_capture(std::move(options)));
    ASSERT_EQ(output.status.code(), 0) << output.stderr_text;
    auto found = json::parse(output.stdout_text.substr(0, output.stdout_text.find('\n')), nullptr, false);
    ASSERT_FALSE(found.is_discarded()) << output.stdout_text;
    EXPECT_EQ(found["claudeStringCount"],
              json::parse(R"({"usage":{"input_tokens":10,"output_tokens":3},"cost_usd":0.25})"));
    EXPECT_EQ(found["claudeOdd"], json::parse(R"({"usage":{"input_tokens":4}})"));
    EXPECT_EQ(found["claudeNoUsage"], json::parse(R"({"usage":{"input_tokens":0}})"));
    EXPECT_EQ(found["geminiNegative"], nullptr);
    EXPECT_EQ(found["geminiSound"], json::parse(R"({"usage":{"input_tokens":4,"output_tokens":2}})"));
    // The thread's total inside the turn with a fraction is skipped; a text total changes nothing.
    EXPECT_EQ(found["codex"], json::parse(R"([{"usage":{"input_tokens":60,"output_tokens":15}},
                                              {"usage":{"input_tokens":0,"output_tokens":0}}])"));
}

void run_node_fuzz_target(std::string const& script, std::string const& runs) {
    test::TempAppData data;
    SpawnOptions options;
    options.program = test_support::test_node_binary().string();
    options.args = {(tavro::source_checkout_dir() / "tests/fuzz" / script).string(), data.root().string(), runs};
    options.environment = Environment::current();
    auto const output = test::must(run_and_capture(std::move(options)));
    EXPECT_EQ(output.status.code(), 0) << output.stdout_text << output.stderr_text;
    EXPECT_THAT(output.stdout_text, HasSubstr(runs + " inputs, no failure"));
}

// Session files: the chain walk, the caps, cuts, and the transcript and fork written from them.
TEST(RuntimeReadersFuzz, ClaudeSessionFileReader) { run_node_fuzz_target("claude_transcripts_fuzz.mjs", "3000"); }

// The spend each adapter reads from its CLI's output for a turn's "prompt-complete".
TEST(RuntimeReadersFuzz, TurnSpendReaders) { run_node_fuzz_target("turn_spend_fuzz.mjs", "20000"); }

// Grok's question and plan-exit requests as the cards read them, and the outcomes sent back.
TEST(RuntimeReadersFuzz, GrokRequestReaders) { run_node_fuzz_target("grok_requests_fuzz.mjs", "5000"); }

}  // namespace
}  // namespace tavro::agents
