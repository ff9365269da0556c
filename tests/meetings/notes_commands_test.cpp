// The notes commands through the command table: mistyped or missing arguments are refused by the
// dispatch before any work, an unknown meeting gets the command's own text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "meetings/meeting_fixture.hpp"

namespace tavro::meetings::test {
namespace {

using ::testing::StartsWith;

// Drives each command by name with a JSON argument object and looks at what comes back: the
// refusal text through reject, the answer through resolve, and the row that is left in the
// meetings table.
class NotesCommandsTest : public MeetingTest {};

TEST_F(NotesCommandsTest, ArgumentsAreCheckedBeforeAnyWork) {
    auto const meeting = create("p1");
    EXPECT_THAT(reject("update_meeting_title", {{"id", meeting}}),
                StartsWith("invalid args `title` for command `update_meeting_title`"));
    EXPECT_THAT(reject("update_meeting_title", {{"id", meeting}, {"title", 5}}),
                StartsWith("invalid args `title` for command `update_meeting_title`"));
    EXPECT_THAT(reject("republish_meeting_to_tavro_notes", {{"meetingId", 5}}),
                StartsWith("invalid args `meetingId` for command `republish_meeting_to_tavro_notes`"));
    // The empty templatePrompt is present and so accepted; only vocabulary is absent, and the
    // refusal names it.
    EXPECT_THAT(reject("generate_meeting_notes", {{"meetingId", meeting}, {"model", "m"}, {"templatePrompt", ""}}),
                StartsWith("invalid args `vocabulary` for command `generate_meeting_notes`"));
    // The title is unchanged, so neither refused rename reached the row.
    EXPECT_EQ(scalar<std::string>("SELECT title FROM meetings WHERE id = '" + meeting + "'"), "Weekly");
}

TEST_F(NotesCommandsTest, AnUnknownMeeting) {
    EXPECT_EQ(reject("republish_meeting_to_tavro_notes", {{"meetingId", "nope"}}), "meeting not found");
    EXPECT_EQ(reject("generate_meeting_notes",
                     {{"meetingId", "nope"}, {"model", "m"}, {"templatePrompt", ""}, {"vocabulary", json::array()}}),
              "no transcript to summarize");
    // Renaming a meeting that does not exist is not an error: the command answers null, where the
    // two commands above reject.
    EXPECT_TRUE(resolve("update_meeting_title", {{"id", "nope"}, {"title", "x"}}).is_null());
}

}  // namespace
}  // namespace tavro::meetings::test
