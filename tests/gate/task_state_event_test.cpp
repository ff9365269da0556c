// The task-state event, the settlement at a task's end and the release after a reload, with the
// events recorded as the windows would receive them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/startup.hpp"
#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "gate/approval_gate.hpp"
#include "gate/gate_fixture.hpp"
#include "gate/task_state_event.hpp"
#include "support/log_capture.hpp"
#include "support/must.hpp"
#include "support/recording_emitter.hpp"

namespace tavro::gate {
namespace {

using test_support::GateTest;

// Gives capabilities that differ only in route and tool name. Tests that register several
// continuations in one conversation pass a separate tool name for each, so the requests stay
// distinct.
RequestedCapability event_requested(std::string route, std::string tool = "tool") {
    RequestedCapability capability;
    capability.route = std::move(route);
    capability.publisher_slug = "pub";
    capability.tool_name = std::move(tool);
    capability.operation_class = "high-risk";
    capability.description = "Do it";
    capability.binding = "b";
    return capability;
}

// Adds an event recorder to the gate fixture. The tests change the store through the gate's
// functions, then check two sides of the result: the events sent to the recorder and the rows read
// through the fixture's side connection.
class TaskStateEvent : public GateTest {
protected:
    // Failure is reported with EXPECT because ASSERT returns without a value and cannot be used in
    // a function that returns one. The caller then goes on with an empty registration, so look at
    // the first reported failure.
    RegisteredContinuation register_in(std::string const& conversation, std::string const& tool,
                                       ContinuationScope scope = ContinuationScope::Linear) {
        auto registered =
            approval_gate::register_continuation(*state, conversation, event_requested("mcp", tool), scope, 604800);
        EXPECT_TRUE(registered) << registered.error().message;
        return registered ? *registered : RegisteredContinuation{};
    }
    // Resolving needs both the approval id and the resume token that registration handed out, so
    // callers must keep the registration. A failed ASSERT leaves this helper only; the calling
    // test runs on.
    void resolve(RegisteredContinuation const& registered, ResolveDecision decision) {
        auto outcome = approval_gate::resolve_continuation(*state, registered.row.approval_id,
                                                           registered.row.resume_token, decision);
        ASSERT_TRUE(outcome) << outcome.error().message;
    }
    // Returns the raw payload text instead of parsed JSON, so a comparison also fixes the key
    // order and the exact spelling.
    std::vector<std::string> payloads() const {
        std::vector<std::string> out;
        for (auto const& event : events.events_named(kTaskExecutionStateEvent))
            out.push_back(event.payload);
        return out;
    }
    // Passed to the gate as the emitter. Events pile up over a whole test until clear() is called.
    tavro::test::RecordingEmitter events;
};

// The state follows the pending continuations, not the settled ones: a pending linear one gives
// waiting_for_approval, a pending branch alone gives running_with_blocked_actions, and with none
// pending the task is running, even after a denial.
TEST_F(TaskStateEvent, SnapshotFollowsTheConversationsApprovals) {
    struct Case {
        std::string name;
        // Registered in this order; an empty decision leaves the continuation pending.
        std::vector<std::pair<ContinuationScope, std::optional<ResolveDecision>>> continuations;
        std::string payload;
    };
    std::vector<Case> const cases{
        {"none",
         {},
         R"({"conversationId":"c","state":"running","summary":{"unresolved":0,"approved":0,"denied":0,"skipped":0,"expired":0}})"},
        {"branch pending beside settled",
         {{ContinuationScope::Linear, ResolveDecision::Deny}, {ContinuationScope::Branch, std::nullopt}},
         R"({"conversationId":"c","state":"running_with_blocked_actions","summary":{"unresolved":1,"approved":0,"denied":1,"skipped":0,"expired":0}})"},
        {"linear pending older than branch",
         {{ContinuationScope::Linear, std::nullopt}, {ContinuationScope::Branch, std::nullopt}},
         R"({"conversationId":"c","state":"waiting_for_approval","summary":{"unresolved":2,"approved":0,"denied":0,"skipped":0,"expired":0}})"},
        {"all settled",
         {{ContinuationScope::Linear, ResolveDecision::Approve}, {ContinuationScope::Linear, ResolveDecision::Skip}},
         R"({"conversationId":"c","state":"running","summary":{"unresolved":0,"approved":1,"denied":0,"skipped":1,"expired":0}})"},
    };
    // The DELETE below needs the table, and the store creates its file and tables no earlier than
    // its first call.
    ASSERT_TRUE(state->list_leases("c"));  // opens the gate's file
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases use conversation "c" in one file. Rows or events left from the case before
        // would add to the next summary and to the list of payloads.
        side_sql("DELETE FROM approval_continuations");
        events.clear();
        int index = 0;
        for (auto const& [scope, decision] : c.continuations) {
            auto registered = register_in("c", "tool" + std::to_string(index++), scope);
            if (decision) resolve(registered, *decision);
        }
        // Registering and resolving are not given the emitter, so this call is the one source of
        // events and exactly one payload is expected per case.
        approval_gate::emit_task_execution_state(events, *state, "c");
        EXPECT_EQ(payloads(), std::vector<std::string>{c.payload});
    }
}

// Emitting has two points of failure, delivery to the window and reading the store. Both must end
// in a log line that names the conversation, because the caller gets no result to check.
TEST_F(TaskStateEvent, AFailingSnapshotOrWindowIsLoggedAndNeverThrown) {
    tavro::test::LogCapture log;
    events.fail_window_delivery(Error{"window gone", ErrorKind::Unavailable, std::nullopt});
    approval_gate::emit_task_execution_state(events, *state, "c");
    EXPECT_FALSE(log.lines_containing("[tool-authorization] Failed to emit task state for c: window gone").empty());
    // Delivery works again from here, so the second failure can come only from the snapshot.
    events.fail_window_delivery(std::nullopt);

    // An exception inside the locked section reaches the caller and leaves the lock broken, so the
    // snapshot below cannot read the store.
    EXPECT_THROW(state->run_locked_for_testing([](database::Db&) { throw std::runtime_error("holder failed"); }),
                 std::runtime_error);
    approval_gate::emit_task_execution_state(events, *state, "c");
    EXPECT_FALSE(
        log.lines_containing("[tool-authorization] Failed to snapshot task state for c: poisoned lock").empty());
    // Covers both attempts, since the recorder was not cleared between them: neither the failed
    // delivery nor the failed snapshot leaves an event.
    EXPECT_TRUE(events.events().empty());
}

// conv-B is registered first and holds two continuations, yet conv-A is announced first and conv-B
// once. The announcements therefore go by conversation, in id order, and not by row.
TEST_F(TaskStateEvent, ReloadExpiresEverythingAndAnnouncesAThenB) {
    tavro::test::LogCapture log;
    register_in("conv-B", "one");
    register_in("conv-A", "two");
    register_in("conv-B", "three", ContinuationScope::Branch);
    approval_gate::release_approvals_after_main_view_reload(events, *state);
    std::vector<std::string> conversations;
    for (auto const& event : events.events_named(kTaskExecutionStateEvent)) {
        conversations.push_back(event.payload_json().at("conversationId").get<std::string>());
        // The snapshot has to be taken after the expiry; taken before it, these conversations
        // would still count as blocked or waiting.
        EXPECT_EQ(event.payload_json().at("state"), "running");
    }
    EXPECT_EQ(conversations, (std::vector<std::string>{"conv-A", "conv-B"}));
    // The number in the log line counts conversations: three continuations expired, but in two
    // conversations.
    EXPECT_FALSE(log.lines_containing("[ToolAuthorization] Expired orphaned approval continuation(s) across 2 "
                                      "conversation(s) on main view reload")
                     .empty());
    EXPECT_EQ(side_count("SELECT COUNT(*) FROM approval_continuations WHERE state = 'pending'"), 0);

    // With nothing pending any more, a second reload must stay silent and not announce the same
    // conversations again.
    events.clear();
    approval_gate::release_approvals_after_main_view_reload(events, *state);
    EXPECT_TRUE(events.events().empty());
}

// The shell's page-load task releases them too, after draining the page tool calls.
TEST_F(TaskStateEvent, TheMainViewLoadReleasesThePreviousPagesApprovals) {
    register_in("conv-A", "one");
    StateRegistry states;
    ASSERT_TRUE(states.put(state));
    auto runtime = tavro::test::must(Runtime::start());
    // The handle is given plain pointers to these locals, so they have to outlive the coroutine
    // started below.
    AppHandle app{AppHandle::Services{.states = &states, .events = &events, .runtime = runtime.get()}};
    // Waiting on the future lets the load task finish on the runtime's executor before the checks,
    // and rethrows here whatever the coroutine throws.
    boost::asio::co_spawn(runtime->executor(), run_main_view_load_started(app), boost::asio::use_future).get();
    EXPECT_EQ(side_count("SELECT COUNT(*) FROM approval_continuations WHERE state = 'pending'"), 0);
    ASSERT_EQ(events.events_named(kTaskExecutionStateEvent).size(), 1u);
    runtime->stop();
}

// Conversation "c" holds one denied and one pending continuation, and "other" a pending one that
// the settlement must leave alone.
TEST_F(TaskStateEvent, SettlementDisclosesEachRefusalOnce) {
    auto denied = register_in("c", "earlier");
    resolve(denied, ResolveDecision::Deny);
    register_in("c", "waiting");
    register_in("other", "untouched");

    auto const first = approval_gate::settle_conversation_on_completion(*state, "c");
    ASSERT_TRUE(first) << first.error().message;
    // expired_pending counts what this call itself moved from pending to expired, here "waiting".
    // The counts after it are the refusals to disclose: "earlier" as denied and "waiting" as
    // expired.
    EXPECT_EQ(first->expired_pending, 1u);
    EXPECT_EQ(first->denied, 1u);
    EXPECT_EQ(first->expired, 1u);
    EXPECT_EQ(first->skipped, 0u);
    EXPECT_EQ(first->summary, (ResolutionSummary{0, 0, 1, 0, 1}));
    // The total is 1 denied plus 1 expired, so 2. A kind with a count of zero, here skipped, is
    // left out of the sentence.
    EXPECT_EQ(completion_notice(*first),
              "\n\n_This task finished with 2 actions that were not performed: 1 denied, 1 expired._");
    EXPECT_EQ(side_count("SELECT COUNT(*) FROM authorization_audit WHERE event = 'approval_expired'"), 1);

    // Nothing is pending now and the first call has already disclosed both refusals, so there is
    // no notice at all, not one that counts zero actions.
    auto const second = approval_gate::settle_conversation_on_completion(*state, "c");
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->expired_pending, 0u);
    EXPECT_EQ(completion_notice(*second), std::nullopt);
    EXPECT_EQ(side_text("SELECT state FROM approval_continuations WHERE conversation_id = 'other'"), "pending");
}

}  // namespace
}  // namespace tavro::gate
