/*
 * Checks which sidecar files survive pruning and how a pending report is written to disk. The
 * pruning tests create files with chosen modification times and pass a manual clock, so age limits
 * can be hit to the second. The pending-report tests use a clock that stands still, which makes
 * the file names predictable. Both work in the "crash" folder under the data directory of a fresh
 * set of services.
 */
#include "reports/sidecars.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "reports/support_payload.hpp"
#include "support/app_services.hpp"

namespace {

namespace fs = std::filesystem;
namespace reports = tavro::reports;
using testing::ElementsAreArray;

constexpr std::int64_t kNow = 1'800'000'000;

struct PruneCase {
    std::string_view label;
    std::vector<std::int64_t> ages;  // seconds before now, negative for the future; file i is "s{i}.json"
    std::vector<std::string> kept;   // oldest first
    std::vector<std::string> extra_files = {};
};

// Half-open range: numbered(1, 61) gives s1.json to s60.json, 60 names.
std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> names;
    for (int i = from; i < to; ++i)
        names.push_back("s" + std::to_string(i) + ".json");
    return names;
}

class PruneTest : public testing::TestWithParam<PruneCase> {
protected:
    tavro::test::AppServices services{tavro::test::kSmallRuntime};
};

TEST_P(PruneTest, KeepsWhatTheRetentionRulesAllow) {
    auto const& c = GetParam();
    fs::path const folder = services.paths.data_dir() / "crash";
    fs::create_directories(folder);
    auto place = [&](std::string const& name, std::int64_t mtime) {
        std::ofstream(folder / name) << "{}";
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        // The ASSERT returns from the lambda alone; the test itself carries on with the next file.
        ASSERT_EQ(::utimensat(AT_FDCWD, (folder / name).c_str(), times, 0), 0);
    };
    for (std::size_t i = 0; i < c.ages.size(); ++i)
        place("s" + std::to_string(i) + ".json", kNow - c.ages[i]);
    // These are about 115 days old, far past the 14-day limit, so they survive only if their
    // extension keeps them out of pruning. The match is case-sensitive: upper.JSON is left alone.
    for (auto const& name : c.extra_files)
        place(name, kNow - 10'000'000);

    // kNow is in seconds, like the file times, while the clock takes milliseconds.
    tavro::ManualClock clock(kNow * 1000);
    auto kept = reports::prune_sidecars(folder, clock);
    ASSERT_TRUE(kept) << kept.error().message;
    std::vector<std::string> names;
    for (auto const& path : *kept)
        names.push_back(path.filename().string());
    // ElementsAreArray checks order as well, so the returned paths must run from oldest to newest.
    EXPECT_THAT(names, ElementsAreArray(c.kept));
    // What is not kept is gone from disk; other extensions stay.
    std::vector<std::string> on_disk;
    for (auto const& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".json") on_disk.push_back(entry.path().filename().string());
    // The names were compared above; the count shows that the files left out of the answer were
    // really deleted.
    EXPECT_EQ(on_disk.size(), c.kept.size());
    for (auto const& name : c.extra_files)
        EXPECT_TRUE(fs::exists(folder / name)) << name;
}

// recent(3) gives ages 3, 2, 1, so a higher file number means a newer file and no two share a
// time.
std::vector<std::int64_t> recent(int count) {
    std::vector<std::int64_t> ages;
    for (int i = 0; i < count; ++i)
        ages.push_back(count - i);  // s0 oldest
    return ages;
}

// 1,209,600 seconds is exactly 14 days and is still kept; one second more is deleted. A negative
// age puts the file in the future, where it sorts as the newest. The count limit is 60: of 61
// files s0 goes, and of 100 files s0 to s39 go.
INSTANTIATE_TEST_SUITE_P(
    Cases, PruneTest,
    testing::Values(PruneCase{"fourteen_days_kept_one_more_deleted", {1'209'600, 1'209'601}, {"s0.json"}},
                    PruneCase{"future_kept_and_last", {-500, 10, 20}, {"s2.json", "s1.json", "s0.json"}},
                    PruneCase{"sixty_one_lose_the_oldest", recent(61), numbered(1, 61)},
                    PruneCase{"hundred_lose_forty", recent(100), numbered(40, 100)},
                    PruneCase{"other_extensions_ignored", {5}, {"s0.json"}, {"notes.txt", "upper.JSON"}}),
    [](auto const& info) { return std::string(info.param.label); });

class PendingReportTest : public testing::Test {
protected:
    tavro::test::AppServices services{tavro::test::kSmallRuntime};
    tavro::ManualClock clock{1'700'000'123'456};
};

// A bundle whose compact text is `bytes` long: {"log_slice":[],"pad":"xxx..."}.
nlohmann::json bundle_of_size(std::size_t bytes) {
    // The empty form is 25 bytes, and an 'x' needs no escaping, so a bundle of 5,242,880 bytes
    // gets 5,242,855 of them. `bytes` must not be below 25, as the subtraction is unsigned.
    nlohmann::json bundle = {{"log_slice", nlohmann::json::array()}, {"pad", ""}};
    auto const base = bundle.dump().size();
    bundle["pad"] = std::string(bytes - base, 'x');
    return bundle;
}

TEST_F(PendingReportTest, WritesUpToTheLimitAndRefusesOneByteMore) {
    auto const limit = bundle_of_size(reports::kMaxReportBytes);
    ASSERT_EQ(limit.dump().size(), 5'242'880u);
    auto written = reports::persist_pending_report(services.app, limit, clock);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(fs::file_size(*written), 5'242'880u);

    // Removed first, so that the empty folder at the end proves the refused report left nothing
    // behind, not even a partial file.
    fs::remove(*written);
    auto refused = reports::persist_pending_report(services.app, bundle_of_size(reports::kMaxReportBytes + 1), clock);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "pending report too large (5242881 bytes)");
    EXPECT_TRUE(fs::is_empty(services.paths.data_dir() / "crash"));
}

TEST_F(PendingReportTest, NamesTheFileByTimeAndSignature) {
    struct NameCase {
        nlohmann::json bundle;
        std::string name;
    };
    // The time is the clock's 1,700,000,123,456 ms cut to whole seconds. The signature gives at
    // most 12 characters, a shorter one is used whole, and a number or a missing key becomes
    // "unknown".
    std::vector<NameCase> const cases{
        {{{"signature", std::string(64, 'a')}}, "pending-1700000123-aaaaaaaaaaaa.json"},
        {{{"signature", "abcde"}}, "pending-1700000123-abcde.json"},
        {{{"signature", 42}}, "pending-1700000123-unknown.json"},
        {nlohmann::json::object(), "pending-1700000123-unknown.json"},
    };
    for (auto const& c : cases) {
        auto written = reports::persist_pending_report(services.app, c.bundle, clock);
        ASSERT_TRUE(written) << written.error().message;
        EXPECT_EQ(written->filename().string(), c.name);
        // Written whole, keys sorted, with no temporary file left beside it.
        std::ifstream in(*written);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, c.bundle.dump());
    }
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(services.paths.data_dir() / "crash"))
        names.push_back(entry.path().filename().string());
    // Four reports make three files: the last two share the "unknown" name and the same second, so
    // the later one replaces the earlier.
    EXPECT_EQ(names.size(), 3u);
}

}  // namespace
