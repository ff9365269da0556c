// Deleting published notes from the notes service, against the vendor stand-in: retries on 408 and
// 5xx with the 2 s and 4 s waits (recorded, not slept), 404 as erased, the UUID check before any
// request, and the signed-out stop.
#include "meetings/note_deletes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "erasure/erasure_test_support.hpp"
#include "meetings/recorded_waits.hpp"

namespace tavro::meetings {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Both ids pass the UUID check and differ only in the first digit.
constexpr char kNoteA[] = "0f0e0d0c-0b0a-4908-8706-050403020100";
constexpr char kNoteB[] = "1f0e0d0c-0b0a-4908-8706-050403020100";

class NoteDeletes : public erasure::test::ErasureTest {
protected:
    NotesErasure erase(std::vector<std::string> ids) {
        return app->run(erase_meeting_notes(app->app(), ana.id, std::move(ids),
                                            NoteDeleteOptions{.api_base = vendor->origin(), .timers = &timers}));
    }
    ::tavro::test::RecordedWaits timers;
};

TEST_F(NoteDeletes, RetriesOn503ThenGivesUpAfterThreeAttempts) {
    ::tavro::test::LogCapture logs;
    // Three attempts have only two gaps, so the waits are 2 s and 4 s, and the retry warning
    // appears twice. The last 503 ends the note with a failure line instead. `deleted_notes`
    // counts requests, including those that did not delete anything.
    vendor->queue_note_delete_statuses({503, 503, 503});
    auto const outcome = erase({kNoteA});
    EXPECT_EQ(outcome.erased, 0U);
    EXPECT_EQ(outcome.failed, 1U);
    EXPECT_THAT(timers.waits(), ElementsAre(std::chrono::seconds(2), std::chrono::seconds(4)));
    EXPECT_EQ(vendor->deleted_notes().size(), 3U);
    EXPECT_THAT(logs.lines_containing("[meeting] tavro-notes request retryable status=503"), ::testing::SizeIs(2));
    EXPECT_THAT(logs.lines_containing("[meeting] tavro-notes note delete failed for " + std::string(kNoteA) +
                                      ": tavro-notes delete returned 503"),
                ::testing::SizeIs(1));
}

TEST_F(NoteDeletes, A408ThenSuccessA404AndOtherStatuses) {
    vendor->add_published_note(kNoteA);
    // The 408 is used up by the first request for `kNoteA` and the second one succeeds. `kNoteB`
    // gets its 404 at once, which makes three requests and one wait. The later 403 adds a fourth.
    vendor->queue_note_delete_statuses({408});
    auto const outcome = erase({kNoteA, kNoteB});  // kNoteB is unknown: 404 counts as erased
    EXPECT_EQ(outcome.erased, 2U);
    EXPECT_THAT(outcome.erased_ids, ElementsAre(kNoteA, kNoteB));
    EXPECT_THAT(timers.waits(), ElementsAre(std::chrono::seconds(2)));
    vendor->queue_note_delete_statuses({403});
    auto const refused = erase({kNoteA});
    EXPECT_EQ(refused.failed, 1U);
    EXPECT_EQ(vendor->deleted_notes().size(), 4U) << "403 is not retried";
}

TEST_F(NoteDeletes, ANonUuidIdIsNeverSentAndASignedOutProfileStops) {
    ::tavro::test::LogCapture logs;
    // The malformed id counts as failed but does not stop the batch: the next id is still sent.
    // `kNoteA` was not published in this test, so it too is erased by way of a 404.
    auto const refused = erase({"../../etc", kNoteA});
    EXPECT_EQ(refused.failed, 1U);
    EXPECT_EQ(refused.erased, 1U);
    EXPECT_THAT(vendor->deleted_notes(), ElementsAre(kNoteA));
    EXPECT_THAT(logs.lines_containing("refusing to DELETE tavro-notes with non-uuid note id: ../../etc"),
                ::testing::SizeIs(1));
    tavro::test::must(credential_store::delete_profile_credentials(app->app(), ana.id));
    // Without credentials each id counts as failed and the outcome says why. The request count
    // stays at the one from before the sign-out.
    auto const signed_out = erase({kNoteA, kNoteB});
    EXPECT_TRUE(signed_out.signed_out);
    EXPECT_EQ(signed_out.failed, 2U);
    EXPECT_EQ(vendor->deleted_notes().size(), 1U);
}

}  // namespace
}  // namespace tavro::meetings
