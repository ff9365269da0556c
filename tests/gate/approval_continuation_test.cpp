// The approval continuation store on the gate's real file.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gate/approval_continuation.hpp"
#include "gate/gate_fixture.hpp"
#include "support/log_capture.hpp"

namespace tavro::gate {
namespace {

using test_support::GateTest;

// Command, host, target and binding keep their defaults, so each test sets only what it is about.
// The slug "pub" and the tool "tool" reappear in expected fingerprints and audit text below.
RequestedCapability requested(std::string route) {
    RequestedCapability capability;
    capability.route = std::move(route);
    capability.publisher_slug = "pub";
    capability.tool_name = "tool";
    capability.operation_class = "high-risk";
    capability.description = "d";
    return capability;
}

// For the shell route the fingerprint holds the route, the program and the binding. "/usr/bin/Git
// status" gives git: the directory and the arguments are dropped and the case is folded, so it
// equals the one for "git log".
TEST(ContinuationFingerprint, KeepsOnlyWhatIdentifiesTheRequest) {
    auto shell = requested("shell");
    shell.command = "/usr/bin/Git status";
    shell.binding = "b1";
    auto plain = requested("shell");
    plain.command = "git log";
    plain.binding = "b1";
    // The slug differs on purpose: a shell fingerprint must not depend on the publisher.
    plain.publisher_slug = "other";
    EXPECT_EQ(approval_continuation::fingerprint(shell), "shell|git|b1");
    EXPECT_EQ(approval_continuation::fingerprint(plain), "shell|git|b1");
    plain.binding = "b2";
    EXPECT_NE(approval_continuation::fingerprint(plain), approval_continuation::fingerprint(shell));

    auto web = requested("web");
    // The host is trimmed and lower-cased before it is joined. The empty part after the last bar
    // is the missing binding.
    web.host = " Example.COM ";
    EXPECT_EQ(approval_continuation::fingerprint(web), "web|example.com|");
    // A gateway request has five parts: route, slug, tool, target and binding. The last two are
    // unset here, hence the two bars at the end.
    EXPECT_EQ(approval_continuation::fingerprint(requested("gateway")), "gateway|pub|tool||");
    // Routes match in exact case, so "Shell" takes the general form: its target counts and its
    // command is left out.
    auto odd = requested("Shell");
    odd.command = "git";
    odd.target = "t";
    EXPECT_EQ(approval_continuation::fingerprint(odd), "Shell|pub|tool|t|");
}

// Joined without escaping, the first two requests would both read gateway|a|b|c|| and an approval
// of one could be taken for the other.
TEST(ContinuationFingerprint, PartsHoldingABarOrBackslashCannotRunIntoTheirNeighbours) {
    auto slug_bar = requested("gateway");
    slug_bar.publisher_slug = "a|b";
    slug_bar.tool_name = "c";
    auto tool_bar = requested("gateway");
    tool_bar.publisher_slug = "a";
    tool_bar.tool_name = "b|c";
    EXPECT_EQ(approval_continuation::fingerprint(slug_bar), R"(gateway|a\|b|c||)");
    EXPECT_EQ(approval_continuation::fingerprint(tool_bar), R"(gateway|a|b\|c||)");
    // A backslash of its own cannot fake an escaped bar.
    auto slash = requested("gateway");
    // Without escaping, this pair too would come out alike, as gateway|a\||c||.
    slash.publisher_slug = R"(a\)";
    slash.tool_name = "|c";
    auto escaped_bar = requested("gateway");
    escaped_bar.publisher_slug = R"(a\|)";
    escaped_bar.tool_name = "c";
    EXPECT_NE(approval_continuation::fingerprint(slash), approval_continuation::fingerprint(escaped_bar));
    auto web = requested("web");
    web.host = "h";
    web.binding = "x|y";
    EXPECT_EQ(approval_continuation::fingerprint(web), R"(web|h|x\|y)");
}

// Gives the store functions a locked connection that lasts over several calls. The tests call
// release() before they use the side_ helpers or go through state themselves.
class ContinuationStore : public GateTest {
protected:
    // Locks on first use and keeps the lock in m_locked, so repeated calls in a test share it.
    // After release() the next call locks again; a reference taken earlier must not be used past
    // that point.
    database::Db& db() {
        if (!m_locked) m_locked.emplace(std::move(state->lock_connection().value()));
        return *m_locked->db;
    }
    void release() { m_locked.reset(); }
    // Builds a row for direct insertion, past the gate's own registration. Each row has the same
    // request and so the same fingerprint; tests tell them apart by id and conversation. An expiry
    // of "x" serves where the deadline plays no part.
    ContinuationRow row(std::string id, std::string conversation, ContinuationState state_value,
                        std::string expires_at) {
        ContinuationRow out;
        out.approval_id = std::move(id);
        out.conversation_id = std::move(conversation);
        out.requested = requested("gateway");
        // Computed from the stored request itself, so a lookup with the fingerprint of
        // requested("gateway") finds the row.
        out.fingerprint = approval_continuation::fingerprint(out.requested);
        out.resume_token = "token";
        out.created_at = "2025-01-01T00:00:00.000Z";
        out.expires_at = std::move(expires_at);
        out.state = state_value;
        return out;
    }
    // Goes through db() and therefore takes the lock; call it before release(), not after.
    std::string now() { return current_timestamp(db()).value(); }

    // Empty while the fixture holds no lock.
    std::optional<ToolAuthorizationState::Locked> m_locked;
};

// Pins the boundary: at the very moment of expiry a row is no longer found as pending and is
// already overdue, so there is no instant at which neither holds.
TEST_F(ContinuationStore, AnExpiryEqualToNowIsOverdueButNotFoundAsPending) {
    auto const at = now();
    ASSERT_TRUE(approval_continuation::insert_continuation(db(), row("a1", "c1", ContinuationState::Pending, at)));
    auto const fp = approval_continuation::fingerprint(requested("gateway"));
    auto found = approval_continuation::find_pending_by_fingerprint(db(), "c1", fp, at);
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->has_value());
    // The same lookup with an earlier time succeeds, which shows that the miss above came from the
    // deadline and not from the conversation or the fingerprint.
    auto before = approval_continuation::find_pending_by_fingerprint(db(), "c1", fp, "2024-01-01T00:00:00.000Z");
    ASSERT_TRUE(before && before->has_value());
    auto expired = approval_continuation::expire_overdue(db(), "c1", at);
    ASSERT_TRUE(expired);
    ASSERT_EQ(expired->size(), 1u);
    EXPECT_EQ(expired->front().state, ContinuationState::Pending);  // as read before the update
    auto stored = approval_continuation::find_by_id(db(), "a1");
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_EQ((*stored)->state, ContinuationState::Expired);
    // The sweep stamps the time it was given.
    EXPECT_EQ((*stored)->resolved_at, at);
}

// The returned flag says whether this call settled the row. A late second answer is a success with
// false, not an error, and leaves both the state and the time of the first.
TEST_F(ContinuationStore, SettlingIsOnceAndFinal) {
    ASSERT_TRUE(approval_continuation::insert_continuation(
        db(), row("a1", "c1", ContinuationState::Pending, "2999-01-01T00:00:00.000Z")));
    EXPECT_EQ(approval_continuation::settle_if_pending(db(), "a1", ContinuationState::Approved, "t1"),
              Result<bool>(true));
    EXPECT_EQ(approval_continuation::settle_if_pending(db(), "a1", ContinuationState::Denied, "t2"),
              Result<bool>(false));
    auto stored = approval_continuation::find_by_id(db(), "a1");
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_EQ((*stored)->state, ContinuationState::Approved);
    EXPECT_EQ((*stored)->resolved_at, "t1");
}

// Of the five rows only d, e1 and e2 count: "ok" was approved and "o" belongs to another
// conversation. That gives 1 denied and 2 expired, with the middle count at 0.
TEST_F(ContinuationStore, DisclosureCountsEachRefusalOnce) {
    ASSERT_TRUE(approval_continuation::insert_continuation(db(), row("d", "c1", ContinuationState::Denied, "x")));
    ASSERT_TRUE(approval_continuation::insert_continuation(db(), row("e1", "c1", ContinuationState::Expired, "x")));
    ASSERT_TRUE(approval_continuation::insert_continuation(db(), row("e2", "c1", ContinuationState::Expired, "x")));
    ASSERT_TRUE(approval_continuation::insert_continuation(db(), row("ok", "c1", ContinuationState::Approved, "x")));
    ASSERT_TRUE(approval_continuation::insert_continuation(db(), row("o", "c2", ContinuationState::Denied, "x")));
    EXPECT_EQ(approval_continuation::disclose_settled(db(), "c1", "t"),
              Result<DisclosedCounts>(DisclosedCounts{1, 0, 2}));
    // The first call marked its rows as disclosed, so the second finds nothing left to report.
    EXPECT_EQ(approval_continuation::disclose_settled(db(), "c1", "t2"), Result<DisclosedCounts>(DisclosedCounts{}));
    release();
    // Three rows with the time 't' show that the second call stamped none of them again; three
    // with any time show that the approved row and the one in c2 stayed unmarked.
    EXPECT_EQ(side_count("SELECT COUNT(*) FROM approval_continuations WHERE disclosed_at = 't'"), 3);
    EXPECT_EQ(side_count("SELECT COUNT(*) FROM approval_continuations WHERE disclosed_at IS NOT NULL"), 3);
}

// One damaged row must not hide the readable ones in a list, yet asking for that row by its id
// must report the damage.
TEST_F(ContinuationStore, UnreadableRowsAreSkippedInListsAndFailLookups) {
    ASSERT_TRUE(approval_continuation::insert_continuation(db(), row("good", "c1", ContinuationState::Pending, "x")));
    ASSERT_TRUE(approval_continuation::insert_continuation(db(), row("cap", "c1", ContinuationState::Pending, "x")));
    ASSERT_TRUE(approval_continuation::insert_continuation(db(), row("scope", "c1", ContinuationState::Pending, "x")));
    ASSERT_TRUE(approval_continuation::insert_continuation(db(), row("json", "c1", ContinuationState::Pending, "x")));
    release();
    // Plain SQL is used because the enums cannot express these values: a state in the wrong case,
    // an unknown scope, and a request whose JSON lacks its description.
    side_sql(
        "UPDATE approval_continuations SET state = 'Pending' WHERE approval_id = 'cap';"
        "UPDATE approval_continuations SET scope = 'tree' WHERE approval_id = 'scope';"
        "UPDATE approval_continuations SET requested_json = json_remove(requested_json, '$.description') WHERE "
        "approval_id = 'json';");
    // Has to exist before the listing, whose skip messages are counted below, one for each damaged
    // row.
    test::LogCapture logs;
    auto rows = approval_continuation::rows_for_conversation(db(), "c1");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().approval_id, "good");
    EXPECT_EQ(logs.lines_containing("[approval-continuation] Skipping unreadable row: ").size(), 3u);
    // The lookup gives an error here, not an empty optional, so a damaged row is not mistaken for
    // a missing one.
    auto capital = approval_continuation::find_by_id(db(), "cap");
    ASSERT_FALSE(capital);
    EXPECT_EQ(capital.error().message,
              "Conversion error from type Text at index: 5, Unknown continuation state: Pending");
    auto scope = approval_continuation::find_by_id(db(), "scope");
    ASSERT_FALSE(scope);
    EXPECT_EQ(scope.error().message, "Conversion error from type Text at index: 4, Unknown continuation scope: tree");
}

// Runs the sweeps from narrow to wide over a pending row due in 2999, a pending one long overdue
// and a denied one.
TEST_F(ContinuationStore, TheWholeTableAndConversationExpiriesTouchOnlyPendingRows) {
    ASSERT_TRUE(approval_continuation::insert_continuation(
        db(), row("a", "c1", ContinuationState::Pending, "2999-01-01T00:00:00.000Z")));
    ASSERT_TRUE(approval_continuation::insert_continuation(
        db(), row("b", "c2", ContinuationState::Pending, "2000-01-01T00:00:00.000Z")));
    ASSERT_TRUE(approval_continuation::insert_continuation(db(), row("c", "c2", ContinuationState::Denied, "x")));
    auto overdue = approval_continuation::expire_overdue_all(db(), now());
    ASSERT_TRUE(overdue);
    ASSERT_EQ(overdue->size(), 1u);
    EXPECT_EQ(overdue->front().approval_id, "b");
    // This sweep ignores the deadline: row "a" lapses although it is due only in 2999.
    auto for_c1 = approval_continuation::expire_pending_for_conversation(db(), "c1", now());
    ASSERT_TRUE(for_c1);
    ASSERT_EQ(for_c1->size(), 1u);
    // With "a" and "b" expired and "c" denied nothing is pending, and that is an empty success,
    // not an error.
    auto rest = approval_continuation::expire_all_pending(db(), now());
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->empty());
    auto pending = approval_continuation::pending_rows(db());
    ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->empty());
}

// A sweep that cannot read its rows must return the error and change nothing, or rows would expire
// without the caller learning which.
TEST_F(ContinuationStore, AFailedStepFailsTheSweepBeforeAnyRowIsExpired) {
    ASSERT_TRUE(approval_continuation::insert_continuation(
        db(), row("a", "c1", ContinuationState::Pending, "2000-01-01T00:00:00.000Z")));
    ASSERT_TRUE(approval_continuation::insert_continuation(
        db(), row("b", "c1", ContinuationState::Pending, "2000-01-01T00:00:01.000Z")));
    // Read before the release, since now() would take the lock again.
    auto const at = now();
    release();
    using Sweep = std::function<Result<std::vector<ContinuationRow>>(database::Db&)>;
    // The parameter db hides the fixture's db(), so each sweep runs on the connection whose next
    // step is set to be interrupted.
    std::vector<std::pair<std::string, Sweep>> const sweeps{
        {"overdue", [&](database::Db& db) { return approval_continuation::expire_overdue(db, "c1", at); }},
        {"overdue_all", [&](database::Db& db) { return approval_continuation::expire_overdue_all(db, at); }},
        {"conversation",
         [&](database::Db& db) { return approval_continuation::expire_pending_for_conversation(db, "c1", at); }},
        {"all", [&](database::Db& db) { return approval_continuation::expire_all_pending(db, at); }},
    };
    for (auto const& [name, sweep] : sweeps) {
        // An empty outer optional means the callback never ran; the inner result is the sweep's
        // own.
        std::optional<Result<std::vector<ContinuationRow>>> swept;
        state->run_locked_for_testing([&](database::Db& db) {
            // Set again for each sweep and right before it, so that the interruption hits the
            // sweep's own first step.
            db.interrupt_next_step_for_testing();
            swept = sweep(db);
        });
        ASSERT_TRUE(swept) << name;
        ASSERT_FALSE(*swept) << name;
        EXPECT_EQ(swept->error().message, "interrupted") << name;
        // Both rows being still pending also means that the next sweep in the loop starts from the
        // same data.
        EXPECT_EQ(side_count("SELECT COUNT(*) FROM approval_continuations WHERE state = 'pending'"), 2) << name;
    }
}

TEST_F(ContinuationStore, ExpiringOverdueRowsWithTheirAuditEntries) {
    ASSERT_TRUE(approval_continuation::insert_continuation(
        db(), row("a", "c1", ContinuationState::Pending, "2000-01-01T00:00:00.000Z")));
    expire_overdue_audited(db(), "c1", now());
    release();
    // In SQLite a NULL operand makes the whole || result NULL, so a match proves that all five
    // columns were filled in.
    EXPECT_EQ(
        side_text("SELECT event || '|' || subject_id || '|' || route || '|' || publisher_slug || '|' || tool_name "
                  "FROM authorization_audit"),
        "approval_expired|a|gateway|pub|tool");
}

// A missing binding or an unknown route gives a success without a handle, so an approval can stand
// even where nothing can be minted.
TEST_F(ContinuationStore, MintingForAnApprovedCapabilityNeedsARouteAndABinding) {
    auto approved = row("a", "c1", ContinuationState::Approved, "x");
    EXPECT_EQ(mint_handle_for_capability(db(), approved, now()), Result<std::optional<std::string>>(std::nullopt));
    approved.requested.binding = "bind";
    approved.requested.route = "Gateway";
    // The route is compared in exact case: "Gateway" gets no handle although its binding is set.
    EXPECT_EQ(mint_handle_for_capability(db(), approved, now()), Result<std::optional<std::string>>(std::nullopt));
    approved.requested.route = "gateway";
    auto minted = mint_handle_for_capability(db(), approved, now());
    ASSERT_TRUE(minted && minted->has_value());
    // Minting does not look for an earlier handle. Each call makes a new one, so a caller that
    // wants one handle per approval has to see to that itself.
    auto again = mint_handle_for_capability(db(), approved, now());
    ASSERT_TRUE(again && again->has_value());
    EXPECT_NE(**again, **minted);
    release();
    // Both handles are good for one use and belong to no lease.
    EXPECT_EQ(side_count("SELECT COUNT(*) FROM dispatch_handles WHERE uses_remaining = 1 AND lease_id IS NULL AND "
                         "binding = 'bind' AND route = 'gateway'"),
              2);
}

}  // namespace
}  // namespace tavro::gate
