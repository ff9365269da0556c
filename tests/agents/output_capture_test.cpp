/*
 * Feeds raw bytes to LineFramer, single lines to the redaction functions, and the output of real
 * /bin/sh children through pipe_child_output, which frames, redacts and logs it. The child tests
 * judge the result by captured log lines and by the anomalies read from the returned health
 * object. Readers run on the fixture's runtime, so a test waits for a log line or a counter before
 * it compares anything. Redaction takes environment values from a process-wide snapshot, so a test
 * that changes the environment has to reset the snapshot after the change and again after undoing
 * it.
 */
#include "agents/output_capture.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/must.hpp"

namespace tavro::agents {
namespace {

using test::must;
using Lines = std::vector<std::string>;

// Uses a fresh framer and a single feed, so no state carries over between calls. A tail without a
// line feed stays in the framer and is missing from the result.
Lines framed(std::string const& bytes) {
    LineFramer framer;
    Lines lines;
    framer.feed(bytes, lines);
    return lines;
}

// Follows the 65,536 bytes that are kept, so a cut line is longer than the bound by this marker.
std::string const kCut = " \u2026[truncated at 65536 bytes, resynchronising]";

TEST(LineFramer, CutsAtLineFeedsAndDropsOneCarriageReturn) {
    EXPECT_EQ(framed("a\r\nb\n"), (Lines{"a", "b"}));
    // Just the carriage return next to the line feed belongs to the line break; the one before it
    // is content.
    EXPECT_EQ(framed("x\r\r\n"), (Lines{"x\r"}));
    EXPECT_EQ(framed("\n"), (Lines{""}));
    EXPECT_EQ(framed("held"), Lines{});
    // The byte 0xFF is never valid UTF-8, so it comes out as U+FFFD, which is the three bytes EF
    // BF BD.
    EXPECT_EQ(framed("bad \xff\n"), (Lines{"bad \xEF\xBF\xBD"}));
}

TEST(LineFramer, LineBoundEdges) {
    // One byte below the bound passes unchanged, with no marker.
    std::string const under(65'535, 'a');
    EXPECT_EQ(framed(under + "\n"), (Lines{under}));
    std::string const exact(65'536, 'b');
    // At exactly 65,536 bytes the line is cut before its line feed is seen. The line feed then
    // ends a discard of 0 bytes, and that end is still reported.
    EXPECT_EQ(framed(exact + "\n"), (Lines{exact + kCut, "\u2026[dropped 0 bytes before the next line break]"}));
}

// 200,000 bytes and a line break, read 16,384 bytes at a time.
TEST(LineFramer, OversizedLineMarkersFallOnTheReadsThatCrossThem) {
    std::string stream(200'000, 'z');
    stream += '\n';
    LineFramer framer;
    std::vector<std::pair<int, std::string>> seen;
    int read = 0;
    for (std::size_t at = 0; at < stream.size(); at += kOutputReadChunk) {
        ++read;
        Lines lines;
        // The 200,001 bytes take 13 reads: twelve full ones make 196,608 bytes, and substr
        // shortens the last to 3,393, line feed included.
        framer.feed(std::string_view(stream).substr(at, kOutputReadChunk), lines);
        for (auto& line : lines)
            seen.emplace_back(read, std::move(line));
    }
    ASSERT_EQ(seen.size(), 4u);
    // Four reads of 16,384 bytes make 65,536, so the bound is met at the end of read 4 and the cut
    // line comes out there, long before the line feed.
    EXPECT_EQ(seen[0], std::make_pair(4, std::string(65'536, 'z') + kCut));
    // After read 8, 131,072 bytes have come in; less the 65,536 kept, 65,536 are dropped. Read 12
    // brings the dropped count to 131,072.
    EXPECT_EQ(seen[1],
              std::make_pair(8, std::string("\u2026[still discarding an oversized line: 65536 bytes dropped]")));
    EXPECT_EQ(seen[2],
              std::make_pair(12, std::string("\u2026[still discarding an oversized line: 131072 bytes dropped]")));
    // The total counts what was dropped since the cut, without the line feed: 200,000 - 65,536 =
    // 134,464.
    EXPECT_EQ(seen[3], std::make_pair(13, std::string("\u2026[dropped 134464 bytes before the next line break]")));
}

TEST(LineFramer, MarkerOnlyPastSixtyFourKibibytesDropped) {
    LineFramer framer;
    Lines lines;
    // Fills the bound exactly, so the cut line is already out and what follows counts as dropped.
    framer.absorb(std::string(65'536, 'c'), lines);
    ASSERT_EQ(lines.size(), 1u);
    // With 65,535 bytes dropped there is no marker yet; the single byte absorbed next makes it
    // 65,536 and brings one.
    framer.absorb(std::string(65'535, 'c'), lines);
    EXPECT_EQ(lines.size(), 1u);
    framer.absorb("c", lines);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "\u2026[still discarding an oversized line: 65536 bytes dropped]");
}

// The name needs the TAVRO_ prefix as well as one of the endings, and letter case does not matter.
// The bare prefix has no ending and is refused.
TEST(Redaction, SecretNamesEndWithKeyTokenOrSecret) {
    EXPECT_TRUE(is_tavro_secret_env_name("TAVRO_API_KEY"));
    EXPECT_TRUE(is_tavro_secret_env_name("tavro_session_token"));
    EXPECT_TRUE(is_tavro_secret_env_name("TAVRO_CLIENT_SECRET"));
    EXPECT_FALSE(is_tavro_secret_env_name("TAVRO_"));
    EXPECT_FALSE(is_tavro_secret_env_name("TAVRO_HOST"));
    EXPECT_FALSE(is_tavro_secret_env_name("OTHER_API_KEY"));
}

TEST(Redaction, VendorKeysNeedAnInnerUnderscore) {
    struct Row {
        char const* line;
        char const* expected;
    };
    // A key is lower-case "tavro_", at least one character, an underscore and at least one more.
    // It may start inside a word and contain hyphens, and it ends at a character such as the dot.
    // "tavro__ab" has nothing between its underscores and "tavro_ab_" nothing after the last, so
    // both stay; in "tavro_a__" the final underscore is itself the character after the inner one.
    for (auto const& row : {Row{"key tavro_a_b end", "key [REDACTED] end"}, Row{"xtavro_ab-1_cd-ef.", "x[REDACTED]."},
                            Row{"tavro_ab", "tavro_ab"}, Row{"tavro__ab tavro_ab_", "tavro__ab tavro_ab_"},
                            Row{"tavro_a__", "[REDACTED]"}, Row{"TAVRO_a_b", "TAVRO_a_b"}}) {
        EXPECT_EQ(redact_provider_child_output(row.line, ""), row.expected) << row.line;
    }
}

TEST(Redaction, TokenAndSecretEnvironmentValuesGo) {
    ::setenv("TAVRO_OUTPUT_TEST_KEY", "s3cr3t-value", 1);
    // The new variable counts once the snapshot is taken again.
    reset_secret_snapshot_for_testing();
    EXPECT_EQ(redact_provider_child_output("a s3cr3t-value b tok123 c", "tok123"), "a [REDACTED] b [REDACTED] c");
    ::unsetenv("TAVRO_OUTPUT_TEST_KEY");
    // Without this second reset the removed value would still be redacted here and in later tests
    // of the same process.
    reset_secret_snapshot_for_testing();
    EXPECT_EQ(redact_provider_child_output("s3cr3t-value", ""), "s3cr3t-value");
}

// Values are found as plain text wherever they are among many, and replaced one after another.
TEST(Redaction, EveryValueOfManyGoesAsPlainText) {
    // Remembers what was set, so that the loop at the end can remove all of it from the
    // environment.
    std::vector<std::string> names;
    auto const set = [&](std::string const& name, char const* value) {
        ::setenv(name.c_str(), value, 1);
        names.push_back(name);
    };
    // Gives the values filler-value-1000 to filler-value-1059; the three set below make 63.
    for (int i = 0; i < 60; ++i) {
        std::string const value = "filler-value-" + std::to_string(1000 + i);
        set("TAVRO_MANY_" + std::to_string(i) + "_TOKEN", value.c_str());
    }
    set("TAVRO_MANY_DOTS_SECRET", "a.b*c");
    set("TAVRO_MANY_AFTER_KEY", "[REDACTED]-tail");
    set("TAVRO_MANY_LAST_KEY", "zz-last-value");
    reset_secret_snapshot_for_testing();
    struct Row {
        char const* line;
        char const* expected;
    };
    // "a.b*c" would match "axbc" if it were read as a pattern, so that row shows that the dot and
    // the star are literal. In the last row "filler-value-1030-tail" first becomes
    // "[REDACTED]-tail", which is itself one of the values set above and is replaced in turn.
    for (auto const& row : {
             Row{"nothing secret in this line", "nothing secret in this line"},
             Row{"x filler-value-1000 y filler-value-1059 z", "x [REDACTED] y [REDACTED] z"},
             Row{"ends with zz-last-value", "ends with [REDACTED]"},
             Row{"axbc stays, a.b*c goes", "axbc stays, [REDACTED] goes"},
             // The first replacement makes the text a later value matches.
             Row{"filler-value-1030-tail", "[REDACTED]"},
         }) {
        EXPECT_EQ(redact_provider_child_output(row.line, "tok"), row.expected) << row.line;
    }
    // EXPECT_EQ does not leave the test on a mismatch, so this clean-up runs even after a failed
    // row.
    for (auto const& name : names)
        ::unsetenv(name.c_str());
    reset_secret_snapshot_for_testing();
}

// Waits for a reader on another thread; the deadline only guards a hung test.
template <class Condition>
bool eventually(Condition condition) {
    // The steady clock is not moved by changes to the system time, so the wait cannot be cut short
    // or stretched by them.
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Both output streams must be pipes, because the capture reads them from the child. The script
// runs with the test's own environment, and a failed spawn ends in must.
std::unique_ptr<Process> spawn_shell(std::string script) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", std::move(script)};
    options.environment = Environment::current();
    options.standard_output = Stdio::pipe();
    options.standard_error = Stdio::pipe();
    return must(Process::spawn(std::move(options)));
}

// Gives each test a runtime of its own, whose executor runs the pipe readers; it has to live until
// the test body is done with them.
class OutputCaptureTest : public testing::Test {
protected:
    void SetUp() override { m_runtime = must(Runtime::start(RuntimeOptions{1, 1})); }
    void TearDown() override { m_runtime->stop(); }

    std::unique_ptr<Runtime> m_runtime;
};

TEST_F(OutputCaptureTest, EveryLineIsLoggedRedactedAndTheEndIsCounted) {
    test::LogCapture logs;
    // The last printf writes no line feed. Its "tail" is logged when the stream ends and counts as
    // the third line of stdout.
    auto child = spawn_shell("printf 'token=tok-9 here\\nkey tavro_a_b\\n'; printf 'warn\\n' >&2; printf 'tail'");
    auto health = pipe_child_output(m_runtime->executor(), *child, "tok-9");
    // The end message follows the last line of its stream, so once it is there the list of lines
    // can be compared as a whole.
    ASSERT_TRUE(logs.wait_for("[ProviderRuntime stdout] Output capture ended (EOF) after 3 lines"));
    ASSERT_TRUE(logs.wait_for("[ProviderRuntime stderr] Output capture ended (EOF) after 1 lines"));
    // The end is logged as ERROR because this test never sets close_expected, even though the
    // child exits normally.
    EXPECT_EQ(logs.lines_containing("[ProviderRuntime stdout]"),
              (Lines{"INFO [ProviderRuntime stdout] token=[REDACTED] here",
                     "INFO [ProviderRuntime stdout] key [REDACTED]", "INFO [ProviderRuntime stdout] tail",
                     "ERROR [ProviderRuntime stdout] Output capture ended (EOF) after 3 lines"}));
    EXPECT_EQ(logs.lines_containing("[ProviderRuntime stderr] warn"), (Lines{"WARN [ProviderRuntime stderr] warn"}));
    EXPECT_TRUE(must(child->wait()).success());
}

TEST_F(OutputCaptureTest, AStreamClosedWhileTheChildRunsIsReportedOnce) {
    test::LogCapture logs;
    // The shell closes its own stdout and then becomes the sleep, so the same pid lives on with
    // stderr still open and stdout at its end.
    auto child = spawn_shell("printf 'one\\n'; exec >&-; exec sleep 30");
    auto health = pipe_child_output(m_runtime->executor(), *child, "tok-closed");
    ASSERT_TRUE(logs.wait_for("[ProviderRuntime stdout] Output capture ended (EOF) after 1 lines"));
    EXPECT_EQ(collect_output_channel_anomalies(*health),
              (Lines{"stdout capture ended (EOF) while the runtime child is still alive; diagnostics from this channel "
                     "are being lost"}));
    // The first call has already reported the closed stream, so a caller that polls does not
    // repeat it.
    EXPECT_EQ(collect_output_channel_anomalies(*health), Lines{});
    // Has to be set before the kill: the end of stderr that follows is then logged as INFO and not
    // as ERROR.
    health->close_expected = true;
    must(child->kill());
    ASSERT_TRUE(logs.wait_for("INFO [ProviderRuntime stderr] Output capture ended (EOF) after 0 lines"));
}

TEST_F(OutputCaptureTest, AHeldPartialLineIsAnAnomalyAfterSixtySeconds) {
    // The capture measures time with this clock, which moves when the test advances it, so a
    // minute passes without waiting.
    ManualClock clock;
    auto child = spawn_shell("printf 'partial'; exec sleep 30");
    auto health = pipe_child_output(m_runtime->executor(), *child, "tok-held", clock);
    // The 7 bytes of "partial" must be held before the clock moves, or their waiting time would
    // begin too late.
    ASSERT_TRUE(eventually([&] { return health->stdout_health.pending_bytes.load() == 7; }));
    // One millisecond short of the limit reports nothing; 1,001 more make 61,000 ms, which the
    // message gives as 61s.
    clock.advance_ms(59'999);
    EXPECT_EQ(collect_output_channel_anomalies(*health), Lines{});
    clock.advance_ms(1'001);
    EXPECT_EQ(collect_output_channel_anomalies(*health),
              (Lines{"stdout has held 7 bytes of an unterminated line for 61s"}));
    EXPECT_EQ(collect_output_channel_anomalies(*health), Lines{});
    health->close_expected = true;
    test::LogCapture logs;
    must(child->kill());
    // The end of the stream releases the held text as a line, so the count is 1 although no line
    // feed ever came.
    ASSERT_TRUE(logs.wait_for("INFO [ProviderRuntime stdout] Output capture ended (EOF) after 1 lines"));
    EXPECT_EQ(logs.lines_containing("partial"), (Lines{"INFO [ProviderRuntime stdout] partial"}));
}

}  // namespace
}  // namespace tavro::agents
