#pragma once
// Shared helpers of the database tests: a private folder with a fresh "chat.db" path, a capture
// of the log lines, and small writers of the parent rows most tests need.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging.hpp"
#include "core/result.hpp"
#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "support/log_capture.hpp"
#include "support/must.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::database::test {

using ::tavro::test::must;

class DatabaseTest : public testing::Test {
protected:
    std::filesystem::path db_path() const { return home.root() / "data" / "chat.db"; }
    DbOpenOptions options() const {
        DbOpenOptions options;
        options.path = db_path();
        return options;
    }
    // A prepared connection of this test's database.
    Db open() const { return must(init_db(options())); }
    // A connection with no settings and no schema, for fixtures and for looking from outside.
    Db open_raw() const {
        std::filesystem::create_directories(db_path().parent_path());
        return must(Db::open(db_path()));
    }

    tavro::test::TempAppData home;
};

using LogCapture = tavro::test::LogCapture;

inline void insert_conversation(Db& db, std::string_view id, std::optional<std::string> profile_id = std::nullopt,
                                int privileged = 0) {
    must(
        db.execute("INSERT INTO conversations (id, profile_id, title, created_at, updated_at, privileged) "
                   "VALUES (?1, ?2, ?3, ?4, ?4, ?5)",
                   id, profile_id, "A conversation", std::int64_t{1'000}, privileged));
}

inline std::int64_t count_rows(Db& db, std::string_view sql_count) {
    return must(db.query_one<std::int64_t>(sql_count));
}

}  // namespace tavro::database::test
