// The page's bridge commands through the real dispatcher, the auto-start's triggers, the updater's
// port and the removal of the owner profile, against the bridge stand-in.
#include <fmt/format.h>

#include "agent_threads/bridge_supervisor.hpp"
#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "maintenance/pre_install.hpp"
#include "phone_bridge/bridge_commands.hpp"
#include "phone_bridge/pairing_credential.hpp"
#include "phone_bridge/supervisor_fixture.hpp"
#include "support/log_capture.hpp"

namespace tavro::phone_bridge::bridge_test {
namespace {

class BridgeCommands : public BridgeFixture {
protected:
    BridgeCommands() {
        make();
        must(states.put(manager));
        must(states.put(manager->slot()));
        must(states.put(
            std::static_pointer_cast<maintenance::PhoneBridgePort>(std::make_shared<PhoneBridgePortImpl>(manager))));
    }
    ~BridgeCommands() override { caller.reset(); }
    json ok(std::string const& name, json const& args = json::object()) {
        auto answer = caller->call(name, args);
        EXPECT_TRUE(answer.resolved()) << name << ": " << answer.json;
        return answer.value();
    }
    std::string refused(std::string const& name, json const& args = json::object()) {
        auto answer = caller->call(name, args);
        EXPECT_FALSE(answer.resolved()) << name << ": " << answer.json;
        return answer.value().is_string() ? answer.value().get<std::string>() : answer.json;
    }
    void set_active(std::optional<std::string> id) {
        if (id)
            settings()->set("activeProfileId", *id);
        else
            settings()->remove("activeProfileId");
        must(settings()->save());
    }

    CommandDispatcher dispatcher{command_table(), app};
    std::unique_ptr<HeadlessCaller> caller = std::make_unique<HeadlessCaller>(dispatcher);
};

TEST_F(BridgeCommands, EnableClaimsStartsAndDisableStopsKeepingTheOwner) {
    EXPECT_EQ(ok("dadod_bridge_status"), (json{{"state", "stopped"}}));
    EXPECT_EQ(ok("dadod_bridge_owner"), nullptr);
    EXPECT_EQ(ok("dadod_bridge_enable"), (json{{"state", "starting"}}));
    EXPECT_TRUE(is_enabled(app));
    EXPECT_EQ(ok("dadod_bridge_owner"), kOwner);
    EXPECT_TRUE(alive(manager->child_pid()));
    EXPECT_EQ(ok("dadod_bridge_disable"), (json{{"state", "stopped"}}));
    EXPECT_FALSE(is_enabled(app));
    EXPECT_EQ(ok("dadod_bridge_owner"), kOwner);
    EXPECT_EQ(manager->child_pid(), -1);
}

TEST_F(BridgeCommands, AFailedFirstEnableRollsBackTheFlagAndTheClaim) {
    runtime_error = "runtime down";
    EXPECT_EQ(refused("dadod_bridge_enable"), "runtime down");
    EXPECT_FALSE(is_enabled(app));
    EXPECT_EQ(stored_owner_profile_id(app), std::nullopt);
    // An owner stored before stays.
    settings()->set("dadod_bridge_owner_profile_id", kOther);
    must(settings()->save());
    EXPECT_EQ(refused("dadod_bridge_enable"), "runtime down");
    EXPECT_EQ(stored_owner_profile_id(app), std::optional<std::string>(kOther));
    set_active(std::nullopt);
    settings()->remove("dadod_bridge_owner_profile_id");
    must(settings()->save());
    EXPECT_EQ(refused("dadod_bridge_enable"), "No active profile for remote access");
}

TEST_F(BridgeCommands, UpdateRootsSavesTheNormalisedListAndTellsOnlyTheOwnersBridge) {
    EXPECT_EQ((ok("dadod_bridge_update_roots", {{"roots", {"  /a ", "/a", "", "/b"}}})), (json{{"state", "stopped"}}));
    EXPECT_EQ(ok("dadod_bridge_get_advertised_roots"), (json({"/a", "/b"})));
    ok("dadod_bridge_enable");
    ASSERT_TRUE(wait_received("roots_update"));
    ok("dadod_bridge_update_roots", {{"roots", {"/c"}}});
    EXPECT_EQ(wait_received("roots_update", 2),
              R"({"jsonrpc":"2.0","method":"roots_update","params":{"roots":["/c"]}})");
    set_active(kOther);
    ok("dadod_bridge_update_roots", {{"roots", {"/other"}}});
    EXPECT_EQ(settings()->get(roots_key(kOther)), (json({"/other"})));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(received().size(), 3u) << "a profile that does not own the bridge tells it nothing";
    set_active(std::nullopt);
    EXPECT_EQ((refused("dadod_bridge_update_roots", {{"roots", {"/x"}}})), "No active account profile");
    EXPECT_EQ(ok("dadod_bridge_get_advertised_roots"), nullptr);
}

TEST_F(BridgeCommands, ConsentAndRootsReadsFollowTheActiveProfile) {
    EXPECT_EQ(ok("dadod_bridge_get_chats_shared"), true);
    EXPECT_EQ(ok("dadod_bridge_get_advertised_roots"), nullptr);
    EXPECT_EQ((ok("dadod_bridge_set_chats_shared", {{"shared", false}})), nullptr);
    EXPECT_EQ(ok("dadod_bridge_get_chats_shared"), false);
    set_active(kOther);
    EXPECT_EQ(ok("dadod_bridge_get_chats_shared"), true);
    set_active(std::nullopt);
    EXPECT_EQ(ok("dadod_bridge_get_chats_shared"), false);
    EXPECT_EQ((refused("dadod_bridge_set_chats_shared", {{"shared", true}})), "No active account profile");
}

TEST_F(BridgeCommands, MistypedArgumentsAreRefusedBeforeAnythingChanges) {
    auto const before = settings()->snapshot();
    for (auto const& [name, args] : std::vector<std::pair<std::string, json>>{
             {"dadod_bridge_set_chats_shared", json::object()},
             {"dadod_bridge_set_chats_shared", {{"shared", "yes"}}},
             {"dadod_bridge_update_roots", {{"roots", "/a"}}},
             {"dadod_bridge_update_roots", {{"roots", {1, 2}}}},
         }) {
        auto const text = refused(name, args);
        EXPECT_NE(text.find("invalid args"), std::string::npos) << name << ": " << text;
    }
    EXPECT_EQ(settings()->snapshot(), before);
}

TEST_F(BridgeCommands, AutoStartRunsOnlyWhenSwitchedOnAndForTheOwner) {
    tavro::test::LogCapture logs;
    run(auto_start_if_enabled(app));
    EXPECT_EQ(manager->child_pid(), -1) << "nothing starts that nobody switched on";
    must(set_enabled(app, true));
    settings()->set("dadod_bridge_owner_profile_id", kOwner);
    must(settings()->save());
    run(auto_start_for_activated_profile(app, std::string(kOther)));
    EXPECT_EQ(manager->child_pid(), -1) << "another profile's activation starts nothing";
    run(auto_start_for_activated_profile(app, std::string(kOwner)));
    EXPECT_TRUE(alive(manager->child_pid()));
    must(run(manager->stop(app)));
    // An activation without a profile id starts it too, through the listener.
    start_auto_start(app);
    ASSERT_TRUE(wait_until([&] { return manager->child_pid() > 0; }));
    must(run(manager->stop(app)));
    (void)events.emit("tavro:profile-activated", json(5));
    ASSERT_TRUE(wait_until([&] { return manager->child_pid() > 0; }));
    must(run(manager->stop(app)));
    // One error line per failed attempt; the switch stays on.
    runtime_error = "runtime down";
    run(auto_start_if_enabled(app));
    run(auto_start_if_enabled(app));
    EXPECT_EQ(logs.lines_containing("[DadodBridge] Auto-start failed: runtime down").size(), 2u);
    EXPECT_TRUE(is_enabled(app));
}

TEST_F(BridgeCommands, TheUpdatersShutdownStopsTheBridgeAndItsReleaseRestartsIt) {
    ok("dadod_bridge_enable");
    int const pid = manager->child_pid();
    must(run(maintenance::updater_pre_install(app)));
    EXPECT_FALSE(alive(pid));
    EXPECT_EQ(manager->child_pid(), -1);
    must(run(maintenance::updater_pre_install_release(app)));
    EXPECT_TRUE(alive(manager->child_pid()));
    must(run(manager->stop(app)));
    must(set_enabled(app, false));
    must(run(maintenance::updater_pre_install_release(app)));
    EXPECT_EQ(manager->child_pid(), -1);
}

TEST_F(BridgeCommands, RemovingTheOwnerStopsTheBridgeAndLeavesNoPairingIdentity) {
    ok("dadod_bridge_enable");
    ASSERT_TRUE(wait_received("roots_update"));
    int const pid = manager->child_pid();
    keyring->put("dadod-bridge-pairing-credential", R"({"k":"v"})");
    std::ofstream(bridge_home() / "dadod-session-keys.v1.json") << "{}";
    must(run(stop_for_removed_owner(app)));
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(is_enabled(app));
    EXPECT_EQ(keyring->value("dadod-bridge-pairing-credential"), std::nullopt);
    EXPECT_FALSE(fs::exists(bridge_home() / "dadod-session-keys.v1.json"));
    EXPECT_FALSE(fs::exists(bridge_home() / "dadod-session-keys.v1.reset-pending"));
    EXPECT_EQ(manager->status().state, DadodBridgeState::Stopped);
}

}  // namespace
}  // namespace tavro::phone_bridge::bridge_test
