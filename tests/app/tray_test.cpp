// set_tray_recording as the page calls it: it reaches the shell's tray indicator, and answers null
// whether or not there is one.
#include "app/tray.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/credential_store_fixture.hpp"

namespace tavro {
namespace {

// Takes the place of the shell's indicator and keeps each state it is handed, in order and with
// repeats, so that a test can compare the whole sequence.
class RecordingIndicator final : public TrayIndicator {
public:
    void set_recording(TrayRecording recording) override { changes.push_back(recording); }
    std::vector<TrayRecording> changes;
};

TEST(SetTrayRecording, HandsEachChangeToTheTrayAndAnswersNull) {
    test::CommandHarness harness;
    auto indicator = std::make_shared<RecordingIndicator>();
    // Registered under the TrayIndicator interface, not the concrete type, while the test holds
    // its own pointer to read the changes afterwards.
    ASSERT_TRUE(harness.env.states().put<TrayIndicator>(indicator));
    // The second true changes nothing, yet the expected list holds Active twice, so dropping
    // repeated states would fail here.
    for (bool recording : {true, true, false}) {
        auto const answer = harness.call("set_tray_recording", {{"recording", recording}});
        ASSERT_TRUE(answer.resolved()) << answer.json;
        EXPECT_EQ(answer.json, "null");
    }
    EXPECT_EQ(indicator->changes,
              (std::vector<TrayRecording>{TrayRecording::Active, TrayRecording::Active, TrayRecording::Idle}));
}

TEST(SetTrayRecording, AnswersNullWithoutATray) {
    test::CommandHarness harness;
    for (bool recording : {true, false}) {
        auto const answer = harness.call("set_tray_recording", {{"recording", recording}});
        ASSERT_TRUE(answer.resolved()) << answer.json;
        EXPECT_EQ(answer.json, "null");
    }
}

TEST(SetTrayRecording, StillNeedsItsArgument) {
    test::CommandHarness harness;
    // No tray is registered here either, and the call above succeeds that way, so the rejection
    // comes from the lacking argument alone.
    EXPECT_FALSE(harness.call("set_tray_recording").resolved());
}

}  // namespace
}  // namespace tavro
