// The agent runtime's readers of what the coding CLIs write, over generated and mangled input:
// node fuzz targets under tests/fuzz/ run over a fixed seed, so a failure repeats.
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/runtime_fixture.hpp"
#include "core/process.hpp"
#include "core/source_checkout.hpp"
#include "support/must.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::agents {
namespace {

using testing::HasSubstr;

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

}  // namespace
}  // namespace tavro::agents
