// The retained tool-result commands as the page calls them: through the dispatcher, with a real
// database, answering {code, message} on failure.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/event_emitter.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "database/connection.hpp"
#include "support/app_services.hpp"
#include "support/database_fixtures.hpp"
#include "support/temp_app_data.hpp"

namespace tavro {
namespace {

using nlohmann::json;

class ToolResultCommands : public testing::Test, protected test::AppServices {
protected:
    void SetUp() override {
        auto settings = stores.open("settings.json");
        ASSERT_TRUE(settings);
        (*settings)->set("activeProfileId", "profile-a");
        ASSERT_TRUE((*settings)->save());
    }

    // Opens chat.db and registers the pool, as start-up does once the database is ready.
    void open_database() {
        ASSERT_TRUE(states.put(database::test::open_chat_db(
            paths.data_dir(),
            "INSERT INTO conversations (id, profile_id, title, created_at) VALUES ('c1', 'profile-a', 't', 1);"
            "INSERT INTO conversations (id, profile_id, title, created_at) VALUES ('c2', 'profile-b', 't', 1);")));
    }

    CommandDispatcher dispatcher{command_table(), app};
    HeadlessCaller caller{dispatcher};
};

TEST_F(ToolResultCommands, CaptureAnswersTheFirstRangeAndReadServesTheNext) {
    open_database();
    std::string const content(5000, 'x');
    auto captured = caller.call("capture_tool_result",
                                json{{"conversationId", "c1"}, {"toolCallId", "call-1"}, {"content", content}});
    ASSERT_TRUE(captured.resolved()) << captured.json;
    auto first = json::parse(captured.value().get<std::string>());
    ASSERT_TRUE(first.contains("handle")) << first.dump();

    auto next = caller.call("read_tool_result",
                            json{{"conversationId", "c1"},
                                 {"toolCallId", "read-1"},
                                 {"request", {{"handle", first["handle"]}, {"offset", 4096}, {"limit", 4096}}}});
    ASSERT_TRUE(next.resolved()) << next.json;
    auto range = json::parse(next.value().get<std::string>());
    EXPECT_EQ(range["offset"], 4096);
    EXPECT_EQ(range["content"], std::string(904, 'x'));
    EXPECT_EQ(range["next_offset"], 5000);
    EXPECT_EQ(range["end_of_result"], true);
}

TEST_F(ToolResultCommands, AnotherProfilesConversationIsRefusedWithCodeAndMessage) {
    open_database();
    auto refused = caller.call("capture_tool_result",
                               json{{"conversationId", "c2"}, {"toolCallId", "call-1"}, {"content", "secret output"}});
    ASSERT_FALSE(refused.resolved());
    auto error = refused.value();
    ASSERT_TRUE(error.is_object()) << refused.json;
    EXPECT_EQ(error, (json{{"code", "RESULT_ACCESS_DENIED"},
                           {"message", "Result access requires the owning profile or its active tool request."}}));
}

TEST_F(ToolResultCommands, WithoutADatabaseTheCommandsStillAnswerTheirOwnError) {
    auto refused =
        caller.call("read_tool_result", json{{"conversationId", "c1"}, {"toolCallId", "read-1"}, {"request", nullptr}});
    ASSERT_FALSE(refused.resolved());
    // The owner lookup has no database to ask, so the result is unknown here.
    EXPECT_EQ(refused.value()["code"], "RESULT_NOT_FOUND") << refused.json;
}

}  // namespace
}  // namespace tavro
