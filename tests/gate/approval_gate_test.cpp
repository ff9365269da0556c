// Registering, resolving and lapsing approval continuations through the gate, on its real file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gate/approval_gate.hpp"
#include "gate/gate_fixture.hpp"

namespace tavro::gate {
namespace {

using test_support::GateTest;

// A binding is set by default because an approval without one mints no handle; pass std::nullopt
// to get that case.
RequestedCapability gate_requested(std::string route, std::optional<std::string> binding = "bind-1") {
    RequestedCapability capability;
    capability.route = std::move(route);
    capability.publisher_slug = "pub";
    capability.tool_name = "tool";
    capability.operation_class = "high-risk";
    capability.description = "Do it";
    capability.binding = std::move(binding);
    return capability;
}

// Calls the gate on state without holding a lock between calls, which lets the side_ helpers read
// and change the file at any point of a test.
class ApprovalGate : public GateTest {
protected:
    // A helper that returns a value cannot use ASSERT_TRUE, so a failed registration is recorded
    // and an empty result returned; the test then runs on with an empty approval id. The ttl is in
    // seconds, and its default of 604800 is 7 * 86400, seven days.
    RegisteredContinuation register_one(std::string const& conversation, RequestedCapability const& requested,
                                        ContinuationScope scope = ContinuationScope::Linear,
                                        std::int64_t ttl = 604800) {
        auto registered = approval_gate::register_continuation(*state, conversation, requested, scope, ttl);
        EXPECT_TRUE(registered) << registered.error().message;
        return registered ? *registered : RegisteredContinuation{};
    }
    // Moves the deadline into the past instead of waiting for it. The state stays pending, so it
    // is up to the next gate call to notice the lapse.
    void backdate_deadline(std::string const& approval_id) {
        side_sql("UPDATE approval_continuations SET expires_at = '2000-01-01T00:00:00.000Z' WHERE approval_id = '" +
                 approval_id + "'");
    }
    // Counts over every conversation in the file, so the expected numbers add up in the course of
    // a test.
    std::int64_t audits(std::string const& event) {
        return side_count("SELECT COUNT(*) FROM authorization_audit WHERE event = '" + event + "'");
    }
    // Reads the column directly, because a listing through the gate would itself expire overdue
    // rows and change what is being checked.
    std::string row_state(std::string const& approval_id) {
        return side_text("SELECT state FROM approval_continuations WHERE approval_id = '" + approval_id + "'");
    }
};

// Zero and negative lifetimes are raised to one second, so a new approval never starts out already
// expired.
TEST_F(ApprovalGate, TtlBelowOneSecondGivesOneSecondAndSevenDaysStaySevenDays) {
    struct Case {
        std::int64_t ttl;
        std::int64_t seconds;
    };
    // Each lifetime gets a conversation of its own; in a shared one the same request could be
    // answered with the row still pending from the case before.
    for (auto const& [ttl, seconds] : {Case{0, 1}, Case{1, 1}, Case{-5, 1}, Case{604800, 604800}}) {
        auto const registered =
            register_one("conv-" + std::to_string(ttl), gate_requested("web"), ContinuationScope::Linear, ttl);
        // julianday counts in days, so the difference is multiplied by 86400 to get seconds. The
        // rounding is needed because fractions of a day are not exact in floating point.
        auto const diff = side_count(
            "SELECT CAST(ROUND((julianday(expires_at) - julianday(created_at)) * 86400) AS INTEGER) FROM "
            "approval_continuations WHERE approval_id = '" +
            registered.row.approval_id + "'");
        EXPECT_EQ(diff, seconds) << ttl;
    }
}

// Conversation, route and binding are the same for both, so only the escaping keeps them apart.
// Without it both would read gateway|a|b|c||bind-1 and the second would be handed the first one's
// approval.
TEST_F(ApprovalGate, ABarInsideASlugOrToolIsAnotherRequest) {
    auto slug_bar = gate_requested("gateway");
    slug_bar.publisher_slug = "a|b";
    slug_bar.tool_name = "c";
    auto tool_bar = gate_requested("gateway");
    tool_bar.publisher_slug = "a";
    tool_bar.tool_name = "b|c";
    auto const first = register_one("conv-a", slug_bar);
    auto const second = register_one("conv-a", tool_bar);
    EXPECT_FALSE(second.deduplicated);
    EXPECT_NE(second.row.approval_id, first.row.approval_id);
    EXPECT_EQ(second.row.requested.tool_name, "b|c");
}

// A repeated request must lead to the same approval, so that the user is not asked twice and a
// token given out earlier keeps working.
TEST_F(ApprovalGate, RegisteringTwiceWhilePendingReturnsTheFirst) {
    auto const first = register_one("conv-a", gate_requested("gateway"), ContinuationScope::Linear);
    // Scope and lifetime differ here on purpose. They are not part of what makes a request the
    // same, and they do not alter the stored row: it stays Linear with its first deadline.
    auto const again = register_one("conv-a", gate_requested("gateway"), ContinuationScope::Branch, 5);
    EXPECT_FALSE(first.deduplicated);
    EXPECT_TRUE(again.deduplicated);
    EXPECT_EQ(again.row.approval_id, first.row.approval_id);
    EXPECT_EQ(again.row.resume_token, first.row.resume_token);
    EXPECT_EQ(again.row.expires_at, first.row.expires_at);
    EXPECT_EQ(again.row.scope, ContinuationScope::Linear);
    // The repeat writes no audit entry of its own.
    EXPECT_EQ(audits("approval_requested"), 1);

    // Another conversation, or the first one after its deadline, makes a new one.
    auto const other = register_one("conv-b", gate_requested("gateway"));
    EXPECT_NE(other.row.approval_id, first.row.approval_id);
    backdate_deadline(first.row.approval_id);
    // No sweep is called in between: registering expires the overdue row itself, with its audit
    // entry, and then makes the new one.
    auto const after = register_one("conv-a", gate_requested("gateway"));
    EXPECT_FALSE(after.deduplicated);
    EXPECT_EQ(row_state(first.row.approval_id), "expired");
    EXPECT_EQ(audits("approval_expired"), 1);
    // One each for the first request, the one in conv-b and the one after the deadline.
    EXPECT_EQ(audits("approval_requested"), 3);
}

// Each case registers a request, may move its deadline back, then acts on it once or twice. The
// outcome checked is that of the last action.
TEST_F(ApprovalGate, ResolutionsAndExpiriesFollowTheTable) {
    struct Case {
        std::string name;
        std::string route;
        bool binding;
        bool backdate;
        std::optional<ResolveDecision> first;  // none: an explicit expiry
        // None leaves the outcome of the first action as the one to check.
        std::optional<ResolveDecision> second;
        // Whether the last action itself moved the row, not whether the row was ever settled.
        bool changed;
        ContinuationState state;
        // Whether the last action returned a handle. After a second approval this is false: the
        // handle is given out only by the call that approves.
        bool handle;
        std::string audit;
    };
    // An approval past the deadline counts as a change, because the call moves the row from
    // pending to expired, but it yields no handle. A later denial then finds the row settled and
    // changes nothing.
    std::vector<Case> const cases{
        {"approve mints", "web", true, false, ResolveDecision::Approve, std::nullopt, true, ContinuationState::Approved,
         true, "approval_approved"},
        {"approve twice", "web", true, false, ResolveDecision::Approve, ResolveDecision::Approve, false,
         ContinuationState::Approved, false, "approval_approved"},
        {"deny after approve", "gateway", true, false, ResolveDecision::Approve, ResolveDecision::Deny, false,
         ContinuationState::Approved, false, "approval_approved"},
        {"approve without binding", "shell", false, false, ResolveDecision::Approve, std::nullopt, true,
         ContinuationState::Approved, false, "approval_approved"},
        {"approve an unknown route", "Shell", true, false, ResolveDecision::Approve, std::nullopt, true,
         ContinuationState::Approved, false, "approval_approved"},
        {"approve past the deadline", "web", true, true, ResolveDecision::Approve, std::nullopt, true,
         ContinuationState::Expired, false, "approval_expired"},
        {"deny an expired one", "web", true, true, ResolveDecision::Approve, ResolveDecision::Deny, false,
         ContinuationState::Expired, false, "approval_expired"},
        {"deny", "mcp", true, false, ResolveDecision::Deny, std::nullopt, true, ContinuationState::Denied, false,
         "approval_denied"},
        {"skip", "mcp", true, false, ResolveDecision::Skip, std::nullopt, true, ContinuationState::Skipped, false,
         "approval_skipped"},
        {"expire pending", "mcp", true, false, std::nullopt, std::nullopt, true, ContinuationState::Expired, false,
         "approval_expired"},
        {"expire approved", "mcp", true, false, ResolveDecision::Approve, std::nullopt, false,
         ContinuationState::Approved, false, "approval_approved"},
    };
    // Numbers the conversations, so that each case can count its audit entries apart from the
    // others.
    int index = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const conversation = "conv-" + std::to_string(index++);
        auto const registered = register_one(
            conversation, gate_requested(c.route, c.binding ? std::optional<std::string>("b") : std::nullopt));
        auto const& id = registered.row.approval_id;
        auto const& token = registered.row.resume_token;
        if (c.backdate) backdate_deadline(id);
        Result<ResolveOutcome> outcome = c.first ? approval_gate::resolve_continuation(*state, id, token, *c.first)
                                                 : approval_gate::expire_continuation(*state, id, token);
        // A fatal failure here ends the whole test, so the cases after it do not run; the trace
        // above names the one that failed.
        ASSERT_TRUE(outcome) << outcome.error().message;
        // The table has no value for an explicit expiry as the second action, so that case is
        // picked by its name. Rename it in the table and its second step is silently skipped.
        if (c.second) {
            outcome = approval_gate::resolve_continuation(*state, id, token, *c.second);
        } else if (c.name == "expire approved") {
            outcome = approval_gate::expire_continuation(*state, id, token);
        }
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_EQ(outcome->changed, c.changed);
        EXPECT_EQ(outcome->state, c.state);
        EXPECT_EQ(outcome->dispatch_handle.has_value(), c.handle);
        // Exactly one entry of the expected kind for this approval, also when there were two
        // actions.
        EXPECT_EQ(side_count("SELECT COUNT(*) FROM authorization_audit WHERE conversation_id = '" + conversation +
                             "' AND event = '" + c.audit + "' AND subject_id = '" + id + "'"),
                  1);
        // Exactly one entry besides the request, so an action that changed nothing left no trace
        // of another kind either.
        EXPECT_EQ(side_count("SELECT COUNT(*) FROM authorization_audit WHERE conversation_id = '" + conversation +
                             "' AND event <> 'approval_requested'"),
                  1);
        // Only "approve mints" gets here, which is why the expected route can be a fixed "web".
        // IFNULL is needed because a NULL lease would turn the whole joined text into NULL.
        if (outcome->dispatch_handle) {
            EXPECT_EQ(
                side_text("SELECT route || '|' || publisher_slug || '|' || tool_name || '|' || binding || '|' "
                          "|| conversation_id || '|' || IFNULL(lease_id, 'none') FROM dispatch_handles WHERE id = '" +
                          *outcome->dispatch_handle + "'"),
                "web|pub|tool|b|" + conversation + "|none");
        }
    }
}

TEST_F(ApprovalGate, WrongTokenAndUnknownIdChangeNothing) {
    auto const registered = register_one("conv-a", gate_requested("web"));
    auto const wrong =
        approval_gate::resolve_continuation(*state, registered.row.approval_id, "nope", ResolveDecision::Approve);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, kInvalidResumeToken);
    // One blank at the end is enough to be refused: the token is compared as it is, without
    // trimming.
    auto const lapse =
        approval_gate::expire_continuation(*state, registered.row.approval_id, registered.row.resume_token + " ");
    ASSERT_FALSE(lapse);
    EXPECT_EQ(lapse.error().message, kInvalidResumeToken);
    // The token is real but belongs to another row; an unknown id has its own error text.
    auto const unknown =
        approval_gate::resolve_continuation(*state, "missing", registered.row.resume_token, ResolveDecision::Deny);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, kUnknownContinuation);
    EXPECT_EQ(row_state(registered.row.approval_id), "pending");
    EXPECT_EQ(audits("approval_approved") + audits("approval_expired"), 0);
}

// Approving and minting succeed or fail together. If the approval stayed while the mint failed,
// the row would be settled for good with no handle to show for it.
TEST_F(ApprovalGate, AFailedMintLeavesTheApprovalPendingAndAnswerable) {
    auto const registered = register_one("conv-a", gate_requested("web"));
    // The trigger makes the insert of the handle fail in the middle of the approval, with a text
    // that can be recognised in the error.
    side_sql(
        "CREATE TRIGGER refuse_handles BEFORE INSERT ON dispatch_handles BEGIN SELECT RAISE(ABORT, 'mint refused'); "
        "END;");
    auto const failed = approval_gate::resolve_continuation(*state, registered.row.approval_id,
                                                            registered.row.resume_token, ResolveDecision::Approve);
    ASSERT_FALSE(failed);
    // Searched for as a part, since the error may carry more text around the trigger's own.
    EXPECT_NE(failed.error().message.find("mint refused"), std::string::npos) << failed.error().message;
    EXPECT_EQ(row_state(registered.row.approval_id), "pending");
    EXPECT_EQ(audits("approval_approved"), 0);

    side_sql("DROP TRIGGER refuse_handles;");
    // The same id and token work once the cause is gone, so the failed attempt used up neither.
    auto const retried = approval_gate::resolve_continuation(*state, registered.row.approval_id,
                                                             registered.row.resume_token, ResolveDecision::Approve);
    ASSERT_TRUE(retried) << retried.error().message;
    EXPECT_TRUE(retried->changed);
    EXPECT_TRUE(retried->dispatch_handle.has_value());
}

// conv-B is registered before conv-A so that order of registration and byte order differ, and the
// two results below cannot be mixed up.
TEST_F(ApprovalGate, ListsSweepOverdueAndExpireAllReturnsConversationsInByteOrder) {
    auto const b1 = register_one("conv-B", gate_requested("web"));
    auto const a1 = register_one("conv-A", gate_requested("web"), ContinuationScope::Branch);
    // Another route makes this a second request in conv-A instead of a repeat of the first.
    auto const a2 = register_one("conv-A", gate_requested("mcp"));
    auto const late = register_one("conv-C", gate_requested("web"));
    backdate_deadline(late.row.approval_id);

    // The listing first expires the overdue row of conv-C with an audit entry, then returns the
    // three that remain, in the order they were registered.
    auto const pending = approval_gate::list_pending_continuations_all(*state);
    ASSERT_TRUE(pending) << pending.error().message;
    std::vector<std::string> ids;
    for (auto const& row : *pending)
        ids.push_back(row.approval_id);
    EXPECT_EQ(ids, (std::vector<std::string>{b1.row.approval_id, a1.row.approval_id, a2.row.approval_id}));
    EXPECT_EQ(row_state(late.row.approval_id), "expired");
    EXPECT_EQ(audits("approval_expired"), 1);

    // Unlike the pending list, the list of one conversation still shows settled rows.
    auto const listed = approval_gate::list_continuations(*state, "conv-C");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().state, ContinuationState::Expired);

    auto const conversations = approval_gate::expire_all_pending_continuations(*state);
    ASSERT_TRUE(conversations) << conversations.error().message;
    // conv-A had two pending rows but is named once.
    EXPECT_EQ(*conversations, (std::vector<std::string>{"conv-A", "conv-B"}));
    // One from the listing above and three from this call: b1, a1 and a2.
    EXPECT_EQ(audits("approval_expired"), 4);
    auto const none = approval_gate::expire_all_pending_continuations(*state);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // The row has expired by now, yet its conversation is still found; an unknown id gives a
    // success without a value.
    auto const owner = approval_gate::conversation_for_approval(*state, a2.row.approval_id);
    ASSERT_TRUE(owner);
    EXPECT_EQ(*owner, std::optional<std::string>("conv-A"));
    auto const nobody = approval_gate::conversation_for_approval(*state, "missing");
    ASSERT_TRUE(nobody);
    EXPECT_FALSE(nobody->has_value());
}

}  // namespace
}  // namespace tavro::gate
