#pragma once
// The vendor's services as the backend tests meet them, on a StandInServer: small state models that
// answer like the vendor (accounts that sign in with a password, a session whose refresh rotates
// tokens, endpoints that want the current bearer token, API keys that can be created and revoked,
// the hosted MCP service's registration, authorization and token endpoints), and per-endpoint
// scripts that replace the model's answer for the next requests (a 401, a 5xx, a slow or
// truncated reply, malformed JSON).
//
//   auto vendor = VendorStandIn::start();                  // every service origin now points here
//   vendor->set_session({.access_token = "a0", .refresh_token = "r0"});
//   vendor->script("POST", "/auth/refresh", Reply::json(503, "{}"));   // the next refresh only
//
// Adding an endpoint: one model(...) line in vendor_stand_in.cpp, with its handler reading and
// changing the model under the lock. Thread-safe: handlers run on the server's thread.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "support/bounded_wait.hpp"
#include "support/credential_store_fixture.hpp"
#include "support/employees_model.hpp"
#include "support/hosted_db_model.hpp"
#include "support/hosted_mcp_relay.hpp"
#include "support/memory_routes.hpp"
#include "support/publisher_tool_routes.hpp"
#include "support/recording_emitter.hpp"
#include "support/settlement_routes.hpp"
#include "support/skills_catalog_stand_in.hpp"
#include "support/stand_in_server.hpp"
#include "support/wallet_routes.hpp"

namespace tavro::support {

// ---- Passwords service: "/publishers/tavro-passwords" (the vault's endpoints) ----
// A state model keyed by bearer token: each token names an account (two or more), whose identity,
// account secrets, vaults, memberships and items the endpoints read and change. Every ensure
// payload, membership grant and vault creator's signature is checked with OpenSSL's Ed25519 against
// the account's signing key (a bad one: 400 {"error":"bad signature"}). The hosted desktop agent of
// an account has an X25519 key pair of the stand-in's own, so a test can open what was sealed to
// it. Replies come in one of the four shapes the client accepts (set_shape). Faults: a number of
// 401s for the next requests, another agent key, memberships absent or empty in /sync, vault keys
// that do not open, held replies (hold_next); anything else is a VendorStandIn::script of the
// full path (path_of). Every request body is kept (bodies()).
class PasswordsStandIn {
public:
    static constexpr std::string_view kPrefix = "/publishers/tavro-passwords";
    static std::string path_of(std::string_view path) { return std::string(kPrefix) + std::string(path); }

    enum class Shape { VendorPublisher, Publisher, VendorPublisherString, PublisherString, VendorService };
    enum class Memberships { Present, Absent, Empty };
    enum class SecretsForm { Direct, Secrets, AccountSecrets, CamelSecrets };

    // Adds an account (no vault account yet: PUT /account makes one, once; a second answers 409
    // {"error":"account exists"}) and gives it `token`.
    void add_account(std::string name, std::string token);
    // Another token of an account (the vendor session's refreshed tokens, a second profile).
    void bind_token(std::string token, std::string name);
    // The account the VendorStandIn session's current access token speaks for.
    void bind_session(std::string name);

    void set_shape(Shape shape);
    void set_memberships(Memberships memberships);
    void set_secrets_form(SecretsForm form);
    // The next `count` requests under the prefix get 401, whatever their token.
    void fail_next_with_401(int count);
    // The next request of `method` and `path` (under the prefix, query left out) is answered only
    // once the returned gate is released.
    std::shared_ptr<ReplyGate> hold_next(std::string method, std::string path);
    // Grants already made answer HTTP 409 (default), or 200 with an inner status 409.
    enum class Conflict { Http, Inner };
    void set_membership_conflict(Conflict conflict);

    // The account's identity as /identities/me answers it; a new id makes the account look like
    // another one signed in.
    std::string identity_id(std::string const& name) const;
    void set_identity_id(std::string const& name, std::string identity_id);
    std::string user_id(std::string const& name) const;
    // The hosted agent of the account (made at its first ensure): id and key pair.
    std::string agent_identity_id(std::string const& name) const;
    std::array<std::uint8_t, 32> agent_public_key(std::string const& name) const;
    std::array<std::uint8_t, 32> agent_private_key(std::string const& name) const;
    // A fresh agent key pair for the account, as a service that swaps keys would answer.
    void replace_agent_key(std::string const& name);
    // Every vault the account can see is gone from the service (an account with no vault).
    void drop_vaults(std::string const& name);
    // Whether every vault key held for the account's agent opens with the agent's current key pair
    // (false when it holds none).
    bool agent_opens_every_vault(std::string const& name) const;
    // The ensure answers these bytes as the agent's key instead of its own (nullopt: its own again).
    void set_agent_key_answer(std::string const& name, std::optional<std::vector<std::uint8_t>> bytes);

    // Vaults: ids, and the wrapped key the account's agent holds for one (empty when none).
    std::vector<std::string> vault_ids(std::string const& name) const;
    std::string agent_wrapped_key(std::string const& vault_id) const;
    std::string vault_name_ciphertext(std::string const& vault_id) const;
    // A vault the account's identity can see, whose wrapped key is `wrapped_b64` (nullopt: none);
    // owned by the account unless `owned` is false.
    void add_vault(std::string const& name, std::string vault_id, std::optional<std::string> wrapped_b64,
                   std::optional<std::string> name_ciphertext_b64, bool owned = true);
    // `count` filler entries whose ciphertexts open to nothing (for item counts).
    void add_items(std::string const& vault_id, std::size_t count);
    // The account's access level on a vault ("read" makes it read-only to it).
    void set_access_level(std::string const& name, std::string const& vault_id, std::string level);

    // Entries: kept as posted or patched (every member as received), with the stand-in's own
    // "updated_at" ("2026-03-01T00:00:NNZ", rising). A POST of a stored id answers 409; a PATCH or
    // GET of an unknown one 404. The list answers only the query exactly "state=active", one page.
    void put_item(std::string const& vault_id, nlohmann::json record);
    std::vector<nlohmann::json> items(std::string const& vault_id) const;
    // GET of entry `asked` answers entry `answered`'s record instead, as a confused service would.
    void answer_item_as(std::string asked, std::string answered);

    // Delegations, as the test scripts them (records with at least request_id and deployment_id).
    // The list wants exactly "deployment_id={id}&limit=100"; a cancel wants no body and no
    // content type and answers the record as "cancelled"; an unknown id answers 404
    // {"error":"delegation request not found"}.
    void set_delegations(std::vector<nlohmann::json> records);
    std::vector<nlohmann::json> delegations() const;

    // Counters and logs.
    std::size_t ensure_count() const;
    std::size_t grant_count() const;
    std::vector<std::string> bodies() const;

    // Server side: the model's answer to a request under the prefix; `session_token` is the
    // vendor session's current access token.
    Reply answer(RecordedRequest const& request, std::string const& session_token);

private:
    struct Vault {
        std::string vault_id;
        std::optional<std::string> owner_user_id;
        std::optional<std::string> name_ciphertext;
        std::int32_t version = 1;
        std::map<std::string, std::string> wrapped;  // identity id -> wrapped key (Base64)
        std::map<std::string, std::string> levels;   // identity id -> access level
        std::size_t items = 0;
        std::vector<nlohmann::json> entries;  // stored records, in creation order
    };
    struct Account {
        std::string name;
        std::string user_id;
        std::string identity_id;
        std::optional<nlohmann::json> secrets;  // the setup's six members
        std::string kem_public_key;             // Base64
        std::string signing_public_key;         // Base64
        std::string agent_identity_id;
        std::array<std::uint8_t, 32> agent_public{};
        std::array<std::uint8_t, 32> agent_private{};
        std::optional<std::vector<std::uint8_t>> agent_key_answer;
    };
    Account* account_of(RecordedRequest const& request, std::string const& session_token);  // under m_mutex
    Reply wrap(int status, nlohmann::json const& data) const;                               // under m_mutex
    Reply route(RecordedRequest const& request, Account& account);                          // under m_mutex
    Reply item_route(RecordedRequest const& request, Account& account, std::string const& path,
                     nlohmann::json const& body);                                     // under m_mutex
    Reply delegation_route(RecordedRequest const& request, std::string const& path);  // under m_mutex
    void make_agent(Account& account);

    mutable std::mutex m_mutex;
    std::map<std::string, Account> m_accounts;     // by name
    std::map<std::string, std::string> m_tokens;   // token -> account name
    std::optional<std::string> m_session_account;  // for the vendor session's token
    std::vector<Vault> m_vaults;
    std::vector<nlohmann::json> m_delegations;
    int m_item_clock = 0;
    Shape m_shape = Shape::VendorPublisher;
    Memberships m_memberships = Memberships::Present;
    SecretsForm m_secrets_form = SecretsForm::Direct;
    Conflict m_conflict = Conflict::Http;
    int m_unauthorized = 0;
    std::vector<std::pair<std::string, std::shared_ptr<ReplyGate>>> m_holds;  // "METHOD path" -> gate
    std::map<std::string, std::string> m_item_swaps;                          // asked item id -> answered item id
    std::size_t m_ensures = 0;
    std::size_t m_grants = 0;
    std::vector<std::string> m_bodies;
};

class VendorStandIn {
public:
    // Starts the server and points every service origin at it (set_service_origin_for_testing).
    static std::unique_ptr<VendorStandIn> start();
    // Undoes the origin override.
    ~VendorStandIn();
    VendorStandIn(VendorStandIn const&) = delete;
    VendorStandIn& operator=(VendorStandIn const&) = delete;

    StandInServer& server() { return *m_server; }
    std::string origin() const { return m_server->origin(); }

    // ---- Scripts: each call queues one answer of the endpoint (exact method and path); queued
    // answers are played in order, then the model answers again. A handler runs while the request is
    // being served, so it can change the program's state mid-exchange.
    void script(std::string method, std::string path, Reply reply);
    void script(std::string method, std::string path, Handler handler);
    // Requests of one method and path, in arrival order.
    std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
    std::size_t count(std::string_view method, std::string_view path) const { return requests(method, path).size(); }

    // Replies built from a whole one: the head at once and the body after `delay`; or the head and
    // `body_prefix`, then the connection closed mid-body.
    static Reply slow(Reply const& whole, std::chrono::milliseconds delay);
    static Reply truncated(int status, std::string body_prefix, std::string content_type = "application/json");

    // ---- Hosted database queries: POST /publishers/tavro-db/query, answered by `handler`
    // (support/tavro_db_query_route.hpp runs them on a real PostgreSQL). Scripts replace answers
    // as for any modelled endpoint (a 401, a 503). ----
    static constexpr std::string_view kTavroDbQueryPath = "/publishers/tavro-db/query";
    void serve_tavro_db_queries(Handler handler);

    // ---- Session model: POST /auth/refresh, and the protected endpoints below ----
    struct Session {
        std::string access_token;               // the one bearer token accepted; empty: none is
        std::string refresh_token;              // the one refresh token accepted
        std::optional<std::string> session_id;  // sent in every refresh reply when set
    };
    enum class Rotation { Rotate, Keep };
    void set_session(Session session);
    Session session() const;
    // Rotate (default): every refresh issues a new refresh token and refuses the old one.
    void set_rotation(Rotation rotation);
    // Until release_refresh_replies(), refresh replies send their head and hold the body back: the
    // refresh is on the wire for as long as the test needs.
    void hold_refresh_replies();
    void release_refresh_replies();

    // GET /test/protected: 200 {"ok":true} with the current bearer token, else 401.
    static constexpr std::string_view kProtectedPath = "/test/protected";
    // POST /support/report: 201 with the current bearer token, else 401; bodies recorded.
    static constexpr std::string_view kSupportReportPath = "/support/report";

    // ---- Accounts: POST /auth/login and /auth/signup (no bearer), then, with the session's
    // bearer token, GET /auth/me, GET /organizations, GET /users/me/organizations and GET
    // /organizations/{org}/private-models-policy for the signed-in account ----
    enum class EmailState { Confirmed, Unconfirmed };
    struct Account {
        std::string email;
        std::string password;
        std::string user_id;
        std::string name;
        std::string org_id;
        std::string org_name = "Personal";
        EmailState email_state = EmailState::Confirmed;
    };
    // Accounts are found by email, ignoring ASCII case; a second add with that email replaces it.
    void add_account(Account account);
    // The `data` of every account's private-models policy from now on (a JSON object's text).
    void set_private_models_policy(std::string data_json);
    // A successful login or signup starts a new session for the account: fresh access and refresh
    // tokens and a session id replace the session model's, and /auth/me then answers that account.
    // Wrong credentials: 401 {"error":"invalid_credentials","message":"Invalid email or password"};
    // an unconfirmed email: 403 {"error":"email_verification_required"}; signing up an existing
    // email: 409.
    std::optional<Account> signed_in_account() const;
    // The vendor ends the session: its access and refresh tokens stop working, so the next call
    // gets 401 and the refresh that follows gets 401 too.
    void expire_session();
    // With true, from now on a login or sign-up of another account leaves the sessions before it
    // open, as the vendor does: each account's bearer and refresh token keep working, and what a
    // request reads of "its" account is the one its bearer token was issued to. A second login of one
    // account still ends that account's earlier session. False (the default: one session at a time)
    // ends the kept ones.
    void keep_earlier_sessions(bool keep);

    // ---- API keys and revocation endpoints (all want the current bearer token) ----
    // GET /organizations/{org}/api-keys answers {"data": records} (records: a JSON array text).
    // POST /organizations/{org}/api-keys {name, key_type, agent_identity_id, scopes} adds a record
    // and answers 201 {"data": record + "api_key"}, the key text being "tavro_{key_id}_{secret}".
    // The lease form's "expires_in_days" (1 to 365) sets the record's expires_at that many days on;
    // without it expires_at is null.
    // DELETE /organizations/{org}/api-keys/{id}: 204; a known record gets its revoked_at set.
    // DELETE /sessions/{id}: 204 the first time, 404 for a session already ended. POST
    // /auth/logout: 204 for the current access token, else 401.
    void set_api_keys(std::string org_id, std::string records_json);
    // The organization's records as the listing answers them (a JSON array text).
    std::string api_keys(std::string const& org_id) const;
    // Whether `key` is a key text some POST .../api-keys issued and whose record is not revoked.
    bool issued_api_key(std::string_view key) const;

    // ---- Hosted MCP: POST /register, GET /authorize, POST /token (form) ----
    // /register (JSON, redirect_uris required) answers 201 {"client_id", ...}. /authorize with a
    // registered client and redirect URI, response_type "code" and an S256 challenge answers 302 to
    // the redirect URI with a one-time code and the state it was given (400 JSON otherwise). /token:
    // grant_type authorization_code takes that code once, for the same client and redirect URI,
    // when SHA-256 of code_verifier matches the challenge, and starts the sign-in below;
    // grant_type refresh_token takes the sign-in's current refresh token and rotates it. Anything
    // else: 400 {"error":"invalid_grant"}.
    struct McpSignIn {
        std::string client_id;
        std::string refresh_token;  // the one accepted; others get 400 {"error":"invalid_grant"}
        std::int64_t expires_in = 3600;
    };
    void set_mcp_sign_in(McpSignIn sign_in);
    McpSignIn mcp_sign_in() const;
    // The last access token the token endpoint issued.
    std::string last_mcp_access_token() const;
    // How many tokens and keys it has issued, and a new stand-in going on from another's count: the
    // window tests' reset replaces the stand-in while the group's keyring keeps what the apps stored,
    // so a token issued again under the same name would be found there.
    int issued_count() const;
    void continue_issuing_after(int issued);
    // The form fields of the last token request, percent-decoded.
    std::map<std::string, std::string> last_mcp_form() const;

    // ---- Chat completions: POST /publishers/{slug}/chat/completions for any slug, with the
    // session's bearer token (401 otherwise, before any answer is spent). Each accepted request
    // plays the next queued answer; with none queued, a request whose body has "stream": true gets
    // one content chunk "ok" and [DONE], any other a completion whose message content is "ok".
    struct ChatAnswer {
        int status = 200;
        HeaderPairs headers = {{"Content-Type", "text/event-stream"}};
        std::vector<ChunkFeed::Step> steps;  // the body, played in order after the head
        bool close_before_head = false;      // the connection drops unanswered

        // The body in one piece (a completion, a wrapper, an error body).
        static ChatAnswer whole(int status, std::string body, std::string content_type = "application/json");
        // The body cut before each offset in `cuts` (ascending), so a chunk boundary can fall inside
        // a line, inside a UTF-8 character or between CR and LF.
        static ChatAnswer streamed(std::string_view body, std::vector<std::size_t> const& cuts = {});
        static ChatAnswer reset_before_head();
        ChatAnswer& then(std::string bytes);
        ChatAnswer& pause(std::chrono::milliseconds gap);
        // The connection closes here, after whatever was sent (nothing: a reset before output).
        ChatAnswer& reset();
        // The steps after this point wait until the test opens the gate (open_chat_gate), so it can
        // look at what the client made of the part before.
        ChatAnswer& gate();
        std::vector<std::size_t> gates;  // step counts at which playing waits, ascending
    };
    // "data: {payload}\n\n" per payload, then "data: [DONE]\n\n" unless `done` is false.
    static std::string sse_body(std::vector<std::string> const& payloads, bool done = true);
    void queue_chat_answer(ChatAnswer answer);
    // Drops every queued answer no request has taken yet; returns how many.
    std::size_t drop_chat_answers();
    // Gated answers: the oldest one waiting goes on to its next gate or its end. False when none waits.
    bool open_chat_gate();
    // Answers waiting at a gate; wait_for_chat_gates blocks until `count` wait (10 s at most).
    std::size_t chat_gates_waiting() const;
    bool wait_for_chat_gates(std::size_t count) const;
    struct ChatRequest {
        std::string slug;
        std::string body;  // the exact bytes
        bool authorized = false;
    };
    // Every chat request in arrival order, refused ones included.
    std::vector<ChatRequest> chat_requests() const;

    // Demo answers, for trying the app against the stand-in: with none queued, a streamed request
    // gets demo_answer's reply instead of "ok" (unstreamed ones still get "ok").
    void set_demo_answers(bool on);
    // The demo reply to a chat request body, streamed a few words per chunk with `gap` between:
    // after a tool result, the tool's name and whether it ran (its result in a code block) or was
    // refused (the refusal's status); when the last user message asks for a
    // shell command or a file and the request offers "execute_command" or "write_file", a call of
    // that tool (the command or file name in backticks in the question, if any); else markdown
    // that restates the question and shows a small code block.
    static ChatAnswer demo_answer(std::string_view request_body, std::chrono::milliseconds gap);
    // What the demo's "write_file" call writes: a file inside the project, which runs with no prompt.
    static constexpr std::string_view kDemoFileText =
        "# Tavro demo\n\nWritten by the write_file tool. A file inside the project needs no approval.\n";

    // Unstreamed completion bodies: the bare form, inside {"data": ...}, and a publisher reply
    // {"status", "body"} (inside "data" too when `in_data`).
    static std::string completion_body(std::string_view content);
    static std::string tool_calls_body(std::vector<std::string> const& names);
    static std::string data_wrapped(std::string_view body);
    static std::string publisher_wrapped(int status, std::string_view body, bool in_data = false);

    // ---- Embeddings: POST {kEmbeddingsPath} with the session's bearer token (401 otherwise) and
    // {"input": [texts], "model": "text-embedding-3-small"} (400 otherwise) answers the publisher
    // reply {"status": 200, "body": {"data": [{"embedding": [kEmbeddingDimensions numbers]}]}},
    // entry i for text i, whose first number is the length of text i. The requests: requests("POST",
    // kEmbeddingsPath).
    static constexpr std::string_view kEmbeddingsPath = "/publishers/openai-embeddings/embeddings";
    static constexpr std::size_t kEmbeddingDimensions = 1536;

    // ---- Document reader: POST {kDocReaderPath} with the session's bearer token (401 otherwise)
    // and {"file": Base64} (400 otherwise). A file whose text starts with "pages:" is read as pages
    // split at "\f" ({"pages": [{"text"}...]}), one starting with "content:" as a content list
    // ({"content": [{"content"}...]}), one starting with "balance:" answers 402 with
    // {"availableBalanceAtomic": the rest}; any other UTF-8 text is read back as {"text": "Read: "
    // + text} and anything else as {"text": "Read {n} bytes"}, each inside the publisher reply
    // {"status": 200, "body": ...}. The requests: requests("POST", kDocReaderPath). ----
    static constexpr std::string_view kDocReaderPath = "/publishers/tavro-docreader/process";

    // Held chats: while holding, every accepted chat request that has no queued answer gets the head
    // (200, JSON) at once and its body only when the test releases it, so a test decides the order in
    // which calls finish. A held chat counts as running until released.
    void hold_chat_answers();
    // Blocks until `count` chats have been held in all (10 s at most); false on the deadline.
    bool wait_for_held_chats(std::size_t count) const;
    // The request body of held chat `index` (arrival order, from 0).
    std::string held_chat_body(std::size_t index) const;
    // Sends `body` as held chat `index`'s answer and ends it.
    void release_held_chat(std::size_t index, std::string body);
    // Held chats not yet released, and the most there ever were at once.
    std::size_t chats_running() const;
    std::size_t most_chats_running_at_once() const;

    // ---- Evaluation: POST /eval/signals answers 200 {} (script another answer for a refusal);
    // GET /eval/community-prior answers, per model_id of its query (percent-decoded), the reply
    // set for that model: Reply::hold() never answers, slow(...) answers late; 404 for the rest ----
    static constexpr std::string_view kEvalSignalsPath = "/eval/signals";
    static constexpr std::string_view kCommunityPriorPath = "/eval/community-prior";

    // ---- Model catalogs and notes, all wanting the session's bearer token (401 otherwise): the
    // Tavro Models list (two models), the private models (one, recommended), a saved note that
    // answers {"data":{"id": a new UUID}} and is then published, and a title change (PATCH
    // kNotesPath/{id}) of a published note answering {"data":{"status":200,"body":{"id"}}}, else
    // 404. Script other shapes (ids in strings, statuses as text, 5xx, holds) as usual. ----
    static constexpr std::string_view kTavroModelsPath = "/publishers/tavro-models/models";
    static constexpr std::string_view kPrivateModelsPath = "/publishers/tavro-private-models/models";
    static constexpr std::string_view kNotesPath = "/publishers/tavro-notes/notes";
    void set_community_prior(std::string model_id, Reply reply);

    // ---- Cloud runs of a private chat deployment, all wanting the session's bearer token (401
    // otherwise, nothing queued spent): POST {kCloudRunsPrefix}{dep}/runs answers the next queued
    // creation reply, else 200 {"data":{"run_id": a new UUID}}; GET .../runs/{run}/stream plays the
    // next queued stream, else "event: end"; POST .../runs/{run}/cancel answers 200, or never while
    // cancels are held (the client's own limit ends it) ----
    static constexpr std::string_view kCloudRunsPrefix = "/publishers/tavro-cloud/deployments/";
    void queue_cloud_creation(Reply reply);
    void queue_cloud_stream(Reply reply);
    void hold_cloud_cancels();
    struct CloudRequest {
        std::string method;
        std::string path;
        std::string body;
        HeaderPairs headers;
        bool authorized = false;
    };
    // Every cloud request in arrival order, refused ones included.
    std::vector<CloudRequest> cloud_requests() const;
    // One event block: "event: {event}", then a "data: " line per entry, ended by a blank line;
    // `line_end` "\r\n" gives the CRLF form.
    static std::string cloud_block(std::string_view event, std::vector<std::string> const& data_lines,
                                   std::string_view line_end = "\n");
    // The data of a "run" event: {"data": {"status", "output_events"?...}} from the record's members.
    static std::string cloud_run_data(nlohmann::json record);
    // A stream reply whose body is cut before each offset in `cuts` (ascending).
    static Reply cloud_stream(std::string_view body, std::vector<std::size_t> const& cuts = {});

    // A route of the tests' own (a storage host, say) that POST /test/script can answer too.
    void scriptable_prefix(std::string method, std::string prefix, Handler handler) {
        model(std::move(method), std::move(prefix), std::move(handler), true);
    }

private:
    VendorStandIn();
    Reply cloud_runs(RecordedRequest const& request);
    void model(std::string method, std::string path, Handler handler, bool prefix = false);
    bool modelled(std::string_view method, std::string_view path) const;
    Reply answer(Handler const& model, RecordedRequest const& request);
    bool bearer_ok(RecordedRequest const& request) const;  // under m_mutex
    // The account the request's bearer token speaks for (m_signed_in for the current session's).
    std::optional<std::size_t> account_of(RecordedRequest const& request) const;  // under m_mutex
    void keep_session_before(std::size_t next);                                   // under m_mutex
    Reply refresh(RecordedRequest const& request);
    Reply login(RecordedRequest const& request);
    Reply signup(RecordedRequest const& request);
    Reply account_route(RecordedRequest const& request);  // the bearer routes of an account
    Reply organizations(RecordedRequest const& request);
    Reply mcp_register(RecordedRequest const& request);
    Reply mcp_authorize(RecordedRequest const& request);
    Reply mcp_token(RecordedRequest const& request);
    Reply chat_completions(RecordedRequest const& request);
    Reply embeddings(RecordedRequest const& request);
    Reply read_document(RecordedRequest const& request);
    Reply community_prior(RecordedRequest const& request);
    Reply mcp_code_exchange(std::map<std::string, std::string> form);  // under m_mutex
    Reply start_session(Account const& account, int status);           // under m_mutex

    struct McpClient {
        std::vector<std::string> redirect_uris;
    };
    struct McpCode {
        std::string client_id;
        std::string redirect_uri;
        std::string challenge;
    };

    struct ModelRoute {
        std::string method;
        std::string path;
        bool prefix = false;
    };

    std::unique_ptr<StandInServer> m_server;
    std::vector<ModelRoute> m_models;  // written only while starting
    mutable std::mutex m_mutex;
    std::map<std::string, std::vector<Handler>> m_scripts;  // "METHOD path" -> queued answers
    Session m_session;
    Rotation m_rotation = Rotation::Rotate;
    bool m_hold_refresh = false;
    std::vector<std::pair<std::shared_ptr<ChunkFeed>, std::string>> m_held;  // feed, body to send
    std::map<std::string, std::string> m_api_keys;                           // org -> records JSON
    std::set<std::string> m_revoked_sessions;                                // ended by DELETE /sessions/{id}
    McpSignIn m_mcp;
    std::string m_last_mcp_access;
    std::map<std::string, std::string> m_last_mcp_form;
    std::map<std::string, McpClient> m_mcp_clients;  // client id -> registration
    std::map<std::string, McpCode> m_mcp_codes;      // unused authorization codes
    std::deque<ChatAnswer> m_chat_answers;
    struct GatedAnswer {
        std::shared_ptr<ChunkFeed> feed;
        std::vector<ChunkFeed::Step> steps;  // what is still to play
        std::vector<std::size_t> gates;      // positions in `steps`
    };
    std::deque<GatedAnswer> m_gated_answers;
    mutable std::condition_variable m_chat_gated;
    struct HeldChat {
        std::shared_ptr<ChunkFeed> feed;
        std::string body;
        bool released = false;
    };
    bool m_hold_chats = false;
    bool m_demo_answers = false;
    std::vector<HeldChat> m_held_chats;
    std::size_t m_chats_running = 0;
    std::size_t m_most_chats_running = 0;
    mutable std::condition_variable m_chat_held;
    std::vector<ChatRequest> m_chat_requests;
    std::vector<Account> m_accounts;
    std::string m_private_models_policy = R"({"mode":"off","hide_model_picker":false,"ordered_model_ids":[]})";
    std::optional<std::size_t> m_signed_in;  // index into m_accounts
    bool m_keep_earlier_sessions = false;
    struct EarlierSession {
        Session session;
        std::size_t account = 0;
    };
    std::vector<EarlierSession> m_earlier_sessions;  // only with keep_earlier_sessions()
    int m_issued = 0;
    std::map<std::string, Reply> m_priors;  // model id -> answer of the prior endpoint
    std::deque<Reply> m_cloud_creations;
    std::deque<Reply> m_cloud_streams;
    bool m_hold_cloud_cancels = false;
    std::vector<CloudRequest> m_cloud_requests;

public:
    // ---- Publisher catalog, all wanting the session's bearer token (401 otherwise) ----
    // GET /publishers?limit&offset[&search] answers {"data": that page of the entries, "pagination":
    // {"has_more", "total"}}; search keeps entries whose name, slug or description contains it
    // (ASCII case ignored). GET /publishers/suggest?query answers {"publishers": the matches}. GET
    // /publishers/{slug} answers {"data": entry}, 404 for an unknown slug. GET /oauth/connections
    // answers {"data": connections}.
    static constexpr std::string_view kPublishersPath = "/publishers";
    // Entries and connections: JSON array texts.
    void set_publishers(std::string entries_json);
    void set_oauth_connections(std::string connections_json);

    // ---- Skills catalogue under "/publishers/tavro-skills" (skills_catalog_stand_in.hpp): the
    // session's bearer token names the signed-in account as the user; empty until set_skills ----
    SkillsCatalogStandIn& skills() { return m_skills; }
    // ---- Settlement lookups: GET /wallet/settlements/{id} with the session's bearer token (401
    // otherwise) answers what settlements() holds for the id, 404 for one it does not hold ----
    SettlementRoutes& settlements() { return m_settlements; }
    // ---- The wallet (wallet_routes.hpp): balance, daily credits, deposits, transfers, notifications,
    // each with the session's bearer token (401 otherwise) ----
    WalletRoutes& wallet() { return m_wallet; }
    // The memory publisher below /publishers/tavro-memory/ (support/memory_routes.hpp).
    MemoryRoutes& memory() { return m_memory; }
    // ---- Hosted MCP: "/mcp" (any method) relayed to the hosted MCP stand-in process
    // (hosted_mcp_server.hpp) once set_upstream names its port; scripts of "/mcp" answer first ----
    HostedMcpRelay& hosted_mcp() { return m_hosted_mcp; }

private:
    SkillsCatalogStandIn m_skills;
    Reply publishers_route(RecordedRequest const& request);
    SettlementRoutes m_settlements;
    WalletRoutes m_wallet;
    MemoryRoutes m_memory;
    HostedMcpRelay m_hosted_mcp;
    nlohmann::json m_publishers = nlohmann::json::array();
    nlohmann::json m_oauth_connections = nlohmann::json::array();

public:
    // ---- Publisher tools: POST /publishers/{slug}/_mcp/tools/{tool} with the session's bearer
    // token (401 otherwise) plays what publisher_tools() has queued; every call is recorded ----
    PublisherToolRoutes& publisher_tools() { return m_publisher_tools; }

private:
    Reply publisher_tool(RecordedRequest const& request);
    PublisherToolRoutes m_publisher_tools;

public:
    // ---- Virtual employees under the publishers "tavro-agent" and "tavro-cloud" (employees_model.hpp),
    // with the session's bearer token (401 otherwise); the private chat's cloud runs keep their own
    // model for deployments that are not employees ----
    EmployeesModel& employees() { return m_employees; }

private:
    EmployeesModel m_employees;
    HostedDbModel m_hosted_dbs;

public:
    // ---- Passwords service under PasswordsStandIn::kPrefix (see above) ----
    PasswordsStandIn& passwords() { return m_passwords; }

private:
    PasswordsStandIn m_passwords;

public:
    // ---- Cloud memory erase (DELETE kMemoryErasePath, body {"source_uri"}) with the session's
    // bearer token (401 otherwise): a source added for the bearer's token answers its counts once
    // and is gone; any other source answers zero counts. The counts go out in the chosen wrapper,
    // or inside a publisher reply with the upstream status set. Script a 404 or a hang as usual. ----
    static constexpr std::string_view kMemoryErasePath = "/publishers/tavro-memory/memories/by-source";
    enum class MemoryWrapper { Bare, Envelope, Publisher, PublisherString, DoubleEnvelope, Array };
    void add_memory_source(std::string owner_token, std::string source_uri, std::int64_t memories);
    void set_memory_wrapper(MemoryWrapper wrapper);
    void set_memory_upstream_status(std::optional<int> status);
    struct MemoryErase {
        std::string source_uri;
        std::string token;
        bool erased = false;  // a source that was there
    };
    std::vector<MemoryErase> memory_erases() const;
    // ---- Hosted databases: GET kHostedDbPrefix/{project}/branches/{branch}/connection-string with
    // the session's bearer token (401 otherwise) answers {"data":{"connection_string"}} for a branch
    // given one, 404 for any other; the path segments are matched percent-decoded. Knobs: the next
    // answers of one branch (a wrong password first, a duplicated member, a hang) queue before its
    // string; a 401 or a 503 is a script of the path as usual. ----
    static constexpr std::string_view kHostedDbPrefix = "/publishers/tavro-db/projects";
    // The projects, branches and databases behind every other path under kHostedDbPrefix
    // (support/hosted_db_model.hpp), with the session's bearer token (401 otherwise).
    HostedDbModel& hosted_databases() { return m_hosted_dbs; }
    static std::string connection_string_path(std::string_view project, std::string_view branch);
    void set_connection_string(std::string project, std::string branch, std::string connection_string);
    void queue_connection_reply(std::string project, std::string branch, Reply reply);
    // ---- Notes deletes (DELETE kNotesPath/{id}) with the session's bearer token: a published note
    // answers 204 and is gone, any other id 404; queued statuses answer first, one per request ----
    void add_published_note(std::string note_id);
    void queue_note_delete_statuses(std::vector<int> statuses);
    std::vector<std::string> deleted_notes() const;  // ids of every DELETE that reached the model

    // ---- Speech-to-text: POST {kWhisperPath} with the session's bearer token (401 otherwise). The
    // envelope is checked: compact JSON with sorted keys, the parts of its mode in order (text: model
    // "gpt-transcribe", file; diarized: model "gpt-4o-transcribe-diarize", response_format, chunking_strategy,
    // file), strict Base64 and a 16 kHz mono 16-bit WAV header whose lengths match (400 with the
    // fault otherwise). Each accepted request's WAV is kept. Replies queued for a mode answer its
    // requests in order (any shape: segments, chunks, wrappers, statuses, Reply::hold()); with none
    // queued the answer is {"text": "heard {n} samples"} ----
    static constexpr std::string_view kWhisperPath = "/publishers/tavro-whisper/audio/transcriptions";
    enum class WhisperMode { Text, Diarized };
    void queue_whisper_reply(WhisperMode mode, Reply reply);
    // Drops every queued speech-to-text reply no request took; answers how many.
    std::size_t drop_whisper_replies();
    struct WhisperRequest {
        WhisperMode mode = WhisperMode::Text;
        std::string wav;
    };
    std::vector<WhisperRequest> whisper_requests() const;  // the accepted ones, in arrival order
    std::size_t whisper_attempts() const;                  // every request that reached the route

    // ---- Calendar: GET {kCalendarPath} with the session's bearer token (401 otherwise) and the
    // query the page sends (timeMin, timeMax, singleEvents=true, orderBy=startTime, maxResults=20;
    // 400 otherwise). Answers the set items as Google Calendar's event list inside the {data}
    // envelope and the publisher's {status, body} wrapper, or the set status with an error body ----
    static constexpr std::string_view kCalendarPath = "/publishers/google-calendar/events";
    void set_calendar(int status, nlohmann::json items);

private:
    void add_erasure_routes();
    Reply calendar(RecordedRequest const& request);
    int m_calendar_status = 200;
    nlohmann::json m_calendar_items = nlohmann::json::array();
    void add_hosted_database_routes();
    Reply connection_string_route(RecordedRequest const& request);
    std::map<std::string, std::string> m_connection_strings;        // "project/branch" -> string
    std::map<std::string, std::deque<Reply>> m_connection_replies;  // "project/branch" -> queued
    Reply whisper(RecordedRequest const& request);
    Reply memory_erase(RecordedRequest const& request);
    Reply note_delete(RecordedRequest const& request);
    struct MemorySource {
        std::string owner_token;
        std::int64_t memories = 0;
    };
    std::map<std::string, MemorySource> m_memory_sources;
    MemoryWrapper m_memory_wrapper = MemoryWrapper::Envelope;
    std::optional<int> m_memory_upstream;
    std::vector<MemoryErase> m_memory_erases;
    std::set<std::string> m_published_notes;
    std::deque<int> m_note_statuses;
    std::vector<std::string> m_deleted_notes;
    std::map<WhisperMode, std::deque<Reply>> m_whisper_replies;
    std::vector<WhisperRequest> m_whisper_requests;
    std::size_t m_whisper_attempts = 0;
};

// An application wired for vendor calls: the fake keyring and real store files of CredentialApp,
// a running run-time and a recording event emitter.
class VendorApp {
public:
    VendorApp();
    ~VendorApp();

    // `backend` (the real keyring, say) under `service` instead of the fake keyring, with a new
    // state registry: before anything is registered or signed in.
    void use_backend(std::shared_ptr<SecureBackend> backend, std::string service);

    // Starts over from what is on disk and in the keyring, with a new state registry (nothing of
    // the former one's states is left), on the same run-time: an application restart.
    void restart();

    AppHandle& handle() { return *m_handle; }
    test::CredentialApp& credentials() { return m_credentials; }
    test::FakeKeyring& keyring() { return m_credentials.keyring(); }
    test::RecordingEmitter& events() { return m_events; }
    Runtime& runtime() { return *m_runtime; }

    // Runs `task` on the run-time and waits for its result (a test that hangs fails after 30 s).
    template <class T>
    T run(boost::asio::awaitable<T> task, std::source_location where = std::source_location::current()) {
        auto done = boost::asio::co_spawn(m_runtime->executor(), std::move(task), boost::asio::use_future);
        return ::tavro::test::wait_bounded(done, std::chrono::seconds(30), where);
    }

    // Stores the vendor tokens of a scope (a profile id, or none for the profile-less slots)
    // through the credential store; nullopt leaves a slot as it is.
    void sign_in(std::optional<std::string> const& profile_id, std::optional<std::string> access,
                 std::optional<std::string> refresh, std::optional<std::string> session_id = std::nullopt);
    // What the keyring holds for a slot of the scope.
    std::optional<std::string> stored(std::optional<std::string> const& profile_id, ProfileCredentialKind kind);
    // Writes one credential through the credential store, as the page would.
    void store(std::optional<std::string> const& profile_id, ProfileCredentialKind kind, std::string const& value);

private:
    void make_handle();

    test::CredentialApp m_credentials;
    test::RecordingEmitter m_events;
    std::unique_ptr<Runtime> m_runtime;
    std::optional<AppHandle> m_handle;
};

}  // namespace tavro::support
