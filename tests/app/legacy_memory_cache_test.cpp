/*
 * Runs the removal of the old cache files on a temporary data folder and compares both the files
 * left on disk and the exact log text. The fixture routes "startup" log records into a vector, so
 * a test creates files, calls the removal once, then reads the vector and the folder together.
 * Set-up order matters: logging is made quiet, a discarding sink empties the buffer, and then the
 * collecting sink takes over.
 */
#include "app/legacy_memory_cache.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/logging.hpp"
#include "support/temp_app_data.hpp"

namespace {

namespace fs = std::filesystem;
namespace log = tavro::log;

// Captures what the removal logs; logging is process wide, so the default goes back after.
class LegacyMemoryCacheTest : public testing::Test {
protected:
    void SetUp() override {
        log::Options quiet;
        quiet.to_stdout = false;
        ASSERT_TRUE(log::configure(quiet));
        log::attach_page([](log::PageRecord const&) {});  // drops what earlier tests left buffered
        log::attach_page([this](log::PageRecord const& record) {
            if (record.module == "startup")
                lines.push_back(std::string(log::level_name(record.level)) + " " + record.message);
        });
        // An ofstream does not create its parent folder and create_file checks nothing, so without
        // this the files would silently be missing.
        fs::create_directories(dir);
    }
    void TearDown() override {
        // The sink holds this, so it must be detached before the fixture is destroyed.
        log::attach_page({});
        (void)log::configure(log::Options{});
    }
    void create_file(std::string const& name) { std::ofstream(dir / name) << "old cache"; }

    tavro::test::TempAppData home;
    // Built from home, so it must stay declared after it.
    fs::path dir = home.root() / "data";
    std::vector<std::string> lines;
};

TEST_F(LegacyMemoryCacheTest, SaysNothingWhenNoCacheFileIsLeft) {
    tavro::remove_legacy_memory_cache(dir);
    EXPECT_THAT(lines, testing::IsEmpty());
}

TEST_F(LegacyMemoryCacheTest, RemovesALoneWalFileWithOneInfoLine) {
    create_file("memory_cache.db-wal");
    create_file("chat.db");
    tavro::remove_legacy_memory_cache(dir);
    EXPECT_THAT(
        lines, testing::ElementsAre("INFO Removed legacy memory cache file " + (dir / "memory_cache.db-wal").string()));
    EXPECT_FALSE(fs::exists(dir / "memory_cache.db-wal"));
    EXPECT_TRUE(fs::exists(dir / "chat.db"));
}

TEST_F(LegacyMemoryCacheTest, RemovesAllThreeInOrder) {
    // Created in another order than the one expected below, so the logged order comes from the
    // removal.
    for (auto name : {"memory_cache.db-shm", "memory_cache.db", "memory_cache.db-wal"})
        create_file(name);
    tavro::remove_legacy_memory_cache(dir);
    auto const removed = "INFO Removed legacy memory cache file " + dir.string() + "/";
    EXPECT_THAT(lines, testing::ElementsAre(removed + "memory_cache.db", removed + "memory_cache.db-wal",
                                            removed + "memory_cache.db-shm"));
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(LegacyMemoryCacheTest, WarnsAboutAFileItCannotDeleteAndGoesOn) {
    fs::create_directory(dir / "memory_cache.db");  // empty, so only a file removal refuses it
    create_file("memory_cache.db-shm");
    tavro::remove_legacy_memory_cache(dir);
    // The first failure does not stop the run, and the absent "memory_cache.db-wal" gets no line.
    EXPECT_THAT(
        lines, testing::ElementsAre("WARN Failed to remove legacy memory cache file " +
                                        (dir / "memory_cache.db").string() + ": Is a directory",
                                    "INFO Removed legacy memory cache file " + (dir / "memory_cache.db-shm").string()));
    EXPECT_TRUE(fs::is_directory(dir / "memory_cache.db"));
}

}  // namespace
