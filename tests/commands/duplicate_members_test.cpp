// A member given twice inside a command's argument, through the page's call path over the system's
// command table: refused with the reader's text before the handler runs, never read as its last value.
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/event_emitter.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "gateway/gateway_http.hpp"
#include "support/app_services.hpp"
#include "support/must.hpp"
#include "support/temp_app_data.hpp"

namespace tavro {
namespace {

struct RepeatedMemberCase {
    std::string_view label;
    std::string command;
    std::string payload;  // JSON text: only a text can repeat a member
    std::string argument;
    std::string member;
    std::string without_repeat;  // the same call with the member once: it gets past argument reading
};

void PrintTo(RepeatedMemberCase const& c, std::ostream* out) { *out << c.label; }

class RepeatedMembers : public testing::TestWithParam<RepeatedMemberCase>, protected test::AppServices {
protected:
    RepeatedMembers() {
        test::must(states.put(test::must(gateway_http::GatewayHttpState::create(runtime->executor()))));
    }
    ~RepeatedMembers() override {
        caller.reset();
        runtime->stop();
    }

    CommandAnswer call(std::string const& command, std::string payload) {
        return caller->call(command, CommandPayload::from_text(std::move(payload)));
    }

    CommandDispatcher dispatcher{command_table(), app};
    std::optional<HeadlessCaller> caller{std::in_place, dispatcher};
};

TEST_P(RepeatedMembers, AreRefusedWithTheReadersDuplicateFieldText) {
    auto const& c = GetParam();
    auto const refused = call(c.command, c.payload);
    EXPECT_FALSE(refused.resolved());
    EXPECT_EQ(refused.value(),
              "invalid args `" + c.argument + "` for command `" + c.command + "`: duplicate field `" + c.member + "`");

    auto const once = call(c.command, c.without_repeat);
    EXPECT_THAT(once.json, testing::Not(testing::HasSubstr("invalid args"))) << once.json;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, RepeatedMembers,
    testing::Values(
        RepeatedMemberCase{"read_tool_result_range", "read_tool_result",
                           R"({"conversationId":"c","toolCallId":"t","request":{"handle":"h","offset":0,"offset":4}})",
                           "request", "offset",
                           R"({"conversationId":"c","toolCallId":"t","request":{"handle":"h","offset":4}})"},
        RepeatedMemberCase{
            "gateway_http_start_url", "gateway_http_start",
            R"({"request":{"requestId":"r","url":"https://a.test/x","method":"GET","url":"https://b.test/y","headers":{}}})",
            "request", "url", R"({"request":{"requestId":"r","url":"https://b.test/y","method":"GET","headers":{}}})"},
        RepeatedMemberCase{"profiles_create_email", "profiles_create",
                           R"({"input":{"accountUserId":"u","email":"a@x.test","displayName":"A","orgId":"o",)"
                           R"("orgName":"O","email":"b@x.test"}})",
                           "input", "email",
                           R"({"input":{"accountUserId":"u","email":"b@x.test","displayName":"A","orgId":"o",)"
                           R"("orgName":"O"}})"},
        RepeatedMemberCase{"profiles_update_pinned", "profiles_update",
                           R"({"input":{"id":"0b7c5d3e-8f41-4c2a-9e6b-1d2f3a4b5c6d","pinned":true,"pinned":false}})",
                           "input", "pinned",
                           R"({"input":{"id":"0b7c5d3e-8f41-4c2a-9e6b-1d2f3a4b5c6d","pinned":false}})"},
        // Any JSON value: the handler would only ever see the last one, at any depth.
        RepeatedMemberCase{"read_tool_result_nested", "read_tool_result",
                           R"({"conversationId":"c","toolCallId":"t","request":{"handle":"h","offset":0,)"
                           R"("more":[{"a":1,"a":2}]}})",
                           "request", "a",
                           R"({"conversationId":"c","toolCallId":"t","request":{"handle":"h","offset":0,)"
                           R"("more":[{"a":2}]}})"}),
    [](auto const& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tavro
