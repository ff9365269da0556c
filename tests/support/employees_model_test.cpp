// The employees model's manual runs and session checkpoints, as the detail screen's window test
// uses them: a run held on one approval completes only after a resume that decides it under its
// checkpoint; resolving an interrupted call writes the session's next checkpoint.
#include "support/employees_model.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using tavro::support::EmployeesModel;
using tavro::support::RecordedRequest;

// Requests are built by hand and given straight to the model's answer(), so these tests need no
// server or socket. target and path both receive the whole string; a query in it would not be
// split off.
RecordedRequest model_request(std::string method, std::string path, std::string body = {},
                              tavro::support::HeaderPairs headers = {}) {
    RecordedRequest request;
    request.method = std::move(method);
    // Copied before the next line moves path away; in the other order target would take a
    // moved-from string.
    request.target = path;
    request.path = std::move(path);
    request.body = std::move(body);
    request.headers = std::move(headers);
    return request;
}

// parse throws on a body that is not JSON and at() throws when "data" is absent, so a reply of the
// wrong shape ends the test with an exception instead of comparing against null.
json model_data(tavro::support::Reply const& reply) { return json::parse(reply.body).at("data"); }

// Has no trailing slash, since the tests append "/runs" and the like. Its last segment must equal
// the id given to add_employee.
constexpr char const* kDeployment = "/publishers/tavro-cloud/deployments/dep-1";

TEST(EmployeesModelManualRuns, ARunHeldOnAnApprovalCompletesAfterTheResumeThatDecidesIt) {
    EmployeesModel model;
    model.add_employee({{"id", "dep-1"}, {"mode", "job"}});
    model.hold_runs_for_approval("dep-1", "send_report");
    auto const started = model.answer(model_request("POST", std::string(kDeployment) + "/runs", "{}"));
    // Fatal on failure, because the run id read next exists only in a successful reply.
    ASSERT_EQ(started.status, 200) << started.body;
    auto const run_id = model_data(started)["run_id"].get<std::string>();
    std::string const run = std::string(kDeployment) + "/runs/" + run_id;
    EXPECT_EQ(model_data(model.answer(model_request("GET", run)))["status"], "awaiting_approval");
    auto const pending = model_data(model.answer(model_request("GET", run + "/pending_approvals")));
    // Fatal on failure, because the lines below index element 0 of a const json, which is
    // undefined behaviour on an empty array.
    ASSERT_EQ(pending["pending_approvals"].size(), 1U);
    auto const approval = pending["pending_approvals"][0]["id"];
    EXPECT_EQ(pending["pending_approvals"][0]["tool"], "send_report");
    // Here "data" is the array itself, while a run's own list is an object that also carries the
    // checkpoint id. An entry has to name its deployment, as this path does not.
    auto const across = model_data(model.answer(model_request("GET", "/publishers/tavro-cloud/pending_approvals")));
    ASSERT_EQ(across.size(), 1U);
    EXPECT_EQ(across[0]["deployment_id"], "dep-1");

    // A stale checkpoint and an undecided approval are refused and change nothing.
    auto const resume = [&](json body) { return model.answer(model_request("POST", run + "/resume", body.dump())); };
    // This body is wrong twice, with an old checkpoint and no decision. Getting 409 and not 422
    // shows that the checkpoint is judged before the decisions.
    EXPECT_EQ(resume({{"resume_checkpoint_id", "cp-old"}, {"approval_decisions", json::array()}}).status, 409);
    EXPECT_EQ(
        resume({{"resume_checkpoint_id", pending["checkpoint_id"]}, {"approval_decisions", json::array()}}).status,
        422);
    // Reads the run again, since a refusal status alone would not show that the run is still held.
    EXPECT_EQ(model_data(model.answer(model_request("GET", run)))["status"], "awaiting_approval");
    // The extra braces around the decision make an array of one object; with one pair fewer,
    // json::array would hold two two-element arrays.
    auto const resumed = resume({{"resume_checkpoint_id", pending["checkpoint_id"]},
                                 {"approval_decisions", json::array({{{"id", approval}, {"decision", "approve"}}})}});
    ASSERT_EQ(resumed.status, 200) << resumed.body;
    EXPECT_EQ(model_data(resumed)["status"], "completed");
    EXPECT_EQ(model_data(resumed)["output"], "Sent the report.");
    // The same checkpoint that got 422 while the run was held gets 409 now that the run has moved
    // on, so a resume cannot be replayed.
    EXPECT_EQ(
        resume({{"resume_checkpoint_id", pending["checkpoint_id"]}, {"approval_decisions", json::array()}}).status,
        409);

    auto const listed = json::parse(model.answer(model_request("GET", std::string(kDeployment) + "/runs")).body);
    // Still one run: the resume continued the held run and did not start another, and the spend's
    // run_count of 1 agrees.
    ASSERT_EQ(listed["data"].size(), 1U);
    EXPECT_EQ(listed["data"][0]["status"], "completed");
    EXPECT_EQ(model_data(model.answer(model_request("GET", std::string(kDeployment) + "/spend")))["run_count"], 1);
    EXPECT_TRUE(model_data(model.answer(model_request("GET", "/publishers/tavro-cloud/pending_approvals"))).empty());
}

TEST(EmployeesModelManualRuns, ResolvingAnInterruptedCallWritesTheSessionsNextCheckpoint) {
    EmployeesModel model;
    model.add_employee({{"id", "dep-1"}, {"organization_id", "org-1"}});
    // Seeds a session stopped in the middle of a call: c1 is listed under "calls" and still named
    // in "pending". Sequence number 4 is the base for the 5 expected after the resolution.
    model.add_checkpoint(
        "dep-1", {{"checkpoint_id", "cp-a"},
                  {"session_id", "s-1"},
                  {"sequence_number", 4},
                  {"tool_call_state",
                   {{"calls", json::array({{{"id", "c1"}, {"tool", "send"}}})}, {"pending", json::array({"c1"})}}}});
    tavro::support::HeaderPairs const org{{"x-organization-id", "org-1"}};
    std::string const list = std::string(kDeployment) + "/session-checkpoints";
    EXPECT_EQ(model.answer(model_request("GET", list)).status, 403) << "the organization is required";
    EXPECT_EQ(model.answer(model_request("GET", list, "", {{"x-organization-id", "org-2"}})).status, 403);
    std::string const resolution = std::string(kDeployment) + "/sessions/s-1/tool-calls/c1/resolution";
    // Sent under the right organization, so the refusal concerns the body. Had it written a
    // checkpoint, the accepted resolution below would be number 6 and the list would hold three
    // entries.
    EXPECT_EQ(model.answer(model_request("POST", resolution, R"({"status":"done"})", org)).status, 422);
    auto const resolved =
        model.answer(model_request("POST", resolution, R"({"status":"completed","tool":"send"})", org));
    ASSERT_EQ(resolved.status, 200) << resolved.body;
    // One more than the seeded 4.
    EXPECT_EQ(model_data(resolved)["sequence_number"], 5);
    // The resolved call stays in "calls" and gains a status; only its id leaves "pending".
    EXPECT_EQ(model_data(resolved)["tool_call_state"]["calls"][0]["status"], "completed");
    EXPECT_TRUE(model_data(resolved)["tool_call_state"]["pending"].empty());
    auto const entries = model_data(model.answer(model_request("GET", list, "", org)))["entries"];
    // The resolution adds a checkpoint beside cp-a and does not overwrite it. The list runs newest
    // first, so the new one is entry 0.
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0]["checkpoint_id"], model_data(resolved)["checkpoint_id"]);
    EXPECT_EQ(entries[1]["checkpoint_id"], "cp-a");
    auto const latest =
        model.answer(model_request("GET", std::string(kDeployment) + "/sessions/s-1/checkpoints/latest", "", org));
    EXPECT_EQ(model_data(latest)["checkpoint_id"], entries[0]["checkpoint_id"]);
    // With the right organization an unknown session is 404, which tells it apart from the 403 of
    // a wrong organization.
    EXPECT_EQ(model.answer(model_request("GET", std::string(kDeployment) + "/sessions/s-9/checkpoints/latest", "", org))
                  .status,
              404);
}

// A hired employee's schedules: what the vendor would refuse is answered 422 and kept nowhere, an
// unknown schedule's cancel is 404, and only a managed employee (no "run_kinds") has none of these routes.
TEST(EmployeesModelHiredWork, RefusesWhatTheVendorWouldAndKeepsOnlyWhatItTakes) {
    EmployeesModel model;
    model.add_employee({{"id", "dep-h"}, {"run_kinds", json::array({{{"key", "chat"}}})}});
    model.add_employee({{"id", "dep-m"}});
    std::string const schedules = "/publishers/tavro-cloud/deployments/dep-h/schedules";
    struct Case {
        char const* body;
        int status;
    };
    for (auto const& [body, status] : {Case{R"({"message":"Digest","cron":"0 9 * * 1"})", 200},
                                       Case{R"({"message":"Digest","cron":"0,30 */2 1-5 * *"})", 200},
                                       Case{R"({"message":"Once","run_at":"2030-01-01T09:00:00Z"})", 200},
                                       Case{R"({"message":"Digest","cron":"61 9 * * 1"})", 422},
                                       Case{R"({"message":"Digest","cron":"0 9 * *"})", 422},
                                       Case{R"({"message":"Digest","cron":"0 9 * * MON"})", 422},
                                       Case{R"({"message":"Once","run_at":"2030-01-01T09:00:00+02:00"})", 422},
                                       Case{R"({"cron":"0 9 * * 1"})", 422}, Case{"not json", 422}}) {
        EXPECT_EQ(model.answer(model_request("POST", schedules, body)).status, status) << body;
    }
    auto const kept = model.schedules("dep-h");
    ASSERT_EQ(kept.size(), 3U) << kept.dump();
    // What is sent as "cron" is kept as "cron_schedule", and the timezone is filled in as UTC
    // although no case sends one.
    EXPECT_EQ(kept[0]["cron_schedule"], "0 9 * * 1");
    EXPECT_EQ(kept[0]["cron_timezone"], "UTC");
    EXPECT_EQ(model.answer(model_request("DELETE", schedules + "/sched-unknown")).status, 404);
    auto const id = kept[0]["id"].get<std::string>();
    // The first cancel succeeds and the second finds nothing to cancel, yet the entry stays in
    // schedules() at the same index with status "cancelled".
    EXPECT_EQ(model.answer(model_request("DELETE", schedules + "/" + id)).status, 204);
    EXPECT_EQ(model.answer(model_request("DELETE", schedules + "/" + id)).status, 404);
    EXPECT_EQ(model.schedules("dep-h")[0]["status"], "cancelled");

    EXPECT_EQ(model.answer(model_request("GET", "/publishers/tavro-cloud/deployments/dep-m/schedules")).status, 404);
    EXPECT_EQ(model.answer(model_request("GET", "/publishers/tavro-agent/deployments/dep-m/webhooks")).status, 404);
}

TEST(EmployeesModelHiredWork, AWebhookIsMadeListedAndRevokedOnce) {
    EmployeesModel model;
    // An empty "run_kinds" is enough to open the webhook routes: the key's presence counts, not
    // its contents.
    model.add_employee({{"id", "dep-h"}, {"run_kinds", json::array()}});
    std::string const hooks = "/publishers/tavro-agent/deployments/dep-h/webhooks";
    EXPECT_EQ(model_data(model.answer(model_request("GET", hooks))), json::array());
    auto const made = model_data(model.answer(model_request("POST", hooks, "{}")));
    // Compares whole objects, so the creating reply and the list entry must agree in every field.
    EXPECT_EQ(model_data(model.answer(model_request("GET", hooks))), json::array({made}));
    auto const id = made["id"].get<std::string>();
    EXPECT_EQ(model.answer(model_request("DELETE", hooks + "/" + id)).status, 204);
    EXPECT_EQ(model.answer(model_request("DELETE", hooks + "/" + id)).status, 404);
    // Unlike a cancelled schedule, which the model keeps, a revoked webhook is gone from its list.
    EXPECT_EQ(model_data(model.answer(model_request("GET", hooks))), json::array());
}

}  // namespace
