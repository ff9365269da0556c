// The page's bridge commands through the real dispatcher, the auto-start's triggers, the updater's
// port and the removal of the owner profile, against the bridge stand-in.
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "agent_threads/bridge_supervisor.hpp"
#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "maintenance/pre_install.hpp"
#include "phone_bridge/bridge_commands.hpp"
#include "phone_bridge/pairing_credential.hpp"
#include "phone_bridge/supervisor_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_variable.hpp"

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
    // An owner stored before stays (the owner is the one asking: anyone else is refused first).
    settings()->set("dadod_bridge_owner_profile_id", kOther);
    must(settings()->save());
    set_active(kOther);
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

TEST_F(BridgeCommands, APairingThatStartsTheBridgeTurnsRemoteAccessOnForTheNextLaunch) {
    ASSERT_FALSE(is_enabled(app));
    auto pairing = caller->start("dadod_bridge_start_pairing", json::object());
    ASSERT_TRUE(wait_until([&] { return manager->child_pid() > 0; }));
    ASSERT_TRUE(wait_received("roots_update"));
    control({{"op", "send"},
             {"line",
              json{{"jsonrpc", "2.0"}, {"method", "pairing_payload"}, {"params", {{"payload", "code-1"}}}}.dump()}});
    auto const answer = pairing.get();
    ASSERT_TRUE(answer.resolved()) << answer.json;
    EXPECT_EQ(answer.value(), "code-1");
    EXPECT_TRUE(is_enabled(app));
    EXPECT_EQ(stored_owner_profile_id(app), std::optional<std::string>(kOwner));
    // The next launch starts it again.
    must(run(manager->stop(app)));
    run(auto_start_if_enabled(app));
    EXPECT_TRUE(alive(manager->child_pid()));
}

TEST_F(BridgeCommands, APairingWhoseStartFailsLeavesTheSwitchOffAndNoOwner) {
    runtime_error = "runtime down";
    EXPECT_EQ(refused("dadod_bridge_start_pairing"), "runtime down");
    EXPECT_FALSE(is_enabled(app));
    EXPECT_EQ(stored_owner_profile_id(app), std::nullopt);
}

// Owner P, active Q (or none): every command that changes remote access refuses and nothing moves;
// the owner itself still may.
TEST_F(BridgeCommands, OnlyTheOwnerMayChangeRemoteAccess) {
    tavro::test::ScopedVariable answer{"FAKE_DADOD_RESET", std::string("true")};
    ok("dadod_bridge_enable");
    ASSERT_TRUE(wait_received("roots_update"));
    int const pid = manager->child_pid();
    keyring->put("dadod-bridge-pairing-credential", R"({"k":"v"})");
    std::vector<std::string> const commands{"dadod_bridge_enable", "dadod_bridge_disable", "dadod_bridge_start_pairing",
                                            "dadod_bridge_cancel_pairing", "dadod_bridge_reset_identity"};
    for (std::optional<std::string> active : {std::optional<std::string>(kOther), std::optional<std::string>()}) {
        set_active(active);
        auto const before = settings()->snapshot();
        for (auto const& name : commands) {
            EXPECT_EQ(refused(name), "Remote access is managed by another profile.") << name;
            EXPECT_EQ(settings()->snapshot(), before) << name;
            EXPECT_EQ(keyring->value("dadod-bridge-pairing-credential"), std::optional<std::string>(R"({"k":"v"})"))
                << name;
            EXPECT_EQ(manager->child_pid(), pid) << name;
            EXPECT_TRUE(alive(pid)) << name;
        }
    }
    set_active(kOwner);
    EXPECT_EQ(ok("dadod_bridge_cancel_pairing"), nullptr);
    EXPECT_EQ(ok("dadod_bridge_disable"), (json{{"state", "stopped"}}));
    EXPECT_EQ(ok("dadod_bridge_enable"), (json{{"state", "starting"}}));
    EXPECT_EQ(ok("dadod_bridge_reset_identity"), nullptr);
    EXPECT_EQ(keyring->value("dadod-bridge-pairing-credential"), std::nullopt);
}

// A pipe named like a transcript in the agent's projects folder: the folder candidates, an enable
// (whose launch scans the transcripts under the lifecycle lock) and its stop all return in time.
TEST_F(BridgeCommands, APipeNamedLikeATranscriptHoldsUpNoCommand) {
    auto const projects = home.home() / ".claude/projects/-w";
    fs::create_directories(projects);
    std::ofstream(projects / "aaaaaaaa-0000-4000-8000-000000000000.jsonl") << R"({"cwd":"/w/real"})"
                                                                           << "\n";
    auto const fifo = projects / "bbbbbbbb-0000-4000-8000-000000000000.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    scan_transcripts = true;
    auto const in_time = [&](std::string const& name) {
        auto answer = caller->start(name, json::object());
        bool const ready = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!ready) {
            int const writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // releases a stuck reader
            if (writer >= 0) ::close(writer);
        }
        EXPECT_TRUE(ready) << name << " waited on the pipe";
        auto const got = answer.get();
        EXPECT_TRUE(got.resolved()) << name << ": " << got.json;
        return got.value();
    };
    EXPECT_EQ(in_time("dadod_bridge_external_claude_roots"), json({"/w/real"}));
    EXPECT_EQ(in_time("dadod_bridge_enable"), (json{{"state", "starting"}}));
    EXPECT_EQ(in_time("dadod_bridge_disable"), (json{{"state", "stopped"}}));
}

// The address goes through the command: refused with its text and nothing stored, or stored, and a
// running bridge started again so that its configuration line carries it.
TEST_F(BridgeCommands, TheRelayAddressIsCheckedStoredAndRestartsARunningBridge) {
    EXPECT_EQ(ok("dadod_bridge_get_relay_url"), nullptr);
    auto const before = settings()->snapshot();
    EXPECT_EQ((refused("dadod_bridge_set_relay_url", {{"url", "http://relay.example/api"}})),
              "The relay address must start with https://.");
    EXPECT_EQ((refused("dadod_bridge_set_relay_url", {{"url", "https://me:pw@relay.example/api"}})),
              "The relay address must not contain a user name or password.");
    EXPECT_EQ(settings()->snapshot(), before);
    EXPECT_EQ((ok("dadod_bridge_set_relay_url", {{"url", " https://relay.example/api/ "}})),
              (json{{"state", "stopped"}}));
    EXPECT_EQ(ok("dadod_bridge_get_relay_url"), "https://relay.example/api");
    EXPECT_EQ(manager->child_pid(), -1) << "a stopped bridge stays stopped";

    ok("dadod_bridge_enable");
    ASSERT_TRUE(wait_received("roots_update"));
    EXPECT_NE(received()[0].find(R"("relayUrl":"https://relay.example/api")"), std::string::npos) << received()[0];
    int const pid = manager->child_pid();
    ok("dadod_bridge_set_relay_url", {{"url", "https://other.example/relay"}});
    ASSERT_TRUE(wait_until([&] { return manager->child_pid() > 0 && manager->child_pid() != pid; }));
    ASSERT_TRUE(wait_received("roots_update"));
    EXPECT_NE(received()[0].find(R"("relayUrl":"https://other.example/relay")"), std::string::npos) << received()[0];
    EXPECT_TRUE(is_enabled(app));
    set_active(kOther);
    EXPECT_EQ((refused("dadod_bridge_set_relay_url", {{"url", "https://third.example"}})),
              "Remote access is managed by another profile.");
    EXPECT_EQ(ok("dadod_bridge_get_relay_url"), "https://other.example/relay");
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
