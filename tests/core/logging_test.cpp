/*
 * Checks logging by its visible results: lines in the log file, records handed to an attached page
 * and the text of redacted URLs. The fixture gives each test a temporary home; a test configures
 * logging to write there, logs through named loggers, then flushes and reads the file back.
 * Configuration has to come before the first record, or that record goes wherever logging pointed
 * before. The URL tests are plain string comparisons and need no fixture.
 */
#include "core/logging.hpp"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_app_data.hpp"

namespace {

namespace fs = std::filesystem;
namespace log = tavro::log;
using tavro::test::TempAppData;

// Binary mode leaves the bytes as they are, so the length can be held against a size limit. A file
// that cannot be opened reads as empty text.
std::string read_text(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// getline drops the newline and adds no empty entry after a final one: "a\n" gives one line, and
// empty text gives none.
std::vector<std::string> lines_of(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Logging is process wide: each test points it at its own file and puts the default back.
class LoggingTest : public testing::Test {
protected:
    // A failed ASSERT in SetUp makes gtest skip the test body, so no test logs into a folder that
    // does not exist.
    void SetUp() override { ASSERT_TRUE(home.paths().ensure_log_dir()); }
    void TearDown() override {
        // Detached first, because a page callback may refer to locals of a test body that has
        // already returned.
        log::attach_page({});
        EXPECT_TRUE(log::configure(log::Options{}));
    }
    // Starts from the application's own options, so the tests see its real module levels and size
    // limit; just the copy to stdout is turned off.
    log::Options quiet_options() const {
        auto options = log::default_options(home.paths().log_file());
        options.to_stdout = false;
        return options;
    }
    // Flushes before reading, as records still held in a buffer would otherwise be missing from
    // the text.
    std::string file_text() const {
        log::flush();
        return read_text(home.paths().log_file());
    }

    TempAppData home;
};

TEST_F(LoggingTest, WritesOneLineWithUtcTimeModuleLevelAndMessage) {
    // A zone far from UTC, so a local time stamp would show.
    char const* old_tz = std::getenv("TZ");
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    std::string const saved_tz = old_tz ? old_tz : "";
    ::setenv("TZ", "XYZ-5:30", 1);
    ::tzset();
    ASSERT_TRUE(log::configure(quiet_options()));
    log::get("layout").info("[Layout] answered {} in {} ms", "ping", 42);
    std::time_t const now = std::time(nullptr);
    if (old_tz) {
        ::setenv("TZ", saved_tz.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();

    auto lines = lines_of(file_text());
    ASSERT_EQ(lines.size(), 1u);
    std::smatch match;
    // Six groups capture the date and time down to the second. The milliseconds must be there but
    // are not captured, as the comparison below works in whole seconds.
    std::regex const layout(
        R"(^\[(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d{3}Z\]\[layout\]\[INFO\] \[Layout\] answered ping in 42 ms$)");
    // Must stop the test on a mismatch: the groups would be empty and std::stoi throws on empty
    // text.
    ASSERT_TRUE(std::regex_match(lines[0], match, layout)) << lines[0];
    // struct tm counts years from 1900 and months from zero, so 2024-01 is stored as 124 and 0.
    std::tm stamp{};
    stamp.tm_year = std::stoi(match[1]) - 1900;
    stamp.tm_mon = std::stoi(match[2]) - 1;
    stamp.tm_mday = std::stoi(match[3]);
    stamp.tm_hour = std::stoi(match[4]);
    stamp.tm_min = std::stoi(match[5]);
    stamp.tm_sec = std::stoi(match[6]);
    // timegm reads the fields as UTC whatever the zone. XYZ-5:30 lies five and a half hours ahead
    // of UTC, since POSIX signs run backwards, so a local stamp would be 19800 seconds off, far
    // beyond the 120 allowed.
    EXPECT_LE(std::abs(static_cast<long>(::timegm(&stamp) - now)), 120L) << "time stamp is not UTC: " << lines[0];
}

struct LevelCase {
    std::string_view label;
    std::string_view module;
    log::Level level;
    bool written;
};

class LoggingLevelTest : public LoggingTest, public testing::WithParamInterface<LevelCase> {};

// The label is part of the message, so each probe can be found by its own text. The file and
// enabled() must agree, or callers that ask first would skip records that belong in the log, or
// build ones that are dropped.
TEST_P(LoggingLevelTest, FollowsTheApplicationsModuleLevels) {
    auto const& c = GetParam();
    ASSERT_TRUE(log::configure(quiet_options()));
    log::get(c.module).log(c.level, "probe {}", c.label);
    EXPECT_EQ(file_text().find("probe " + std::string(c.label)) != std::string::npos, c.written);
    EXPECT_EQ(log::get(c.module).enabled(c.level), c.written);
}

// Levels pass down at dots: postgres.config.parser takes the level of postgres.config and drops
// Info, while postgres_configx merely shares its first letters and still writes Info.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoggingLevelTest,
    testing::Values(LevelCase{"info_anywhere", "database", log::Level::Info, true},
                    LevelCase{"debug_dropped", "database", log::Level::Debug, false},
                    LevelCase{"http_info", "http", log::Level::Info, true},
                    LevelCase{"postgres_info", "postgres", log::Level::Info, true},
                    LevelCase{"postgres_config_info_held_back", "postgres.config", log::Level::Info, false},
                    LevelCase{"postgres_config_warn", "postgres.config", log::Level::Warn, true},
                    LevelCase{"sub_module_inherits", "postgres.config.parser", log::Level::Info, false},
                    LevelCase{"prefix_is_not_a_parent", "postgres_configx", log::Level::Info, true},
                    LevelCase{"error_always", "postgres.config", log::Level::Error, true}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(LoggingTest, SetLevelChangesAModuleAtRunTime) {
    ASSERT_TRUE(log::configure(quiet_options()));
    // The logger is fetched before its level is set, so both changes below have to reach a logger
    // already in use.
    auto& logger = log::get("runtime-level");
    log::set_level("runtime-level", log::Level::Debug);
    logger.debug("visible");
    log::set_level("runtime-level", log::Level::Error);
    logger.warn("hidden");
    auto text = file_text();
    EXPECT_THAT(text, testing::HasSubstr("visible"));
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("hidden")));
}

TEST_F(LoggingTest, FileStartsOverAtFiveMillionBytesKeepingOnlyTheNewest) {
    ASSERT_TRUE(log::configure(quiet_options()));  // the application's own limit
    auto& logger = log::get("rotation");
    std::string const filler(200, 'x');
    std::uintmax_t largest = 0;
    int line = 0;
    // Past the limit by a margin; the first line must then be gone.
    for (std::uintmax_t written = 0; written < 5'300'000; written += filler.size() + 60) {
        // The loop counts 260 bytes a line, while a real one has 256: 43 before the message, 12
        // for the number part, 200 of filler and a newline. Its 20385 lines thus come to about
        // 5.22 million bytes, which crosses the limit once.
        logger.info("line {:06} {}", line++, filler);
        // Samples the size on the way, because the file left at the end says nothing about how
        // large the earlier one grew.
        if (line % 1000 == 0) largest = std::max(largest, fs::file_size(home.paths().log_file()));
    }
    log::flush();
    std::vector<std::string> files;
    for (auto const& entry : fs::directory_iterator(home.paths().log_dir())) {
        files.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(files, testing::ElementsAre("TavroDesktop.log")) << "no rotated copies";
    auto text = file_text();
    EXPECT_LE(largest, 5'000'000u);
    EXPECT_LE(text.size(), 5'000'000u);
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("line 000000 ")));
    // The counter has already moved past the last line written, hence the minus one.
    EXPECT_THAT(text, testing::HasSubstr(fmt::format("line {:06} ", line - 1)));
    EXPECT_TRUE(text.starts_with("[")) << "the new file starts at a line boundary";
}

TEST_F(LoggingTest, PageGetsBufferedRecordsInOrderOnceAttached) {
    auto options = quiet_options();
    // With room for three records, early 4 and early 5 push out early 1 and early 2.
    options.page_buffer_records = 3;
    ASSERT_TRUE(log::configure(options));
    auto& logger = log::get("page");
    for (int i = 1; i <= 5; ++i)
        logger.info("early {}", i);

    std::vector<std::string> received;
    // The callback holds a reference to the local vector, so it must be detached before the test
    // returns.
    log::attach_page([&](log::PageRecord const& record) {
        received.push_back(record.module + "/" + log::level_name(record.level) + "/" + record.message);
    });
    logger.warn("live");
    // An empty callback detaches the page; the record logged after it must not show up in the
    // list.
    log::attach_page({});
    logger.info("after detach");

    EXPECT_THAT(received,
                testing::ElementsAre("page/INFO/early 3", "page/INFO/early 4", "page/INFO/early 5", "page/WARN/live"));
}

struct RedactCase {
    std::string_view label;
    std::string_view url;
    std::string_view expected;
};

class RedactUrlTest : public testing::TestWithParam<RedactCase> {};

TEST_P(RedactUrlTest, HidesEveryQueryValue) { EXPECT_EQ(log::redact_url(GetParam().url), GetParam().expected); }

// Keys, separators and order survive, and a key without "=" gains one along with the placeholder.
// A value runs up to the next "&", so a=b== disappears whole. A fragment holding pairs is treated
// like a query, while #section and #a?b stay. Text without a scheme comes back unchanged, even
// when it contains ?code=1.
INSTANTIATE_TEST_SUITE_P(
    Cases, RedactUrlTest,
    testing::Values(RedactCase{"oauth_callback", "tavro://auth/callback?code=abc123&state=xyz",
                               "tavro://auth/callback?code=[REDACTED]&state=[REDACTED]"},
                    RedactCase{"no_query", "https://tavro.ai/docs", "https://tavro.ai/docs"},
                    RedactCase{"empty_query", "tavro://callback?", "tavro://callback?"},
                    RedactCase{"empty_value", "tavro://x?code=&state=s", "tavro://x?code=[REDACTED]&state=[REDACTED]"},
                    RedactCase{"key_without_value", "tavro://x?flag&code=1",
                               "tavro://x?flag=[REDACTED]&code=[REDACTED]"},
                    RedactCase{"value_with_equals", "https://h/p?token=a=b==", "https://h/p?token=[REDACTED]"},
                    RedactCase{"encoded_key_kept", "https://h/p?redirect%5Furi=https%3A%2F%2Fe",
                               "https://h/p?redirect%5Furi=[REDACTED]"},
                    RedactCase{"empty_segment_kept", "https://h/?a=1&&b=2", "https://h/?a=[REDACTED]&&b=[REDACTED]"},
                    RedactCase{"anchor_kept", "https://h/p?x=1#section", "https://h/p?x=[REDACTED]#section"},
                    RedactCase{"fragment_pairs", "https://h/cb#access_token=t&expires_in=3600",
                               "https://h/cb#access_token=[REDACTED]&expires_in=[REDACTED]"},
                    RedactCase{"question_mark_in_fragment", "https://h/p#a?b", "https://h/p#a?b"},
                    RedactCase{"not_a_url", "--minimized", "--minimized"},
                    RedactCase{"path_with_query_but_no_scheme", "/tmp/x?code=1", "/tmp/x?code=1"},
                    RedactCase{"empty", "", ""}),
    [](auto const& info) { return std::string(info.param.label); });

}  // namespace
