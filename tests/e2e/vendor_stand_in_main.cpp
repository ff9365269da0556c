// The vendor for the end-to-end tests: the backend tests' vendor model (tests/support) served on
// the loopback port the test build's page falls back to (or any other, "--port 0" for a free one),
// with control routes for the tests under "/test/". Prints its origin on stdout once it listens;
// runs until SIGTERM or SIGINT. "--demo" is for trying the app (scripts/demo): one account and
// organization, whose e-mail and password follow the origin on stdout, and demo chat answers.
//
//   tavro_e2e_vendor [--port N] [--demo]
//
//   POST /test/accounts        {email, password, user_id, name, org_id, org_name} adds an account
//   POST /test/expire-session  the vendor ends the current session (access and refresh token)
//   POST /test/keep-sessions   {keep}: with true, from now on a login of another account leaves the
//                              sessions before it open (each account's tokens keep working and speak
//                              for that account); false (the default) ends the kept ones
//   GET  /test/session         {access_token, refresh_token, session_id} of the current session
//   GET  /test/requests        [{method, path}] of every request so far, control routes included
//   POST /test/reset           {dropped: {chat_answers, whisper_replies}}: a stand-in as it starts, in place of
//                              this one (the table below); the counts are what was queued and no request took
//   POST /test/chat-answers    {status?, content_type?, chunks: [text], pause_ms?, reset?, close_before_head?,
//                              gate_after?} queues the next chat-completion answer: the chunks in order
//                              with the pause between them, then the end (or a reset when "reset" is
//                              true); with "gate_after": n the chunks after the n-th wait for the gate
//   DELETE /test/chat-answers  {dropped} drops the queued answers no request has taken
//   POST /test/chat-gate       opens the oldest waiting gate (409 when none waits)
//   GET  /test/chat-gates      {waiting} answers waiting at a gate
//   GET  /test/chat-requests   [{slug, body, authorized}] of every chat-completion request so far
//   POST /test/publishers      {publishers: [entry], connections: [connection]} sets the catalog
//   GET  /test/embedding-requests [{body, authorized}] of every embeddings request so far
//   GET  /test/support-reports [{body, authorized}] of every POST /support/report so far
//   POST /test/skills          {skills: [...]} replaces the skills catalogue (tests/support/skills_catalog.json
//                              is loaded at start)
//   POST /test/script          {method, path, status?, body?, close?, hold?} queues the next answer of one route
//                              (with hold: given only once POST /test/script/release lets every held answer go)
//   POST /test/private-policy  {policy}: every account's private-models policy `data` from now on
//   POST /test/update-feed     {manifest: text or null, packageFile}: what the update feed offers
//                              (served over TLS; null: no update, the default)
//   POST /test/hosted-mcp      {port} relays "/mcp" to the hosted MCP stand-in listening on that loopback
//                              port (tests/support/hosted_mcp_server.mjs); {port: null} stops relaying
//   POST /test/passwords/faults {unauthorized?: n, memberships?: "present"|"absent"|"empty",
//                              agent_key_changed?: true, agent_key?: "zero"|"own", drop_vaults?: true,
//                              account?: name}: faults of the passwords service; the agent's and the
//                              vaults' are of `account` ("desktop" unless named)
//   GET  /test/passwords/agent?account=name {identity_id, grants, opens_every_vault}: the hosted agent,
//                              and whether every vault it is a member of opens with its current key
//   POST /test/passwords/account {name}: the current session speaks for that passwords account from now
//                              on (a fresh one unless "desktop", the default account)
//   POST /test/passwords/bind  {token, name}: that bearer token speaks for the passwords account `name`
//                              whichever session is current later (a window that signs in more accounts)
//   GET  /test/passwords/bodies [text] every request body the passwords service received
//   POST /test/passwords/delegations {records: [record]} replaces the delegation records the service
//                              answers (each with at least request_id and deployment_id)
//   POST /test/employees       {employees?: [deployment item], conversations?: [{deployment_id, row, messages}],
//                              reply?: text, queue_reads?: n, organization_id?}: the virtual employees
//                              (tests/support/employees_model.hpp); with queue_reads the next chat message waits that
//                              many session reads; run_approval?: {deployment_id, tool} (each manual run of it
//                              then waits on one approval of that tool), checkpoints?: [{deployment_id,
//                              checkpoint}] (listed newest first); organization_id: the organization of the
//                              employees "deploy" makes; lose_next_apply_reply: true: the next proposal apply is
//                              applied but answered 502; hold_actions: {deployment_id, held}: that employee's
//                              managed changes stay pending (their action reads answer pending) until released;
//                              lose_next_deploy_reply: slug: the next deploy of that slug makes its deployment and
//                              answers 502 (its reply lost); next_stream: {mode, bytes?}: how the next chat run
//                              streams ("silent", "end_held", "long_line", "trickle",
//                              "whole_event"); listing_cursors: {deployment_id,
//                              mode}: its conversation listing pages without end ("cycle", "fresh", "not_string",
//                              "" for one page); run_artifacts: {deployment_id, artifacts}: what that
//                              employee's manual runs list as their artifacts; intro_video: {deployment_id,
//                              slug, display_name, file, width?, height?, duration_ms?}: that employee is
//                              published as a template with the WebM at `file` as its one intro video, whose
//                              public address redirects to the https storage host (the TLS front) at
//                              /test/storage/intro-video/{object_id}. An
//                              employee item with "run_kinds" is hired: it has schedules, a webhook and channels
//  GET  /test/employees/streams [{run_id, mode, open}] every run stream served, open while still answered
//  GET  /test/employees/deployments [deployment item] the deployments as listed now
//  GET  /test/employees/schedules?deployment_id= [schedule] that employee's schedules
//   GET  /test/employees/writes [{target, body}] every POST and PATCH the employees received
//   POST /test/employees/approve {setup_id?, status?}: the custodian approves the secrets setup (the newest
//                              when none is named) in Passwords: its delegation record (every requested
//                              name mapped to a fresh vault reference) is added to the passwords service
//                              and answered; 404 when there is no such setup. {sign_in_polls: n}: a ChatGPT
//                              sign-in connects at its n-th read
//   GET  /test/employees/applied?proposal_id= {count} how many times that proposal was applied
//   POST /test/calendar        {status?, items: [Google Calendar event]}: what the calendar publisher answers
//   POST /test/whisper-replies {mode: "text"|"diarized", status?, body?, hold?}: the next speech-to-text
//                              reply of that mode (body: text, or JSON to send; hold: never answered); with none
//                              queued the route answers {"text":"heard {n} samples"}
//   DELETE /test/whisper-replies {dropped}: drops the queued speech-to-text replies no request took
//   GET  /test/whisper-requests [{mode, wav_bytes}] of every accepted speech-to-text request so far
//   POST /test/dadod-relay     {port} passes "/api/..." (the phone relay's address in a test build) to the relay
//                              stand-in listening on that loopback port (tests/support/fake_dadod_relay.mjs)
//   POST /test/history-sync    {project_id, branch_id}: a database of its own on the cluster of
//                              scripts/with-postgres, whose connection string the vendor now answers for
//                              that branch ({database}); 503 outside the cluster
//   POST /test/history-sync/count {project_id, branch_id, sql}: {count}, the first column of the one row
//                              of `sql` on that branch's database
//   POST /test/memory          {delay_ms?}: the memory publisher's next reply body waits that long
//   GET  /test/memory          {memories: [{id, content, memory_type, profile}], calls: [{operation, profile, body}]}
//                              of the memory publisher (tests/support/memory_routes.hpp)
//   POST /test/tavro-db        {not_ready?: n}: the next n queries answer 503 "database not ready"
//   GET  /test/tavro-db        {projects: [{id, name, owner, branches}], queries: n}: the hosted databases (each
//                              owned by the e-mail of the account that made it) and the queries run
//
// What POST /test/reset starts afresh (tests/e2e/run resets after each file), and what it keeps:
//   sign-in       accounts, the session and the kept ones, API keys, MCP clients and codes, the private-models policy
//   chat          queued answers, gates and held answers, the chat and embeddings requests
//   recorded      every request, support report, passwords body, speech-to-text request and employee write
//   scripts       POST /test/script answers (held ones too), POST /test/tavro-db not-ready answers
//   employees     employees, their conversations, runs, streams, schedules, approvals, uploads, intro videos
//   passwords     accounts other than "desktop" (a new one), vaults, items, delegations, faults
//   money         the wallet (balance, daily credit off), settlements
//   publishers    the catalog and connections, the skills catalogue (the fixture again), publisher tools,
//                 the calendar, the memory publisher, memory erase sources, notes
//   databases     hosted projects, branches and their databases on the cluster, the history-sync
//                 databases, the query count
//   relays        the update feed (none offered), the hosted MCP and phone relay ports (none)
//   kept          the listening port and origin, the TLS front and its CA, the PostgreSQL cluster, and
//                 the count of issued tokens and keys (the group's keyring keeps what apps stored, so a
//                 token issued again under an earlier name would be found there)
// Hosted databases (support/hosted_db_model.hpp) are served always; under scripts/with-postgres a
// database created through the API is made on the test cluster, the branch's connection string
// names it, and POST /publishers/tavro-db/query runs on it with any issued, unrevoked API key.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include <nlohmann/json.hpp>

#include "core/uuid.hpp"
#include "support/hosted_mcp_relay.hpp"
#include "support/postgres_cluster.hpp"
#include "support/tavro_db_query_route.hpp"
#include "support/tls_front.hpp"
#include "support/update_feed.hpp"
#include "support/vendor_stand_in.hpp"

#ifndef TAVRO_E2E_VENDOR_PORT
#define TAVRO_E2E_VENDOR_PORT 47011
#endif

namespace {

// A test's file whole, in one read: a package of tens of megabytes read a character at a time takes
// the sanitized stand-in seconds.
std::optional<std::string> whole_file(std::string const& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    auto const size = file ? static_cast<std::streamoff>(file.tellg()) : -1;
    if (size < 0) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    file.seekg(0);
    if (!file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return std::nullopt;
    return bytes;
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using tavro::support::RecordedRequest;
using tavro::support::Reply;
using tavro::support::VendorStandIn;

// The stand-in server picks its own port; this one is the port the app is told (or the page of a
// test build falls back to). Bytes are relayed both ways unchanged, so the model sees exactly what
// the app sent.
asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    char buffer[16384];
    for (;;) {
        auto [read_error, size] =
            co_await from->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (read_error) break;
        auto [write_error, written] =
            co_await asio::async_write(*to, asio::buffer(buffer, size), asio::as_tuple(asio::use_awaitable));
        if (write_error) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
}

// Each connection goes to the stand-in that is current when it is accepted (`inner_port`).
asio::awaitable<void> relay(tcp::acceptor& acceptor, std::function<std::uint16_t()> inner_port) {
    for (;;) {
        auto [accept_error, accepted] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (accept_error) co_return;
        auto client = std::make_shared<tcp::socket>(std::move(accepted));
        auto server = std::make_shared<tcp::socket>(acceptor.get_executor());
        tcp::endpoint const inner(asio::ip::make_address_v4("127.0.0.1"), inner_port());
        auto [connect_error] = co_await server->async_connect(inner, asio::as_tuple(asio::use_awaitable));
        if (connect_error) continue;
        asio::co_spawn(acceptor.get_executor(), pump(client, server), asio::detached);
        asio::co_spawn(acceptor.get_executor(), pump(server, client), asio::detached);
    }
}

std::string text_of(nlohmann::json const& body, char const* name) {
    auto const found = body.find(name);
    return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The remote history copies the tests asked for, one database per branch, dropped when the vendor ends.
struct HistoryDatabases {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<tavro::support::TestDatabase>> by_branch;  // "project/branch"
};

void add_history_sync_control_routes(VendorStandIn& vendor, HistoryDatabases& databases) {
    vendor.server().on("POST", "/test/history-sync", [&vendor, &databases](RecordedRequest const& request) {
        auto const body = nlohmann::json::parse(request.body, nullptr, false);
        auto const project = body.is_object() ? text_of(body, "project_id") : std::string();
        auto const branch = body.is_object() ? text_of(body, "branch_id") : std::string();
        if (project.empty() || branch.empty())
            return Reply::json(400, R"({"message":"project_id and branch_id are required"})");
        if (!tavro::support::postgres_cluster())
            return Reply::json(503, R"({"message":"no PostgreSQL cluster: run under scripts/with-postgres"})");
        std::unique_ptr<tavro::support::TestDatabase> made;
        try {
            made = tavro::support::TestDatabase::create();
        } catch (std::exception const& error) {
            return Reply::json(503, nlohmann::json{{"message", error.what()}}.dump());
        }
        auto const name = made->name();
        vendor.set_connection_string(project, branch, made->url());
        std::lock_guard lock(databases.mutex);
        databases.by_branch[project + "/" + branch] = std::move(made);
        return Reply::json(200, nlohmann::json{{"database", name}}.dump());
    });
    vendor.server().on("POST", "/test/history-sync/count", [&databases](RecordedRequest const& request) {
        auto const body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object()) return Reply::json(400, R"({"message":"an object is required"})");
        std::lock_guard lock(databases.mutex);
        auto const found = databases.by_branch.find(text_of(body, "project_id") + "/" + text_of(body, "branch_id"));
        if (found == databases.by_branch.end()) return Reply::json(404, R"({"message":"no database for that branch"})");
        try {
            return Reply::json(200, nlohmann::json{{"count", found->second->count(text_of(body, "sql"))}}.dump());
        } catch (std::exception const& error) {
            return Reply::json(400, nlohmann::json{{"message", error.what()}}.dump());
        }
    });
}

// The passwords service: one account that answers whatever session the app signed in with.
void add_passwords_control_routes(VendorStandIn& vendor) {
    auto& passwords = vendor.passwords();
    passwords.add_account("desktop", "passwords-unused-" + tavro::new_uuid_v4_string());
    passwords.bind_session("desktop");
    vendor.server().on("POST", "/test/passwords/faults", [&passwords](RecordedRequest const& request) {
        auto const body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object()) return Reply::json(400, R"({"message":"an object is required"})");
        if (body.contains("unauthorized") && body["unauthorized"].is_number_integer())
            passwords.fail_next_with_401(body["unauthorized"].get<int>());
        auto const memberships = text_of(body, "memberships");
        using Memberships = tavro::support::PasswordsStandIn::Memberships;
        if (memberships == "present") passwords.set_memberships(Memberships::Present);
        if (memberships == "absent") passwords.set_memberships(Memberships::Absent);
        if (memberships == "empty") passwords.set_memberships(Memberships::Empty);
        std::string account = text_of(body, "account");
        if (account.empty()) account = "desktop";
        if (body.value("agent_key_changed", false)) passwords.replace_agent_key(account);
        auto const agent_key = text_of(body, "agent_key");
        if (agent_key == "zero") passwords.set_agent_key_answer(account, std::vector<std::uint8_t>(32, 0));
        if (agent_key == "own") passwords.set_agent_key_answer(account, std::nullopt);
        if (body.value("drop_vaults", false)) passwords.drop_vaults(account);
        return Reply::json(200, "null");
    });
    vendor.server().on("GET", "/test/passwords/agent", [&passwords](RecordedRequest const& request) {
        std::string account = "desktop";
        if (auto const at = request.target.find("account="); at != std::string::npos)
            account = request.target.substr(at + 8);
        return Reply::json(200, nlohmann::json{{"identity_id", passwords.agent_identity_id(account)},
                                               {"grants", passwords.grant_count()},
                                               {"opens_every_vault", passwords.agent_opens_every_vault(account)}}
                                    .dump());
    });
    // A case that makes a vault of its own switches to an account of its own and back, so that the
    // file's later cases still find "desktop" without one.
    vendor.server().on("POST", "/test/passwords/account", [&passwords](RecordedRequest const& request) {
        auto const body = nlohmann::json::parse(request.body, nullptr, false);
        auto const name = body.is_object() ? text_of(body, "name") : std::string();
        if (name.empty()) return Reply::json(400, R"({"message":"name is required"})");
        if (name != "desktop") passwords.add_account(name, "passwords-unused-" + tavro::new_uuid_v4_string());
        passwords.bind_session(name);
        return Reply::text(204, "");
    });
    vendor.server().on("POST", "/test/passwords/bind", [&passwords](RecordedRequest const& request) {
        auto const body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || text_of(body, "token").empty() || text_of(body, "name").empty())
            return Reply::json(400, R"({"message":"token and name are required"})");
        passwords.bind_token(text_of(body, "token"), text_of(body, "name"));
        return Reply::text(204, "");
    });
    vendor.server().on("GET", "/test/passwords/bodies", [&passwords](RecordedRequest const&) {
        return Reply::json(200, nlohmann::json(passwords.bodies()).dump());
    });
    vendor.server().on("POST", "/test/passwords/delegations", [&passwords](RecordedRequest const& request) {
        auto const body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("records") || !body["records"].is_array())
            return Reply::json(400, R"({"message":"{records: [...]} is required"})");
        passwords.set_delegations(body["records"].get<std::vector<nlohmann::json>>());
        return Reply::json(200, "null");
    });
}

void add_control_routes(VendorStandIn& vendor) {
    vendor.server().on("POST", "/test/accounts", [&vendor](RecordedRequest const& request) {
        auto const body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object()) return Reply::json(400, R"({"message":"an account object is required"})");
        VendorStandIn::Account account;
        account.email = text_of(body, "email");
        account.password = text_of(body, "password");
        account.user_id = text_of(body, "user_id");
        account.name = text_of(body, "name");
        account.org_id = text_of(body, "org_id");
        if (auto org_name = text_of(body, "org_name"); !org_name.empty()) account.org_name = org_name;
        vendor.add_account(std::move(account));
        return Reply::text(204, "");
    });
    // The wallet's balance, and what was asked of it.
    vendor.server().on("POST", "/test/wallet", [&vendor](RecordedRequest const& request) {
        auto const body = nlohmann::json::parse(request.body, nullptr, false);
        auto const balance = body.is_object() ? body.find("balance_atomic") : body.end();
        auto const can_claim = body.is_object() ? body.find("can_claim") : body.end();
        auto const lose = body.is_object() ? body.find("lose_next_transfer_reply") : body.end();
        bool const has_balance = balance != body.end() && balance->is_number_integer();
        bool const has_claim = can_claim != body.end() && can_claim->is_boolean();
        bool const has_lose = lose != body.end() && lose->is_boolean() && lose->get<bool>();
        if (!has_balance && !has_claim && !has_lose)
            return Reply::json(400,
                               R"({"message":"balance_atomic, can_claim or lose_next_transfer_reply is required"})");
        if (has_balance) vendor.wallet().set_balance_atomic(balance->get<std::int64_t>());
        if (has_claim) vendor.wallet().set_can_claim(can_claim->get<bool>());
        if (has_lose) vendor.wallet().lose_next_transfer_reply();
        return Reply::text(204, "");
    });
    vendor.server().on("GET", "/test/wallet", [&vendor](RecordedRequest const&) {
        auto& wallet = vendor.wallet();
        // Every transfer request's key as it arrived, a scripted failure's too.
        auto arrived = nlohmann::json::array();
        for (auto const& sent : vendor.server().requests())
            if (sent.method == "POST" && sent.path == "/wallet/transfers")
                arrived.push_back(sent.header("Idempotency-Key").value_or(""));
        return Reply::json(200, nlohmann::json{{"balance_atomic", wallet.balance_atomic()},
                                               {"deposits_cents", wallet.deposits_cents()},
                                               {"transfer_keys", wallet.transfer_keys()},
                                               {"transfers_paid", wallet.transfers_paid()},
                                               {"transfer_request_keys", arrived}}
                                    .dump());
    });
    vendor.server().on("POST", "/test/keep-sessions", [&vendor](RecordedRequest const& request) {
        auto const body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("keep") || !body.at("keep").is_boolean())
            return Reply::json(400, R"({"message":"keep must be true or false"})");
        vendor.keep_earlier_sessions(body.at("keep").get<bool>());
        return Reply::text(204, "");
    });
    vendor.server().on("POST", "/test/expire-session", [&vendor](RecordedRequest const&) {
        vendor.expire_session();
        return Reply::text(204, "");
    });
    vendor.server().on("POST", "/test/private-policy", [&vendor](RecordedRequest const& request) {
        auto const body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("policy") || !body.at("policy").is_object())
            return Reply::json(400, R"({"message":"policy must be an object"})");
        vendor.set_private_models_policy(body.at("policy").dump());
        return Reply::text(204, "");
    });
    vendor.server().on("POST", "/test/memory", [&vendor](RecordedRequest const& request) {
        auto const body = nlohmann::json::parse(request.body, nullptr, false);
        auto const delay = body.is_object() ? body.find("delay_ms") : body.end();
        if (delay == body.end() || !delay->is_number_unsigned())
            return Reply::json(400, R"({"message":"delay_ms is required"})");
        vendor.memory().delay_next(std::chrono::milliseconds(delay->get<std::int64_t>()));
        return Reply::text(204, "");
    });
    vendor.server().on("GET", "/test/memory", [&vendor](RecordedRequest const&) {
        auto memories = nlohmann::json::array();
        for (auto const& memory : vendor.memory().memories())
            memories.push_back({{"id", memory.id},
                                {"content", memory.content},
                                {"memory_type", memory.memory_type},
                                {"profile", memory.profile}});
        auto calls = nlohmann::json::array();
        for (auto const& call : vendor.memory().calls())
            calls.push_back({{"operation", call.operation}, {"profile", call.profile}, {"body", call.body}});
        return Reply::json(200, nlohmann::json{{"memories", memories}, {"calls", calls}}.dump());
    });
    vendor.server().on("GET", "/test/requests", [&vendor](RecordedRequest const&) {
        auto listed = nlohmann::json::array();
        for (auto const& request : vendor.server().requests())
            listed.push_back({{"method", request.method}, {"path", request.path}, {"target", request.target}});
        return Reply::json(200, listed.dump());
    });
    vendor.server().on("POST", "/test/calendar", [&vendor](RecordedRequest const& request) {
        auto const body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("items") || !body["items"].is_array())
            return Reply::json(400, R"({"message":"items is required"})");
        vendor.set_calendar(body.value("status", 200), body["items"]);
        return Reply::text(204, "");
    });
    vendor.server().on("DELETE", "/test/whisper-replies", [&vendor](RecordedRequest const&) {
        return Reply::json(200, nlohmann::json{{"dropped", vendor.drop_whisper_replies()}}.dump());
    });
    vendor.server().on("POST", "/test/whisper-replies", [&vendor](RecordedRequest const& request) {
        auto const body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object()) return Reply::json(400, R"({"message":"a reply object is required"})");
        auto const mode = text_of(body, "mode");
        if (mode != "text" && mode != "diarized")
            return Reply::json(400, R"({"message":"mode is \"text\" or \"diarized\""})");
        auto const given = body.find("body");  // text as is, anything else as its JSON
        std::string const text = given == body.end()  ? ""
                                 : given->is_string() ? given->get<std::string>()
                                                      : given->dump();
        auto reply = body.value("hold", false) ? Reply::hold() : Reply::json(body.value("status", 200), text);
        vendor.queue_whisper_reply(
            mode == "text" ? VendorStandIn::WhisperMode::Text : VendorStandIn::WhisperMode::Diarized, std::move(reply));
        return Reply::text(204, "");
    });
    vendor.server().on("GET", "/test/whisper-requests", [&vendor](RecordedRequest const&) {
        auto listed = nlohmann::json::array();
        for (auto const& kept : vendor.whisper_requests()) {
            listed.push_back({{"mode", kept.mode == VendorStandIn::WhisperMode::Text ? "text" : "diarized"},
                              {"wav_bytes", kept.wav.size()}});
        }
        return Reply::json(200, listed.dump());
    });
    vendor.server().on("POST", "/test/chat-answers", [&vendor](RecordedRequest const& request) {
        auto const body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object()) return Reply::json(400, R"({"message":"an answer object is required"})");
        VendorStandIn::ChatAnswer answer;
        if (body.value("close_before_head", false)) {
            answer = VendorStandIn::ChatAnswer::reset_before_head();
        } else {
            answer.status = body.value("status", 200);
            if (auto type = text_of(body, "content_type"); !type.empty()) answer.headers = {{"Content-Type", type}};
            auto const pause = std::chrono::milliseconds(body.value("pause_ms", 0));
            auto const gate_after = body.value("gate_after", std::size_t{0});
            bool first = true;
            std::size_t sent = 0;
            for (auto const& chunk : body.value("chunks", nlohmann::json::array())) {
                if (!chunk.is_string()) continue;
                if (!first && pause.count() > 0) answer.pause(pause);
                answer.then(chunk.get<std::string>());
                first = false;
                if (++sent == gate_after) answer.gate();
            }
            if (body.value("reset", false)) answer.reset();
        }
        vendor.queue_chat_answer(std::move(answer));
        return Reply::text(204, "");
    });
    vendor.server().on("DELETE", "/test/chat-answers", [&vendor](RecordedRequest const&) {
        return Reply::json(200, nlohmann::json{{"dropped", vendor.drop_chat_answers()}}.dump());
    });
    vendor.server().on("POST", "/test/chat-gate", [&vendor](RecordedRequest const&) {
        return vendor.open_chat_gate() ? Reply::text(204, "")
                                       : Reply::json(409, R"({"message":"no answer waits at a gate"})");
    });
    vendor.server().on("GET", "/test/chat-gates", [&vendor](RecordedRequest const&) {
        return Reply::json(200, nlohmann::json{{"waiting", vendor.chat_gates_waiting()}}.dump());
    });
    vendor.server().on("GET", "/test/chat-requests", [&vendor](RecordedRequest const&) {
        auto listed = nlohmann::json::array();
        for (auto const& chat : vendor.chat_requests())
            listed.push_back({{"slug", chat.slug}, {"body", chat.body}, {"authorized", chat.authorized}});
        return Reply::json(200, listed.dump());
    });
    vendor.server().on("GET", "/test/embedding-requests", [&vendor](RecordedRequest const&) {
        auto listed = nlohmann::json::array();
        for (auto const& request : vendor.requests("POST", VendorStandIn::kEmbeddingsPath))
            listed.push_back({{"body", request.body}, {"authorized", request.header("Authorization").has_value()}});
        return Reply::json(200, listed.dump());
    });
    vendor.server().on("GET", "/test/support-reports", [&vendor](RecordedRequest const&) {
        auto listed = nlohmann::json::array();
        for (auto const& request : vendor.requests("POST", VendorStandIn::kSupportReportPath))
            listed.push_back({{"body", request.body}, {"authorized", request.header("Authorization").has_value()}});
        return Reply::json(200, listed.dump());
    });
    vendor.server().on("GET", "/test/session", [&vendor](RecordedRequest const&) {
        auto const session = vendor.session();
        return Reply::json(200, nlohmann::json{{"access_token", session.access_token},
                                               {"refresh_token", session.refresh_token},
                                               {"session_id", session.session_id.value_or("")}}
                                    .dump());
    });
    vendor.server().on("POST", "/test/skills", [&vendor](RecordedRequest const& request) {
        return vendor.skills().set_skills(request.body)
                   ? Reply::text(204, "")
                   : Reply::json(400, R"({"message":"a catalogue object is required"})");
    });
    // Answers scripted with "hold" wait at these gates until POST /test/script/release.
    auto gates = std::make_shared<std::pair<std::mutex, std::vector<std::shared_ptr<tavro::support::ReplyGate>>>>();
    vendor.server().on("POST", "/test/script", [&vendor, gates](RecordedRequest const& request) {
        auto const body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || text_of(body, "method").empty() || text_of(body, "path").empty())
            return Reply::json(400, R"({"message":"method and path are required"})");
        Reply reply = body.value("close", false)
                          ? Reply::close()
                          : Reply::json(body.value("status", 200), body.value("body", nlohmann::json::object()).dump());
        if (body.value("hold", false)) {
            auto gate = std::make_shared<tavro::support::ReplyGate>();
            std::lock_guard lock(gates->first);
            gates->second.push_back(gate);
            reply = Reply::held(std::move(reply), std::move(gate));
        }
        vendor.script(text_of(body, "method"), text_of(body, "path"), std::move(reply));
        return Reply::text(204, "");
    });
    vendor.server().on("POST", "/test/script/release", [gates](RecordedRequest const&) {
        std::lock_guard lock(gates->first);
        for (auto const& gate : gates->second)
            gate->release();
        gates->second.clear();
        return Reply::text(204, "");
    });
    vendor.server().on("POST", "/test/hosted-mcp", [&vendor](RecordedRequest const& request) {
        auto const body = nlohmann::json::parse(request.body, nullptr, false);
        auto const port = body.is_object() ? body.find("port") : body.end();
        if (!body.is_object() || port == body.end()) return Reply::json(400, R"({"message":"a port is required"})");
        if (port->is_null()) {
            vendor.hosted_mcp().set_upstream(std::nullopt);
            return Reply::text(204, "");
        }
        if (!port->is_number_unsigned() || port->get<std::uint64_t>() == 0 || port->get<std::uint64_t>() > 65535)
            return Reply::json(400, R"({"message":"the port must be 1 to 65535"})");
        vendor.hosted_mcp().set_upstream(static_cast<std::uint16_t>(port->get<std::uint64_t>()));
        return Reply::text(204, "");
    });
    vendor.server().on("POST", "/test/employees", [&vendor](RecordedRequest const& request) {
        auto const body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object()) return Reply::json(400, R"({"message":"an object is required"})");
        auto& employees = vendor.employees();
        for (auto const& item : body.value("employees", nlohmann::json::array()))
            if (item.is_object()) employees.add_employee(item);
        for (auto const& entry : body.value("conversations", nlohmann::json::array())) {
            if (!entry.is_object()) continue;
            employees.add_conversation(text_of(entry, "deployment_id"), entry.value("row", nlohmann::json::object()),
                                       entry.value("messages", nlohmann::json::array()));
        }
        if (body.contains("reply") && body["reply"].is_string()) employees.set_reply(body["reply"].get<std::string>());
        if (body.contains("queue_reads") && body["queue_reads"].is_number_integer())
            employees.queue_next_message(body["queue_reads"].get<int>());
        if (auto const held = body.find("run_approval"); held != body.end() && held->is_object())
            employees.hold_runs_for_approval(text_of(*held, "deployment_id"), text_of(*held, "tool"));
        for (auto const& entry : body.value("checkpoints", nlohmann::json::array()))
            if (entry.is_object() && entry.contains("checkpoint") && entry["checkpoint"].is_object())
                employees.add_checkpoint(text_of(entry, "deployment_id"), entry["checkpoint"]);
        if (body.contains("organization_id") && body["organization_id"].is_string())
            employees.set_organization(body["organization_id"].get<std::string>());
        if (body.value("lose_next_apply_reply", false)) employees.lose_next_apply_reply();
        if (auto const held = body.find("hold_actions"); held != body.end() && held->is_object())
            employees.hold_actions(text_of(*held, "deployment_id"), held->value("held", true));
        if (auto const listed = body.find("run_artifacts"); listed != body.end() && listed->is_object())
            employees.set_run_artifacts(text_of(*listed, "deployment_id"),
                                        listed->value("artifacts", nlohmann::json::array()));
        if (auto const stream = body.find("next_stream"); stream != body.end() && stream->is_object())
            employees.set_next_stream(text_of(*stream, "mode"), stream->value("bytes", std::size_t{0}));
        if (auto const cursors = body.find("listing_cursors"); cursors != body.end() && cursors->is_object())
            employees.set_listing_cursors(text_of(*cursors, "deployment_id"), text_of(*cursors, "mode"));
        if (body.contains("lose_next_deploy_reply") && body["lose_next_deploy_reply"].is_string())
            employees.lose_next_deploy_reply(body["lose_next_deploy_reply"].get<std::string>());
        if (auto const intro = body.find("intro_video"); intro != body.end() && intro->is_object()) {
            // The video by its path, as the update package is: a file is no JSON text.
            auto bytes = whole_file(text_of(*intro, "file"));
            if (!bytes) return Reply::json(400, R"({"message":"intro_video needs a readable file"})");
            employees.publish_intro_video(text_of(*intro, "deployment_id"), text_of(*intro, "slug"),
                                          text_of(*intro, "display_name"),
                                          {{"width", intro->value("width", 540)},
                                           {"height", intro->value("height", 960)},
                                           {"duration_ms", intro->value("duration_ms", 6000)}},
                                          std::move(*bytes));
        }
        return Reply::text(204, "");
    });
    vendor.server().on("GET", "/test/employees/writes", [&vendor](RecordedRequest const&) {
        auto writes = nlohmann::json::array();
        for (auto const& [target, body] : vendor.employees().writes())
            writes.push_back({{"target", target}, {"body", body}});
        // An upload's body is bytes: shown here with its invalid UTF-8 replaced (the uploads route has it exact).
        return Reply::json(200, writes.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    });
    vendor.server().on("GET", "/test/employees/deployments", [&vendor](RecordedRequest const&) {
        return Reply::json(200, vendor.employees().deployments().dump());
    });
    vendor.server().on("GET", "/test/employees/schedules", [&vendor](RecordedRequest const& request) {
        auto const question = request.target.find("deployment_id=");
        std::string const id = question == std::string::npos ? "" : request.target.substr(question + 14);
        return Reply::json(200, vendor.employees().schedules(id).dump());
    });
    vendor.server().on("GET", "/test/employees/streams", [&vendor](RecordedRequest const&) {
        return Reply::json(200, vendor.employees().streams().dump());
    });
    vendor.server().on("GET", "/test/employees/uploads", [&vendor](RecordedRequest const&) {
        return Reply::json(200, vendor.employees().uploads().dump());
    });
    // A published intro video's public address sends the player on to the https storage host.
    vendor.scriptable_prefix("GET", "/publishers/tavro-agent/templates/", [&vendor](RecordedRequest const& request) {
        return vendor.employees().public_intro_media(request);
    });
    vendor.scriptable_prefix("GET", "/test/storage/intro-video/", [&vendor](RecordedRequest const& request) {
        return vendor.employees().intro_video_object(
            request, request.path.substr(std::string_view("/test/storage/intro-video/").size()));
    });
    // The storage host of the employees' download links; a test may make it answer a status instead.
    vendor.scriptable_prefix("GET", "/test/storage/", [&vendor](RecordedRequest const& request) {
        auto const object =
            vendor.employees().storage_object(request.path.substr(std::string("/test/storage/").size()));
        if (!object) return Reply::json(404, R"({"message":"no such object"})");
        return Reply::text(200, *object, {{"Content-Type", "application/octet-stream"}});
    });
    vendor.server().on("POST", "/test/employees/approve", [&vendor](RecordedRequest const& request) {
        auto const body = nlohmann::json::parse(request.body.empty() ? "{}" : request.body, nullptr, false);
        if (!body.is_object()) return Reply::json(400, R"({"message":"an object is required"})");
        if (body.contains("sign_in_polls") && body["sign_in_polls"].is_number_integer()) {
            vendor.employees().set_sign_in_polls(body["sign_in_polls"].get<int>());
            return Reply::text(204, "");
        }
        auto record = vendor.employees().approved_delegation(text_of(body, "setup_id"));
        if (!record) return Reply::json(404, R"({"message":"no such secrets setup"})");
        if (body.contains("status") && body["status"].is_string()) (*record)["status"] = body["status"];
        auto records = vendor.passwords().delegations();
        auto const request_id = record->value("request_id", "");
        std::erase_if(records, [&](nlohmann::json const& kept) { return kept.value("request_id", "") == request_id; });
        records.push_back(*record);
        vendor.passwords().set_delegations(std::move(records));
        return Reply::json(200, record->dump());
    });
    vendor.server().on("GET", "/test/employees/applied", [&vendor](RecordedRequest const& request) {
        auto const question = request.target.find("proposal_id=");
        std::string const id = question == std::string::npos ? "" : request.target.substr(question + 12);
        return Reply::json(200, nlohmann::json{{"count", vendor.employees().applied_count(id)}}.dump());
    });
    vendor.server().on("POST", "/test/publishers", [&vendor](RecordedRequest const& request) {
        auto const body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object()) return Reply::json(400, R"({"message":"a catalog object is required"})");
        vendor.set_publishers(body.value("publishers", nlohmann::json::array()).dump());
        vendor.set_oauth_connections(body.value("connections", nlohmann::json::array()).dump());
        return Reply::text(204, "");
    });
}

// Hosted databases on the test cluster, when there is one: each database created through the API
// is a database of its own there, reached by the branch's connection string and by the query route.
void add_hosted_database_routes(VendorStandIn& vendor) {
    struct State {
        std::mutex mutex;
        int not_ready = 0;
        int queries = 0;
        std::vector<std::unique_ptr<tavro::support::TestDatabase>> databases;
    };
    auto state = std::make_shared<State>();
    auto const found = tavro::support::postgres_cluster();
    bool const cluster = found.has_value();
    // The query route's own connections check the cluster's certificate against the test CA.
    if (cluster) setenv("PGSSLROOTCERT", found->ca_file.c_str(), 0);
    auto route = tavro::support::TavroDbQueryRoute::install(vendor, "");
    vendor.serve_tavro_db_queries([&vendor, state, route, cluster](RecordedRequest const& request) {
        auto const key = request.bearer();
        if (!key || !vendor.issued_api_key(*key)) return Reply::json(401, R"({"error":"invalid api key"})");
        {
            std::lock_guard lock(state->mutex);
            ++state->queries;
            if (state->not_ready > 0) {
                --state->not_ready;
                return Reply::json(503, R"({"message":"database not ready"})");
            }
        }
        if (!cluster) return Reply::json(503, R"({"message":"no database cluster: run under scripts/with-postgres"})");
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object()) return Reply::json(400, R"({"error":"body is not a JSON object"})");
        return route->run(body);
    });
    if (cluster) {
        vendor.hosted_databases().on_database_created(
            [&vendor, state, route](std::string const& project, std::string const& branch, std::string const& name) {
                try {
                    auto database = tavro::support::TestDatabase::create();
                    vendor.set_connection_string(project, branch, database->url());
                    vendor.hosted_databases().set_branch_uri(branch, database->url());
                    route->add_database(name, database->url());
                    std::lock_guard lock(state->mutex);
                    state->databases.push_back(std::move(database));
                } catch (std::exception const& error) {
                    std::fprintf(stderr, "e2e vendor: database %s not made on the cluster: %s\n", name.c_str(),
                                 error.what());
                }
            });
    }
    vendor.server().on("POST", "/test/tavro-db", [state](RecordedRequest const& request) {
        auto const body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object()) return Reply::json(400, R"({"message":"an object is required"})");
        std::lock_guard lock(state->mutex);
        state->not_ready = body.value("not_ready", 0);
        return Reply::text(204, "");
    });
    vendor.server().on("GET", "/test/tavro-db", [&vendor, state](RecordedRequest const&) {
        nlohmann::json projects = nlohmann::json::array();
        for (auto const& project : vendor.hosted_databases().projects()) {
            nlohmann::json branches = nlohmann::json::array();
            for (auto const& branch : project.branches) {
                nlohmann::json databases = nlohmann::json::array();
                for (auto const& database : branch.databases)
                    databases.push_back(database.name);
                branches.push_back({{"id", branch.id}, {"name", branch.name}, {"databases", databases}});
            }
            projects.push_back(
                {{"id", project.id}, {"name", project.name}, {"owner", project.owner}, {"branches", branches}});
        }
        std::lock_guard lock(state->mutex);
        return Reply::json(200, nlohmann::json{{"projects", projects}, {"queries", state->queries}}.dump());
    });
}

// The account "--demo" signs in with; the password is printed for the user to type.
VendorStandIn::Account demo_account() {
    return {.email = "demo@tavro-demo.test",
            .password = "try-tavro-locally",
            .user_id = "user-demo",
            .name = "Demo User",
            .org_id = "org-demo",
            .org_name = "Demo Organization"};
}

// One stand-in as it starts: the vendor model with every route, and what the routes keep beside it.
// A reset replaces all of it with a new one, so whatever a test file scripted, recorded or made is gone.
struct StandIn {
    // Declared first so the routes' databases and the relay's pumps outlive the server that uses them.
    HistoryDatabases history_databases;
    tavro::support::HostedMcpRelay dadod_relay;
    std::unique_ptr<VendorStandIn> vendor;
};

using ResetHandler = std::function<Reply(StandIn const& asking)>;

std::unique_ptr<StandIn> make_stand_in(bool demo, std::string const& media_origin, ResetHandler const& reset) {
    auto made = std::make_unique<StandIn>();
    made->vendor = VendorStandIn::start();
    auto& vendor = *made->vendor;
    add_control_routes(vendor);
    add_passwords_control_routes(vendor);
    add_history_sync_control_routes(vendor, made->history_databases);
    add_hosted_database_routes(vendor);
    // The phone relay lives under the vendor's origin in a test build: its bodies pass through unchanged.
    auto& dadod_relay = made->dadod_relay;
    vendor.server().on_prefix("*", "/api/",
                              [&dadod_relay](RecordedRequest const& request) { return dadod_relay.answer(request); });
    vendor.server().on("POST", "/test/dadod-relay", [&dadod_relay](RecordedRequest const& request) {
        auto const body = nlohmann::json::parse(request.body, nullptr, false);
        auto const port = body.is_object() ? body.find("port") : body.end();
        if (port == body.end() || !(port->is_number_unsigned() || port->is_null()))
            return Reply::json(400, R"({"message":"a port or null is required"})");
        dadod_relay.set_upstream(port->is_null() ? std::nullopt
                                                 : std::optional<std::uint16_t>(port->get<std::uint16_t>()));
        return Reply::text(204, "");
    });
    if (demo) {
        vendor.add_account(demo_account());
        vendor.set_demo_answers(true);
        vendor.employees().add_employee(
            {{"id", "demo-researcher"}, {"skill_slug", "researcher"}, {"name", "Researcher"}});
        // A hired employee, so its schedules, webhook and channels can be tried.
        vendor.employees().add_employee({{"id", "demo-analyst"},
                                         {"skill_slug", "analyst"},
                                         {"name", "Analyst (hired)"},
                                         {"run_kinds", nlohmann::json::array({{{"key", "chat"}, {"name", "Chat"}}})}});
    } else {
        // A daily-credit offer would open its dialog over every test that sends a chat message;
        // the tests that want one ask for it.
        vendor.wallet().set_can_claim(false);
    }
    if (!vendor.skills().set_skills(tavro::support::SkillsCatalogStandIn::fixture_text()))
        throw std::runtime_error("the skills catalogue fixture does not read");

    // The intro videos' https storage host is the TLS front.
    vendor.employees().set_media_origin(media_origin);
    // No update is offered until a test posts one.
    vendor.server().on("GET", std::string(tavro::support::kUpdateManifestPath), Reply::text(204, ""));
    vendor.server().on("POST", "/test/update-feed", [&vendor](RecordedRequest const& request) {
        auto const body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("manifest"))
            return Reply::json(400, R"({"message":"manifest is required"})");
        if (body["manifest"].is_null()) {
            vendor.server().on("GET", std::string(tavro::support::kUpdateManifestPath), Reply::text(204, ""));
            return Reply::json(200, "null");
        }
        // The package by its path: a whole installation is larger than a request body may be.
        auto package = whole_file(body.value("packageFile", std::string()));
        if (!body["manifest"].is_string() || !package)
            return Reply::json(400, R"({"message":"manifest text and a readable packageFile are required"})");
        tavro::support::serve_update_feed(vendor.server(), body["manifest"].get<std::string>(), std::move(*package));
        return Reply::json(200, "null");
    });
    vendor.server().on("POST", "/test/reset",
                       [reset, self = made.get()](RecordedRequest const&) { return reset(*self); });
    return made;
}

// The stand-in the listening port leads to, and the one the last reset replaced. That one is ended
// only at the reset after: a reset is answered from its server's own thread, which cannot end itself.
class StandIns {
public:
    StandIns(bool demo, std::string media_origin)
        : m_demo(demo), m_media_origin(std::move(media_origin)), m_current(make()) {
        m_port = m_current->vendor->server().port();
    }
    StandIns(StandIns const&) = delete;
    StandIns& operator=(StandIns const&) = delete;

    std::uint16_t port() const { return m_port.load(); }

    Reply reset(StandIn const& asking) {
        std::unique_ptr<StandIn> fresh;
        try {
            fresh = make();
        } catch (std::exception const& error) {
            return Reply::json(500, nlohmann::json{{"message", error.what()}}.dump());
        }
        std::unique_ptr<StandIn> ended;
        nlohmann::json dropped;
        {
            std::lock_guard lock(m_mutex);
            // A connection kept open across a reset would reach a replaced one: ending the current
            // one from there would leave the port on a stand-in nobody reset.
            if (m_current.get() != &asking)
                return Reply::json(409, R"({"message":"this stand-in was replaced already; connect again"})");
            // What the file left queued, for the runner to name it.
            dropped = {{"chat_answers", m_current->vendor->drop_chat_answers()},
                       {"whisper_replies", m_current->vendor->drop_whisper_replies()}};
            fresh->vendor->continue_issuing_after(m_current->vendor->issued_count());
            ended = std::exchange(m_retired, std::exchange(m_current, std::move(fresh)));
            m_port = m_current->vendor->server().port();
        }
        ended.reset();
        return Reply::json(200, nlohmann::json{{"dropped", dropped}}.dump());
    }

private:
    std::unique_ptr<StandIn> make() {
        return make_stand_in(m_demo, m_media_origin, [this](StandIn const& asking) { return reset(asking); });
    }

    bool const m_demo;
    std::string const m_media_origin;
    std::mutex m_mutex;
    std::unique_ptr<StandIn> m_current;
    std::unique_ptr<StandIn> m_retired;
    std::atomic<std::uint16_t> m_port{0};
};

}  // namespace

int main(int argc, char** argv) {
    unsigned port = TAVRO_E2E_VENDOR_PORT;
    bool demo = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view const argument = argv[i];
        if (argument == "--port" && i + 1 < argc) {
            port = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (argument == "--demo") {
            demo = true;
        } else {
            std::fprintf(stderr, "usage: %s [--port N] [--demo]\n", argv[0]);
            return 2;
        }
    }

    asio::io_context io;
    tcp::acceptor acceptor(io);
    try {
        tcp::endpoint const endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<asio::ip::port_type>(port));
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
    } catch (std::exception const& error) {
        std::fprintf(stderr, "e2e vendor: cannot listen on 127.0.0.1:%u: %s\n", port, error.what());
        return 1;
    }
    auto const listening = acceptor.local_endpoint().port();

    // The update feed is https only: it is served through a TLS front whose CA the app is told of.
    // The front leads to the listening port, so it reaches whichever stand-in is current.
    auto feed_front = tavro::support::TlsFront::start(listening);
    std::unique_ptr<StandIns> stand_ins;
    try {
        stand_ins = std::make_unique<StandIns>(demo, feed_front->origin());
    } catch (std::exception const& error) {
        std::fprintf(stderr, "e2e vendor: %s\n", error.what());
        return 1;
    }
    asio::co_spawn(io, relay(acceptor, [&stand_ins] { return stand_ins->port(); }), asio::detached);

    asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](boost::system::error_code, int) { io.stop(); });

    std::printf("http://127.0.0.1:%u\n", static_cast<unsigned>(listening));
    std::printf("update-feed: %s\n", feed_front->url(tavro::support::kUpdateManifestPath).c_str());
    std::printf("update-package: %s\n", feed_front->url(tavro::support::kUpdatePackagePath).c_str());
    std::printf("ca-file: %s\n", tavro::support::test_certificates().ca_file.c_str());
    std::printf("server-cert-file: %s\n", tavro::support::test_certificates().server_cert_file.c_str());
    if (demo) {
        auto const account = demo_account();
        std::printf("e-mail: %s\npassword: %s\n", account.email.c_str(), account.password.c_str());
    }
    std::fflush(stdout);
    io.run();
    return 0;
}
