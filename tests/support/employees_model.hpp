#pragma once
// The vendor's virtual employees, as the page's employees client sees them: deployments with their
// managed record and health, chat sessions whose messages start runs, the runs and their event
// streams, the conversation list and its messages, queued tasks and file uploads. Thread-safe.
//
// Each run's first stream plays the reply's first half and then drops without "end"; the next
// stream replays it (same event ids and sequence numbers) and ends, so a client that reconnects
// with "Last-Event-ID" and de-duplicates shows the reply once.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/stand_in_server.hpp"

namespace tavro::support {

class EmployeesModel {
public:
    static constexpr std::string_view kAgentPrefix = "/publishers/tavro-agent/";
    static constexpr std::string_view kCloudPrefix = "/publishers/tavro-cloud/";

    // A deployment item (snake_case members; "id" required); the rest gets defaults.
    void add_employee(nlohmann::json item);
    // A cloud conversation {conversation_id, title?, folder_id?, folder_name?, archived_at?} with
    // its messages [{message_id, role, content, run_id?}].
    void add_conversation(std::string const& deployment_id, nlohmann::json row, nlohmann::json messages);
    // What each run answers ("Hello from the employee." by default).
    void set_reply(std::string text);
    // The next session message waits in the queue for `reads` session reads before its run starts.
    void queue_next_message(int reads);

    // Whether the path under the cloud publisher belongs to this model (not to the private chat runs).
    bool serves(std::string_view path) const;
    Reply answer(RecordedRequest const& request);

    // Model-credential proposals: GET answers the current one (404 before the first), POST makes
    // one (superseding the one it names in "replace_proposal_id"), and the apply wants the proposal
    // id as its "Idempotency-Key". An apply sent again with that key answers the first reply and
    // applies nothing more. After `lose_next_apply_reply` the next apply is applied but answered
    // 502, as when its reply is lost on the way.
    void lose_next_apply_reply();
    // How many times the proposal was applied.
    int applied_count(std::string const& proposal_id) const;
    // POST /organizations/{org}/templates/{slug}/avatar (the bearer checked by the caller): echoes
    // what it received, {data: {organization_id, template_slug (as sent), content_type, body_base64}}.
    Reply template_avatar(RecordedRequest const& request, std::string const& organization_id,
                          std::string const& template_slug);

    // Bodies of every POST and PATCH this model received, in order.
    std::vector<std::pair<std::string, std::string>> writes() const;

    // Manual runs (POST /deployments/{id}/runs without a session) and session checkpoints.
    // After `hold_runs_for_approval(deployment, tool)` each manual run of that deployment stops
    // awaiting one approval of that tool under a fresh checkpoint; the resume that decides it with
    // that checkpoint completes the run. Otherwise a manual run completes at once. The run list, spend, artifacts and
    // the pending approvals (per run and across the deployments) follow the runs.
    void hold_runs_for_approval(std::string const& deployment_id, std::string tool);
    // A checkpoint listed first under the deployment (GET .../session-checkpoints, newest first;
    // the request must name the deployment's organization in "x-organization-id"). Resolving one of
    // its tool calls writes the session's next checkpoint with that call's new status.
    void add_checkpoint(std::string const& deployment_id, nlohmann::json checkpoint);

private:
    struct Run {
        std::string deployment_id;
        std::string conversation_id;
        std::string text;
        int streams = 0;
    };
    struct Queued {
        std::string task_id;
        std::string run_id;
        int reads_left = 0;
    };
    Reply agent(RecordedRequest const& request, std::string_view rest);
    Reply cloud(RecordedRequest const& request, std::string_view rest);
    Reply model_credential(std::string const& deployment_id, std::vector<std::string> const& parts,
                           RecordedRequest const& request);
    Reply session_message(std::string const& deployment_id, std::string const& session_id,
                          RecordedRequest const& request);
    Reply run_stream(std::string const& run_id);
    nlohmann::json run_record(std::string const& run_id) const;
    nlohmann::json session_record(std::string const& deployment_id, std::string const& session_id);
    void record_message(std::string const& deployment_id, std::string const& conversation_id, nlohmann::json message);

    // Manual runs and session checkpoints.
    struct ManualRun {
        std::string deployment_id;
        std::string status;
        std::string started_at;
        std::string checkpoint_id;
        nlohmann::json approvals = nlohmann::json::array();
        std::string output;
    };
    std::optional<Reply> manual_runs(std::string const& deployment_id, std::vector<std::string> const& parts,
                                     RecordedRequest const& request);
    std::optional<Reply> checkpoints(std::string const& deployment_id, std::vector<std::string> const& parts,
                                     RecordedRequest const& request);
    nlohmann::json manual_run_record(std::string const& run_id) const;
    nlohmann::json all_pending_approvals() const;
    std::map<std::string, ManualRun> m_manual_runs;
    std::vector<std::string> m_manual_order;
    std::map<std::string, std::string> m_approval_tools;               // by deployment
    std::map<std::string, std::vector<nlohmann::json>> m_checkpoints;  // by deployment, newest first

    mutable std::mutex m_mutex;
    std::map<std::string, nlohmann::json> m_employees;      // by id, in id order
    std::vector<std::string> m_order;                       // ids as added
    std::map<std::string, nlohmann::json> m_conversations;  // by conversation id: {row, messages}
    std::map<std::string, std::string> m_sessions;          // session id -> deployment id
    std::map<std::string, Run> m_runs;
    std::map<std::string, Queued> m_queued;             // by session id, the message waiting there
    std::map<std::string, nlohmann::json> m_actions;    // managed actions by idempotency key
    std::map<std::string, nlohmann::json> m_proposals;  // by deployment id, the current proposal
    std::map<std::string, nlohmann::json> m_applied;    // apply replies by proposal id
    std::map<std::string, int> m_apply_counts;
    bool m_lose_apply_reply = false;
    std::string m_reply = "Hello from the employee.";
    int m_next_queue_reads = 0;
    int m_counter = 0;
    std::vector<std::pair<std::string, std::string>> m_writes;
};

}  // namespace tavro::support
