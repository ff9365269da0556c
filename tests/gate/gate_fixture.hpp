#pragma once
// A gate over a real file in a private folder, and a second connection to the same file for
// setting rows up and moving time (backdating) from outside the gate.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "database/sqlite.hpp"
#include "gate/tool_authorization.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::gate::test_support {

inline OperationRequest shell_request(std::string command) {
    OperationRequest request;
    request.route = ToolRoute::Shell;
    request.publisher_slug = "shell";
    request.tool_name = "run";
    request.command = std::move(command);
    request.operation_class = OperationClass::HighRisk;
    return request;
}

class GateTest : public testing::Test {
protected:
    std::filesystem::path db_path() const { return home.root() / "data" / "tool_authorization.db"; }

    // The other connection; opened per call so that nothing of it stays open across gate calls.
    template <class F>
    void with_side_connection(F&& body) {
        auto db = database::Db::open(db_path());
        ASSERT_TRUE(db) << db.error().message;
        body(*db);
    }
    void side_sql(std::string const& sql) {
        with_side_connection([&](database::Db& db) {
            auto done = db.execute_batch(sql);
            ASSERT_TRUE(done) << done.error().message << "\n" << sql;
        });
    }
    std::string side_text(std::string const& sql) {
        std::string out;
        with_side_connection([&](database::Db& db) {
            auto value = db.query_one<std::optional<std::string>>(sql);
            ASSERT_TRUE(value) << value.error().message << "\n" << sql;
            out = value->value_or("<null>");
        });
        return out;
    }
    std::int64_t side_count(std::string const& sql) {
        std::int64_t out = -1;
        with_side_connection([&](database::Db& db) {
            auto value = db.query_one<std::int64_t>(sql);
            ASSERT_TRUE(value) << value.error().message << "\n" << sql;
            out = *value;
        });
        return out;
    }

    tavro::test::TempAppData home;
    std::shared_ptr<ToolAuthorizationState> state = std::make_shared<ToolAuthorizationState>(db_path());
};

}  // namespace tavro::gate::test_support
