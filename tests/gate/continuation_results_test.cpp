// The continuation records as the page and the model see them.
#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "gate/continuation_results.hpp"
#include "gate/gate_records.hpp"

namespace tavro::gate {
namespace {

// Compares the JSON and text made from a continuation row against whole expected strings, so
// member order counts as well as content. The row tests start from the one row built here and
// change just the fields they are about. That row feeds three forms: the page's view, the model's
// result with sorted keys, and the registration answer, which embeds the model's result and is the
// one place where the resume token is expected. Task state names, resolve outcomes and the
// completion notice are checked from plain values.
ContinuationRow continuation_row(ContinuationState state, ContinuationScope scope) {
    ContinuationRow row;
    row.approval_id = "a-1";
    row.conversation_id = "conv-1";
    row.fingerprint = "gateway|pub|tool||";
    row.resume_token = "secret-token";
    row.requested.route = "gateway";
    row.requested.publisher_slug = "pub";
    row.requested.tool_name = "tool";
    row.requested.operation_class = "unclassified";
    row.requested.description = "Use tool";
    row.created_at = "2026-03-01T10:00:00.000Z";
    row.expires_at = "2026-03-08T10:00:00.000Z";
    // Both times are filled whatever the state, so when a form leaves them out, that is the form's
    // doing and not an empty field.
    row.resolved_at = "2026-03-02T10:00:00.000Z";
    row.disclosed_at = "2026-03-03T10:00:00.000Z";
    row.state = state;
    row.scope = scope;
    return row;
}

// Scope is seen to matter for a pending row: Linear waits as a whole, while Branch still counts as
// running with some actions blocked. The settled states are checked with one scope each.
TEST(ContinuationResults, TaskStateFollowsStateAndScope) {
    struct Case {
        ContinuationState state;
        ContinuationScope scope;
        std::string_view name;
    };
    for (auto const& [state, scope, name] : {
             Case{ContinuationState::Pending, ContinuationScope::Linear, "waiting_for_approval"},
             Case{ContinuationState::Pending, ContinuationScope::Branch, "running_with_blocked_actions"},
             Case{ContinuationState::Approved, ContinuationScope::Linear, "running"},
             Case{ContinuationState::Denied, ContinuationScope::Branch, "approval_denied"},
             Case{ContinuationState::Skipped, ContinuationScope::Linear, "action_skipped"},
             Case{ContinuationState::Expired, ContinuationScope::Linear, "approval_expired"},
         }) {
        EXPECT_EQ(continuation_task_state_name(state, scope), name) << state_name(state);
    }
}

TEST(ContinuationResults, ViewLeavesOutTheTokenAndResolvedAtWhilePending) {
    auto pending = continuation_row(ContinuationState::Pending, ContinuationScope::Branch);
    pending.resolved_at.reset();
    // disclosed_at is still set on this row and must not show. The request's unset command,
    // binding, target and skill slug must be left out too, not written as null.
    EXPECT_EQ(
        continuation_view(pending).dump(),
        R"({"approvalId":"a-1","taskId":"conv-1","blockedScope":"branch","state":"pending",)"
        R"("taskState":"running_with_blocked_actions","requestedCapability":{"route":"gateway",)"
        R"("publisherSlug":"pub","toolName":"tool","operationClass":"unclassified","description":"Use tool",)"
        R"("isDestructive":false},"createdAt":"2026-03-01T10:00:00.000Z","expiresAt":"2026-03-08T10:00:00.000Z"})");
    // A pending row that somehow has a resolution time still shows none.
    EXPECT_FALSE(continuation_view(continuation_row(ContinuationState::Pending, ContinuationScope::Linear))
                     .contains("resolvedAt"));

    // The same stored resolution time is shown once the state is no longer Pending, so the state
    // decides, not whether the time is present.
    auto const expired = continuation_view(continuation_row(ContinuationState::Expired, ContinuationScope::Linear));
    EXPECT_EQ(expired.at("resolvedAt"), "2026-03-02T10:00:00.000Z");
    // Searching the whole text also catches a member nested at a deeper level. "disclosed" is only
    // the start of a name, so it matches both a camelCase and a snake_case spelling.
    std::string const text = expired.dump();
    EXPECT_EQ(text.find("secret-token"), std::string::npos);
    EXPECT_EQ(text.find("disclosed"), std::string::npos);
    EXPECT_EQ(text.find("fingerprint"), std::string::npos);
}

// Filling the optional fields gives the nested object more keys to sort: "binding" must come first
// and "target" before "toolName". The model also reads the status "approval_pending", where the
// page's view says "pending".
TEST(ContinuationResults, ModelResultSortsEveryLevelByKey) {
    auto row = continuation_row(ContinuationState::Pending, ContinuationScope::Linear);
    row.requested.command = "git push";
    row.requested.binding = "b";
    row.requested.target = "t";
    EXPECT_EQ(write_json(continuation_model_result(row)),
              R"({"approvalId":"a-1","blockedScope":"linear","expiresAt":"2026-03-08T10:00:00.000Z",)"
              R"("requestedCapability":{"binding":"b","command":"git push","description":"Use tool",)"
              R"("isDestructive":false,"operationClass":"unclassified","publisherSlug":"pub","route":"gateway",)"
              R"("target":"t","toolName":"tool"},"status":"approval_pending","taskId":"conv-1"})");
}

// A skill run's continuation keeps the skill it belongs to, stored and shown, so the page can
// scope a task lease to that skill; one stored before it had none reads back without it.
TEST(ContinuationResults, ASkillRunKeepsItsSlugStoredAndShown) {
    auto row = continuation_row(ContinuationState::Pending, ContinuationScope::Linear);
    row.requested.route = "skill";
    row.requested.command = "node build.mjs";
    row.requested.skill_slug = "release-notes";
    auto const stored = requested_text(row.requested);
    auto const read = read_requested_text(stored);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    // The whole request is compared after the round trip, so any field lost in the stored text
    // fails here, not just the slug.
    EXPECT_EQ(*read, row.requested);
    EXPECT_EQ(continuation_view(row).at("requestedCapability").at("skillSlug"), "release-notes");

    // With the slug cleared, the stored text must read back as an empty optional and not as an
    // empty string, and the view must drop the member.
    row.requested.skill_slug.reset();
    auto const older = read_requested_text(requested_text(row.requested));
    ASSERT_TRUE(older.has_value());
    EXPECT_FALSE(older->skill_slug.has_value());
    EXPECT_FALSE(continuation_view(row).at("requestedCapability").contains("skillSlug"));
}

TEST(ContinuationResults, RegistrationCarriesTheTokenAndTheModelResult) {
    RegisteredContinuation const registered{continuation_row(ContinuationState::Pending, ContinuationScope::Linear),
                                            true};
    auto const json = to_ordered_json(registered);
    std::vector<std::string> keys;
    for (auto const& [key, value] : json.items())
        keys.push_back(key);
    // Keys are collected in iteration order, so this holds only while the object keeps insertion
    // order. Sorted keys would put "blockedScope" ahead of "resumeToken".
    EXPECT_EQ(keys, (std::vector<std::string>{"approvalId", "resumeToken", "blockedScope", "taskState", "deduplicated",
                                              "modelResult"}));
    EXPECT_EQ(json.at("resumeToken"), "secret-token");
    EXPECT_EQ(json.at("taskState"), "waiting_for_approval");
    EXPECT_EQ(json.at("deduplicated"), true);
    // Embedding the model's result in an object of declared order must not disturb its own sorted
    // keys, so the two texts have to match exactly.
    EXPECT_EQ(json.at("modelResult").dump(), write_json(continuation_model_result(registered.row)));
    // The six are route, publisherSlug, toolName, operationClass, description and isDestructive.
    // Unset optional fields add nothing to the count.
    EXPECT_EQ(json.at("modelResult").at("requestedCapability").size(), 6u);
}

TEST(ContinuationResults, OutcomeWritesAHandleOnlyWhenMinted) {
    EXPECT_EQ(
        to_ordered_json(ResolveOutcome{true, ContinuationState::Approved, ContinuationScope::Linear, "h-1"}).dump(),
        R"({"changed":true,"state":"approved","taskState":"running","dispatchHandle":"h-1"})");
    // Leaving out the fourth value gives an outcome without a handle, and the member then
    // disappears instead of turning into null.
    EXPECT_EQ(to_ordered_json(ResolveOutcome{false, ContinuationState::Expired, ContinuationScope::Linear}).dump(),
              R"({"changed":false,"state":"expired","taskState":"approval_expired"})");
}

// The total picks the wording and zero counts are dropped from the list. For 2, 0, 1 the total is
// 3, so it reads "3 actions that were" followed by "2 denied, 1 expired". A total of 1 takes the
// singular, and a total of 0 gives no notice at all, not an empty one.
TEST(ContinuationResults, CompletionNoticeWordForWord) {
    struct Case {
        std::uint64_t denied, skipped, expired;
        std::optional<std::string> notice;
    };
    for (auto const& [denied, skipped, expired, notice] : {
             Case{0, 0, 0, std::nullopt},
             Case{1, 0, 0, "\n\n_This task finished with 1 action that was not performed: 1 denied._"},
             Case{2, 0, 1, "\n\n_This task finished with 3 actions that were not performed: 2 denied, 1 expired._"},
             Case{0, 2, 0, "\n\n_This task finished with 2 actions that were not performed: 2 skipped._"},
             Case{1, 1, 1,
                  "\n\n_This task finished with 3 actions that were not performed: 1 denied, 1 skipped, 1 expired._"},
             Case{0, 0, 1, "\n\n_This task finished with 1 action that was not performed: 1 expired._"},
         }) {
        // A failure prints the three counts run together, so 201 means 2 denied, 0 skipped and 1
        // expired.
        EXPECT_EQ(completion_notice(denied, skipped, expired), notice) << denied << skipped << expired;
    }
}

}  // namespace
}  // namespace tavro::gate
