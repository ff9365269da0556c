#pragma once
// The vendor's virtual employees, as the page's employees client sees them: deployments with their
// managed record and health, chat sessions whose messages start runs, the runs and their event
// streams, the conversation list and its messages, queued tasks and file uploads. Thread-safe.
//
// Each run's first stream plays the reply's first half and then drops without "end"; the next
// stream replays it (same event ids and sequence numbers) and ends, so a client that reconnects
// with "Last-Event-ID" and de-duplicates shows the reply once.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

    // ---- Stream faults (test hooks) ----
    // The next session message's run streams in `mode`: "silent" (the reply's first half, then the
    // connection held open with nothing more), "end_held" (the whole reply and its "end" event, the
    // body never ended), "long_line" (`bytes` bytes with no line end, then
    // held open), "trickle" (the first half, then an empty piece every quarter second for two minutes,
    // so the stream is never idle and only the client ends it), "whole_event" (the reply is one text event whose
    // "data:" line is `bytes` long, then the end; that run's reads answer no output, so only the stream can deliver its
    // text).
    void set_next_stream(std::string mode, std::size_t bytes);
    // Every run stream served, in order: {run_id, mode, open (its connection still answered)}.
    nlohmann::json streams() const;
    // The deployment's conversation listing pages without end: "cycle" answers the cursors A, B,
    // A, ...; "fresh" a new cursor on every page; "not_string" a number as the cursor; each page
    // lists the same rows. "" lists one page again.
    void set_listing_cursors(std::string const& deployment_id, std::string mode);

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
    // Every file upload received, in order: {deployment_id, file_id, file_name, content_type,
    // idempotency_key, body_base64 (the bytes exactly as they arrived)}.
    nlohmann::json uploads() const;
    // POST /deployments/{id}/files/{file_id}/downloads answers {url, expires_at (10 minutes on)} with
    // the url on "localhost" (the stand-in's second loopback host name) at /test/storage/{file_id};
    // what that address serves: the upload's bytes, nullopt for an unknown id.
    std::optional<std::string> storage_object(std::string const& file_id) const;

    // ---- Published templates and their intro videos ----
    // The deployment published as template `slug`, listed and active, with one intro video: `video`
    // gives {width, height, duration_ms} and `bytes` is the file. GET /organizations/{org}/templates
    // lists every published template (source_deployment_id, slug, display_name, active, listed);
    // .../templates/{slug}/profile answers no picture; .../templates/{slug}/intro-video the record of
    // that one video, no captions and no draft.
    void publish_intro_video(std::string const& deployment_id, std::string slug, std::string display_name,
                             nlohmann::json video, std::string bytes);
    // The https storage host the vendor's public video addresses send the player to (the TLS front).
    void set_media_origin(std::string origin);
    // GET /publishers/tavro-agent/templates/{slug}/intro-video?object_id={id}, public: a 302 to
    // {media origin}/test/storage/intro-video/{id}; the still and the captions answer 404.
    Reply public_intro_media(RecordedRequest const& request) const;
    // What /test/storage/intro-video/{id} serves: that video's bytes, with byte ranges (206) as a
    // player asks for them.
    Reply intro_video_object(RecordedRequest const& request, std::string const& object_id) const;

    // Manual runs (POST /deployments/{id}/runs without a session) and session checkpoints.
    // After `hold_runs_for_approval(deployment, tool)` each manual run of that deployment stops
    // awaiting one approval of that tool under a fresh checkpoint; the resume that decides it with
    // that checkpoint completes the run. Otherwise a manual run completes at once. The run list, spend, artifacts and
    // the pending approvals (per run and across the deployments) follow the runs.
    void hold_runs_for_approval(std::string const& deployment_id, std::string tool);
    // What every manual run of that deployment lists as its artifacts (none by default).
    void set_run_artifacts(std::string const& deployment_id, nlohmann::json artifacts);
    // A checkpoint listed first under the deployment (GET .../session-checkpoints, newest first;
    // the request must name the deployment's organization in "x-organization-id"). Resolving one of
    // its tool calls writes the session's next checkpoint with that call's new status.
    void add_checkpoint(std::string const& deployment_id, nlohmann::json checkpoint);
    // ---- Lifecycle faults ----
    // While a deployment's actions are held, its managed PATCH or POST is accepted with the action
    // "pending", and each action read answers it still pending; releasing applies them at their next read.
    void hold_actions(std::string const& deployment_id, bool held);
    // The next deploy of that slug makes its deployment and then answers 502, as when its reply is lost.
    void lose_next_deploy_reply(std::string slug);

    // ---- Work of a hired employee (one whose item has "run_kinds") ----
    // Schedules (cloud publisher): GET /deployments/{id}/schedules {schedules}; POST {message, cron,
    // timezone?} or {message, run_at (ISO UTC)} adds one "scheduled" (422 for anything else, nothing
    // kept); DELETE .../schedules/{sid} cancels it (404 for an unknown id). The webhook (agent
    // publisher): GET .../webhooks [the one webhook]; POST makes it {id, url, header, token,
    // created_at} (replacing the old); DELETE .../webhooks/{wid} revokes it. Channels (agent
    // publisher): GET .../channels {channels} with Slack connected and Text not connected; POST
    // .../channels/text/verify/start {handle} and .../verify/check {handle, code "123456"} connect
    // Text; DELETE .../channels/{channel} disconnects it.
    nlohmann::json schedules(std::string const& deployment_id) const;
    // The deployment items as GET /deployments lists them.
    nlohmann::json deployments() const;

    // ---- Credentials, workload secrets and connectors ----
    // The managed record also answers the employee's llm_connection, credentials, tool_refs,
    // agent_identity_id, secret_resolution_result_id and managed_agent_secret_requirements; a managed
    // PATCH that changes one of them makes a new active revision (except a connector attach: an
    // approved result sent with the revision's own tool refs stays on that revision), and one whose
    // "expected_active_revision_id" is not the active one answers 409. Every proposal family (model
    // credential, publisher credential, reference environment, connector binding) applies once per
    // "Idempotency-Key", which must be the proposal id (the publisher and environment applies also
    // want a mapping that names every requested field); applied_count counts them all.
    //
    // Organization routes (under /organizations/{org}): POST managed-agent-secrets/setups makes a
    // setup {setup_id (a UUID), launch_url, expires_at, requirements} for the deployment or for the
    // proposal it names (else the revision's fields and the employee's bound connector references,
    // which the approval maps to themselves), and attaches it to that proposal as its approval request; GET setups/{id}
    // reads it back with its target. POST model-sign-ins/chatgpt starts a device sign-in whose read
    // answers "connected" (with a connection id) at the n-th read, "pending" before.
    static bool is_organization_route(std::string_view tail);
    Reply organization(RecordedRequest const& request, std::string const& organization_id, std::string_view tail,
                       std::string const& origin);
    void set_sign_in_polls(int reads);
    // The "organization_id" of the deployments "deploy" makes (none by default).
    void set_organization(std::string organization_id);
    // What Passwords answers once the custodian approved the setup (the newest when `setup_id` is
    // empty): status "approved", a result id, the employee's identity and revision, and one mapping
    // entry per requested name to a fresh vault reference. nullopt when there is no such setup.
    std::optional<nlohmann::json> approved_delegation(std::string const& setup_id) const;
    // A reference-environment proposal of the vendor's, awaiting review of `names`; its id.
    std::string add_environment_proposal(std::string const& deployment_id, std::vector<std::string> names);
    // Connectors: GET /connectors (the organization's; "deployment_id" scopes it to an employee and
    // sets available_on_this_employee), POST /connectors/{ref}/verify (Slack and Telegram: the good
    // token below verifies, any other is rejected with a reason; other connectors 404), PUT
    // /deployments/{id}/connectors/{ref} binds {secret_refs, channel_policy?} and answers the refs.
    static constexpr std::string_view kGoodSlackToken = "xoxb-stand-in-good-token";
    static constexpr std::string_view kGoodTelegramToken = "123456:stand-in-good-token";
    // The binding of a connector ({secret_refs, channel_policy?}), null when none.
    nlohmann::json connector_binding(std::string const& deployment_id, std::string const& connector_ref) const;

private:
    struct Run {
        std::string deployment_id;
        std::string conversation_id;
        std::string text;
        int streams = 0;
        std::string stream_mode;  // "" for the drop-then-replay default
        std::size_t stream_bytes = 0;
    };
    struct StreamSeen {
        std::string run_id;
        std::string mode;
        std::weak_ptr<ChunkFeed> feed;  // expires when the server is done answering it
    };
    Reply listing(std::string const& deployment_id, RecordedRequest const& request);
    struct Queued {
        std::string task_id;
        std::string run_id;
        int reads_left = 0;
    };
    Reply agent(RecordedRequest const& request, std::string_view rest);
    std::optional<Reply> hired_work(std::string const& deployment_id, std::vector<std::string> const& parts,
                                    RecordedRequest const& request, bool cloud);
    Reply cloud(RecordedRequest const& request, std::string_view rest);
    Reply model_credential(std::string const& deployment_id, std::vector<std::string> const& parts,
                           RecordedRequest const& request);
    Reply session_message(std::string const& deployment_id, std::string const& session_id,
                          RecordedRequest const& request);
    Reply run_stream(std::string const& run_id);
    std::optional<std::string> stored_upload(std::string const& file_id) const;  // under m_mutex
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
    std::map<std::string, nlohmann::json> m_run_artifacts;             // by deployment
    std::map<std::string, std::vector<nlohmann::json>> m_checkpoints;  // by deployment, newest first
    // ---- Credentials, workload secrets and connectors (under m_mutex) ----
    nlohmann::json credential_members(nlohmann::json const& employee) const;
    std::optional<Reply> apply_credential_patch(nlohmann::json& employee, nlohmann::json const& body);
    std::string next_revision(nlohmann::json& employee);
    Reply publisher_credentials(std::string const& deployment_id, std::vector<std::string> const& parts,
                                RecordedRequest const& request);
    Reply environment_proposals(std::string const& deployment_id, std::vector<std::string> const& parts,
                                RecordedRequest const& request);
    Reply connectors(std::vector<std::string> const& parts, RecordedRequest const& request);
    Reply deployment_connector(std::string const& deployment_id, std::vector<std::string> const& parts,
                               RecordedRequest const& request);
    // The apply of any proposal family: the key check, the once-only reply, the lost reply; with
    // `cover_mapping` the approved mapping must name every requested environment name.
    Reply apply_once(nlohmann::json* proposal, std::string const& proposal_id, RecordedRequest const& request,
                     bool cover_mapping, std::function<void(nlohmann::json&, nlohmann::json const&)> const& apply);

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
    std::set<std::string> m_held_actions;               // deployment ids
    std::set<std::string> m_lost_deploys;               // slugs
    std::map<std::string, nlohmann::json> m_schedules;  // by deployment id: [schedule]
    std::map<std::string, nlohmann::json> m_webhooks;   // by deployment id: the webhook
    std::map<std::string, nlohmann::json> m_channels;   // by deployment id: {channel: record}
    std::string m_next_stream_mode;
    std::size_t m_next_stream_bytes = 0;
    std::vector<StreamSeen> m_streams;
    std::map<std::string, std::string> m_listing_cursors;  // by deployment id: the mode
    std::string m_reply = "Hello from the employee.";
    int m_next_queue_reads = 0;
    int m_counter = 0;
    std::vector<std::pair<std::string, std::string>> m_writes;
    nlohmann::json m_uploads = nlohmann::json::array();

    // Credentials, workload secrets and connectors.
    std::map<std::string, nlohmann::json> m_publisher_proposals;    // by deployment id
    std::map<std::string, nlohmann::json> m_environment_proposals;  // by deployment id
    std::map<std::string, nlohmann::json> m_setups;                 // by setup id
    std::string m_newest_setup;
    std::map<std::string, nlohmann::json> m_sign_ins;  // by sign-in id: {reads, connection_id}
    int m_sign_in_polls = 1;
    std::string m_organization;
    std::map<std::string, std::map<std::string, nlohmann::json>> m_connector_bindings;  // deployment -> ref

    // Published templates (under m_mutex).
    struct PublishedTemplate {
        std::string deployment_id;
        std::string display_name;
        nlohmann::json video;  // {object_id, width, height, duration_ms}
        std::string bytes;
    };
    Reply template_route(std::vector<std::string> const& parts) const;
    std::map<std::string, PublishedTemplate> m_templates;  // by slug
    std::string m_media_origin;
};

}  // namespace tavro::support
