// Pairing and identity reset on the desktop side, with the real bridge stand-in under node: the
// payload the bridge sends, a restart when it is not running, the wait's limit, cancel, and the
// reset's table (no credential, a refused or mismatched retirement, a bridge that never gets
// ready or reports an error, a failed removal).
#include "core/service_urls.hpp"
#include "phone_bridge/bridge_commands.hpp"
#include "phone_bridge/pairing_credential.hpp"
#include "phone_bridge/supervisor_fixture.hpp"
#include "support/log_capture.hpp"

namespace tavro::phone_bridge::bridge_test {
namespace {

using std::chrono::milliseconds;

class PairingAndReset : public BridgeFixture {
protected:
    // Tests that let a wait run out lose only 400 ms. The same figure bounds the others: whatever
    // the test sends as an answer has to arrive within it.
    static BridgeTimings short_waits() {
        auto timings = fast_timings();
        timings.pairing_wait = milliseconds(400);
        timings.reset_ready_wait = milliseconds(400);
        timings.retirement_wait = milliseconds(400);
        return timings;
    }
    // Waits for roots_update so that later control lines meet a bridge that is already reading its
    // input. The ASSERT leaves only this helper, not the calling test.
    void launch() {
        must(run(manager->start(app)));
        ASSERT_TRUE(wait_received("roots_update"));
    }
    // Counts the status events first and waits for one more. Waiting for just any status event
    // would be satisfied by an older one, before this state had arrived.
    void report(std::string const& state) {
        auto const seen = events.events_named(kStatusEvent).size();
        control({{"op", "send"}, {"line", json{{"method", "status_report"}, {"params", {{"state", state}}}}.dump()}});
        ASSERT_TRUE(events.wait_for(kStatusEvent, seen + 1));
    }
    // Returns once the line is sent, not once it is stored, so tests that need the payload in the
    // slot wait for it. The message has no id and expects no reply.
    void send_payload(std::string const& payload) {
        control({{"op", "send"},
                 {"line",
                  json{{"jsonrpc", "2.0"}, {"method", "pairing_payload"}, {"params", {{"payload", payload}}}}.dump()}});
    }
    Result<std::string> start_pairing() {
        return run(dadod_bridge_start_pairing(app, State<DadodBridgeManager>(manager.get())));
    }
    Result<nlohmann::json> reset() {
        return run(dadod_bridge_reset_identity(app, State<DadodBridgeManager>(manager.get())));
    }
    // Sets up all that a full reset removes: credential, owner and roots. Without the credential
    // the reset skips retirement.
    void pair() {
        must(store_pairing_credential(app, R"({"k":"machine"})"));
        settings()->set(std::string(kOwnerKey), kOwner);
        settings()->set(roots_key(kOwner), json::array({"/p/a"}));
        must(settings()->save());
    }
};

TEST_F(PairingAndReset, ARunningBridgesPayloadComesAtOnceUnchangedAndOnlyOnce) {
    make(short_waits());
    launch();
    report("connected");
    int const pid = manager->child_pid();
    send_payload(" dadod://pair?code=1 ");
    ASSERT_TRUE(wait_until([&] { return manager->pairing_payload().has_value(); }));
    EXPECT_EQ(start_pairing(), Result<std::string>(" dadod://pair?code=1 "));
    EXPECT_EQ(manager->child_pid(), pid);
    // The first call took the payload out of the slot, so this one waits out its 400 ms and fails.
    auto const again = start_pairing();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Dadod pairing payload was not produced");
    EXPECT_EQ(manager->child_pid(), pid);  // the bridge keeps running
}

TEST_F(PairingAndReset, ADegradedOrStoppedBridgeIsRestartedAndOnlyTheNewPayloadCounts) {
    make(short_waits());
    for (std::string const state : {"degraded", "error"}) {
        SCOPED_TRACE(state);
        launch();
        report(state);
        int const old_pid = manager->child_pid();
        send_payload("stale");
        // The old payload must be in the slot before pairing begins; otherwise the test would not
        // show that the restart discards it.
        ASSERT_TRUE(wait_until([&] { return manager->pairing_payload().has_value(); }));
        auto waiting = spawn(dadod_bridge_start_pairing(app, State<DadodBridgeManager>(manager.get())));
        // Checking for a different pid is not enough: between the two processes the manager
        // reports -1, which differs from `old_pid` too.
        ASSERT_TRUE(wait_until([&] { return manager->child_pid() > 0 && manager->child_pid() != old_pid; }));
        ASSERT_TRUE(wait_received("roots_update"));
        send_payload("fresh");
        EXPECT_EQ(waiting.get(), Result<std::string>("fresh"));
    }
    // The pairings that restarted it turned remote access on.
    EXPECT_TRUE(is_enabled(app));
    // Stopped, with remote access off: started all the same, and remote access is on again.
    must(run(manager->stop(app)));
    must(set_enabled(app, false));
    auto waiting = spawn(dadod_bridge_start_pairing(app, State<DadodBridgeManager>(manager.get())));
    ASSERT_TRUE(wait_until([&] { return manager->child_pid() > 0; }));
    ASSERT_TRUE(wait_received("roots_update"));
    send_payload("third");
    EXPECT_EQ(waiting.get(), Result<std::string>("third"));
    EXPECT_TRUE(is_enabled(app));
}

TEST_F(PairingAndReset, CancelEmptiesTheSlotAndTellsOnlyARunningBridge) {
    make(short_waits());
    // No bridge runs yet, and cancelling still succeeds with null.
    EXPECT_EQ(run(dadod_bridge_cancel_pairing(app, State<DadodBridgeManager>(manager.get()))),
              Result<nlohmann::json>(nullptr));
    launch();
    send_payload("p");
    ASSERT_TRUE(wait_until([&] { return manager->pairing_payload().has_value(); }));
    EXPECT_EQ(run(dadod_bridge_cancel_pairing(app, State<DadodBridgeManager>(manager.get()))),
              Result<nlohmann::json>(nullptr));
    EXPECT_EQ(manager->pairing_payload(), std::nullopt);
    EXPECT_EQ(wait_received("cancel_pairing"), R"({"jsonrpc":"2.0","method":"cancel_pairing"})");
}

TEST_F(PairingAndReset, WithoutACredentialTheResetOnlyStopsAndClears) {
    make(short_waits());
    settings()->set(std::string(kOwnerKey), kOwner);
    must(settings()->save());
    launch();
    int const pid = manager->child_pid();
    EXPECT_EQ(reset(), Result<nlohmann::json>(nullptr));
    // The system may give the old pid to another process, so the check fails only if the manager
    // still holds that pid as well.
    EXPECT_FALSE(alive(pid) && manager->child_pid() == pid);
    EXPECT_EQ(manager->status().state, DadodBridgeState::Stopped);
    EXPECT_EQ(stored_owner_profile_id(app), std::nullopt);
}

TEST_F(PairingAndReset, TheResetRetiresThenRemovesAndAFailedOrUnansweredRetirementOnlyWarns) {
    struct Case {
        char const* answer;  // FAKE_DADOD_RESET, or nullptr: never answered
        char const* warning;
    };
    // All three rows end with the pairing removed. "false" is an answer that refuses, while
    // "other-id" is an answer that does not match the request, so the retirement wait runs out
    // after 400 ms.
    std::vector<Case> const cases{
        {"true", nullptr},
        {"false",
         "[DadodBridge] Removing the pairing without remote retirement: Dadod could not retire every remote "
         "session; check the network and retry"},
        {"other-id",
         "[DadodBridge] Removing the pairing without remote retirement: Dadod session retirement timed "
         "out; check the network and retry"},
    };
    make(short_waits());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.answer);
        // Set before `launch`, because a child process gets its environment when it starts.
        tavro::test::ScopedVariable answer{"FAKE_DADOD_RESET", std::string(c.answer)};
        // Needed in each round, since the reset at the end of the previous one removed the
        // pairing.
        pair();
        launch();
        report("connected");
        tavro::test::LogCapture logs;
        EXPECT_EQ(reset(), Result<nlohmann::json>(nullptr));
        EXPECT_EQ(keyring->value(kPairingAccount), std::nullopt);
        EXPECT_EQ(stored_owner_profile_id(app), std::nullopt);
        EXPECT_EQ(manager->status().state, DadodBridgeState::Stopped);
        EXPECT_EQ(manager->child_pid(), -1);
        // Searched by the common beginning first, so a second warning with another reason would
        // also be counted.
        auto const warned = logs.lines_containing("[DadodBridge] Removing the pairing without remote retirement");
        if (c.warning == nullptr) {
            EXPECT_TRUE(warned.empty());
        } else {
            ASSERT_EQ(warned.size(), 1u);
            EXPECT_NE(warned[0].find(c.warning), std::string::npos) << warned[0];
        }
    }
}

TEST_F(PairingAndReset, ABridgeThatNeverGetsReadyIsWaitedForOneThatFailedIsNot) {
    make(short_waits());
    // Nothing is launched here: the reset has to start the bridge itself before it can wait for
    // it.
    pair();
    tavro::test::LogCapture logs;
    // Never reports: it stays "starting" for the whole readiness wait.
    auto const began = std::chrono::steady_clock::now();
    EXPECT_EQ(reset(), Result<nlohmann::json>(nullptr));
    EXPECT_GE(std::chrono::steady_clock::now() - began, milliseconds(400));
    EXPECT_EQ(
        logs.lines_containing("bridge did not start (Dadod bridge did not become ready for identity reset)").size(),
        1u);
    EXPECT_EQ(keyring->value(kPairingAccount), std::nullopt);
    EXPECT_EQ(manager->child_pid(), -1);

    // Reporting an error: removed at once, with its detail.
    pair();
    launch();
    control({{"op", "send"},
             {"line", R"({"method":"status_report","params":{"state":"error","detail":"relay refused us"}})"}});
    // Without this wait the reset could still see the bridge starting and sit out the readiness
    // limit instead of failing at once.
    ASSERT_TRUE(wait_until([&] { return manager->status().state == DadodBridgeState::Error; }));
    EXPECT_EQ(reset(), Result<nlohmann::json>(nullptr));
    // The capture still holds the first half's lines; the reason in the text keeps the two counts
    // apart.
    EXPECT_EQ(logs.lines_containing("bridge did not start (relay refused us)").size(), 1u);
    EXPECT_EQ(keyring->value(kPairingAccount), std::nullopt);
}

TEST_F(PairingAndReset, AFailedRemovalRestartsOnlyABridgeThatRanBefore) {
    tavro::test::ScopedVariable answer{"FAKE_DADOD_RESET", std::string("true")};
    // Removal fails for the whole test, while storing still works, so `pair` is unaffected.
    keyring->fault = [](tavro::test::KeyringOp op, std::string const&) -> std::optional<std::string> {
        if (op == tavro::test::KeyringOp::Remove) return "the keyring is locked";
        return std::nullopt;
    };
    make(short_waits());
    pair();
    launch();
    report("connected");
    int const pid = manager->child_pid();
    auto const failed = reset();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("the keyring is locked"), std::string::npos) << failed.error().message;
    // A new pid shows a restart, not a bridge that was left running.
    EXPECT_TRUE(wait_until([&] { return manager->child_pid() > 0 && manager->child_pid() != pid; }));
    EXPECT_EQ(keyring->value(kPairingAccount), std::optional<std::string>(R"({"k":"machine"})"));

    // Not running when the reset began: the bridge the reset started, retired and stopped stays
    // stopped after the removal fails.
    must(run(manager->stop(app)));
    // The reset blocks until the bridge it starts has reported, for at most 400 ms, so it runs
    // beside this thread, which sends that report.
    auto resetting = spawn(dadod_bridge_reset_identity(app, State<DadodBridgeManager>(manager.get())));
    ASSERT_TRUE(wait_until([&] { return manager->child_pid() > 0; }));
    ASSERT_TRUE(wait_received("roots_update"));
    report("connected");
    auto const again = resetting.get();
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message.find("the keyring is locked"), std::string::npos);
    // A wrong restart could come shortly after the reply, so the check for its absence leaves it
    // some time.
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(manager->child_pid(), -1);
}

TEST_F(PairingAndReset, TheRelayAddressFollowsTheTestOverrideWithItsPath) {
    EXPECT_EQ(dadod_relay_url(), "https://relay.dadod.dev/api");
    set_service_origin_for_testing("http://127.0.0.1:4555/");
    // Only the origin is replaced: the path stays, and the override's trailing slash does not turn
    // into a double one.
    EXPECT_EQ(dadod_relay_url(), "http://127.0.0.1:4555/api");
    make(short_waits());
    launch();
    // The relay address travels in the first line the bridge receives, so the override has to be
    // in place before `launch`.
    auto const first = received().front();
    // Cleared here because the override is set outside the fixture, which would not undo it for
    // later tests.
    set_service_origin_for_testing(std::nullopt);
    EXPECT_NE(first.find(R"("relayUrl":"http://127.0.0.1:4555/api")"), std::string::npos) << first;
}

}  // namespace
}  // namespace tavro::phone_bridge::bridge_test
