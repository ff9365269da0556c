// The sandbox and folder-access commands as the page calls them, through the dispatcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "sandbox/policy.hpp"
#include "support/app_services.hpp"

namespace tavro {
namespace {

using nlohmann::json;

class SandboxCommands : public testing::Test, protected test::AppServices {
protected:
    SandboxCommands() : test::AppServices(test::kSmallRuntime) {
        if (char const* config = std::getenv("CLAUDE_CONFIG_DIR")) m_saved_config = config;
        ::unsetenv("CLAUDE_CONFIG_DIR");
    }
    ~SandboxCommands() override {
        if (m_saved_config) ::setenv("CLAUDE_CONFIG_DIR", m_saved_config->c_str(), 1);
    }

    json checks_for(std::initializer_list<std::pair<char const*, char const*>> folders, std::string const& home) {
        json checks = json::array();
        for (auto const& [key, label] : folders)
            checks.push_back({{"key", key},
                              {"status", "unsupported"},
                              {"label", label},
                              {"path", home.empty() ? "" : home + "/" + label},
                              {"message", "Folder access permissions are managed by macOS and only apply on macOS."},
                              {"canRequest", false}});
        return json{{"platform", "linux"}, {"checks", checks}};
    }

    std::optional<std::string> m_saved_config;
    CommandDispatcher dispatcher{command_table(), app};
    HeadlessCaller caller{dispatcher};
};

TEST_F(SandboxCommands, StatusAndProfileBuildTheSpecUnderTheUsersHome) {
    auto const project = home.root() / "project";
    std::filesystem::create_directories(project);
    auto const status = caller.call("agent_sandbox_status", json{{"mode", "read-only"}, {"projectRoot", project}});
    ASSERT_TRUE(status.resolved()) << status.json;
    EXPECT_EQ(status.json.substr(0, 44), R"({"backend":"linux-landlock","spec_available")");
    EXPECT_EQ(status.value()["network_enabled"], true);
    EXPECT_TRUE(std::filesystem::is_directory(home.home() / ".claude"));

    auto const profile =
        caller.call("agent_sandbox_profile",
                    json{{"mode", "workspace-write"}, {"projectRoot", project}, {"networkEnabled", false}});
    ASSERT_TRUE(profile.resolved()) << profile.json;
    EXPECT_EQ(profile.value()["kind"], "linux-launcher");
    auto const policy = sandbox::decode_policy(profile.value()["policyBase64"].get<std::string>());
    ASSERT_TRUE(policy.has_value()) << policy.error().message;
    EXPECT_FALSE(policy->network_enabled);

    auto const refused = caller.call("agent_sandbox_profile", json{{"mode", "full-access"}, {"projectRoot", project}});
    ASSERT_FALSE(refused.resolved());
    EXPECT_EQ(refused.value(), "No sandbox profile is generated for full-access mode.");
    EXPECT_FALSE(caller.call("agent_sandbox_status", json{{"mode", "read-only"}}).resolved());
}

TEST_F(SandboxCommands, FolderChecksAnswerUnsupportedForEveryFolder) {
    auto const h = home.home().string();
    auto const all = checks_for({{"desktop", "Desktop"}, {"documents", "Documents"}, {"downloads", "Downloads"}}, h);
    auto const checked = caller.call("folder_access_check_permissions", json::object());
    ASSERT_TRUE(checked.resolved()) << checked.json;
    EXPECT_EQ(checked.value(), all);
    EXPECT_EQ(checked.json.substr(0, 47), R"({"platform":"linux","checks":[{"key":"desktop",)");

    auto const requested = caller.call("folder_access_request_permission", json{{"key", "documents"}});
    ASSERT_TRUE(requested.resolved()) << requested.json;
    EXPECT_EQ(requested.value(), all);
    EXPECT_FALSE(caller.call("folder_access_request_permission", json{{"key", "Documents"}}).resolved());

    auto const settings = caller.call("folder_access_open_permission_settings", json::object());
    ASSERT_FALSE(settings.resolved());
    EXPECT_EQ(settings.value(), "Folder access permission settings are only available on macOS.");

    auto const prompt = caller.call("folder_access_preflight_prompt",
                                    json{{"prompt", "copy ~/Downloads/a to ~/Desktop and ~/Downloads/b"}});
    ASSERT_TRUE(prompt.resolved()) << prompt.json;
    EXPECT_EQ(prompt.value(), checks_for({{"desktop", "Desktop"}, {"downloads", "Downloads"}}, h));
    auto const none = caller.call("folder_access_preflight_prompt", json{{"prompt", "~/Documents."}});
    EXPECT_EQ(none.value(), checks_for({}, h));
}

TEST_F(SandboxCommands, FolderPathsAreEmptyWithoutHome) {
    std::string const saved = std::getenv("HOME");
    ::unsetenv("HOME");
    auto const checked = caller.call("folder_access_check_permissions", json::object());
    auto const prompt = caller.call("folder_access_preflight_prompt", json{{"prompt", saved + "/Documents"}});
    ::setenv("HOME", saved.c_str(), 1);
    EXPECT_EQ(checked.value(),
              checks_for({{"desktop", "Desktop"}, {"documents", "Documents"}, {"downloads", "Downloads"}}, ""));
    EXPECT_EQ(prompt.value(), checks_for({}, ""));
}

}  // namespace
}  // namespace tavro
