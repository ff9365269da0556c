/*
 * Answers over loopback HTTP in the vendor's place, with sessions, accounts, keys, chats and
 * vaults held in memory. VendorStandIn::start() redirects the program to the server and registers
 * a model for each route; every modelled request passes through answer(), which plays a queued
 * script for that method and path first and otherwise runs the model. The models share state under
 * m_mutex, and bearer_ok() decides who is signed in. Streams go out through ChunkFeeds that a test
 * can hold, gate or release. PasswordsStandIn has its own state and mutex, and VendorApp sets up
 * the program's side.
 */
#include "support/vendor_stand_in.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <initializer_list>
#include <optional>
#include <utility>

#include <openssl/evp.h>
#include <sodium.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/refresh.hpp"
#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/hash.hpp"
#include "core/service_urls.hpp"
#include "core/time_format.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "credentials/credential_descriptors.hpp"
#include "credentials/credential_store.hpp"
#include "vault/crypto/labels.hpp"

namespace tavro::support {

namespace {

// The key of a script queue, such as "GET /auth/me". The path takes no query, so a script applies
// whatever the query is.
std::string route_key(std::string_view method, std::string_view path) { return fmt::format("{} {}", method, path); }

Reply unauthorized() { return Reply::json(401, R"({"error":"unauthorized"})"); }

// The -1 for anything but a hex digit lets form_decode() recognise a broken escape and leave it
// alone.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes form text: + is a blank and %XX a byte, so "a%2Fb+c" gives "a/b c". An escape that is
// cut short or has other characters in it, such as "%4" or "%zz", is copied unchanged.
std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Splits at each & and at the first = of a pair, so a value may contain further = signs. A pair
// without = is dropped and a repeated name keeps its last value: "a=1&b&a=2" gives a alone, with
// the value 2.
std::map<std::string, std::string> parse_form(std::string_view body) {
    std::map<std::string, std::string> fields;
    while (!body.empty()) {
        auto const end = body.find('&');
        // With end at npos, substr takes all that is left, so the last pair needs no case of its
        // own.
        auto const pair = body.substr(0, end);
        auto const equals = pair.find('=');
        if (equals != std::string_view::npos) {
            fields[form_decode(pair.substr(0, equals))] = form_decode(pair.substr(equals + 1));
        }
        // Needed before the step below: npos + 1 is 0, which would remove nothing and repeat the
        // last pair for ever.
        if (end == std::string_view::npos) break;
        body.remove_prefix(end + 1);
    }
    return fields;
}

// Folds A to Z by hand, so the locale plays no part; other letters have to match byte for byte.
bool same_email(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// What follows the first ?, or an empty view when the target has none.
std::string_view query_of(std::string_view target) {
    auto const mark = target.find('?');
    return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

// The shape OAuth gives its errors, a code for programs and a text for people. The status is 400
// for every one of them, an unknown client included.
Reply oauth_error(std::string_view error, std::string_view description) {
    return Reply::json(400, nlohmann::json{{"error", error}, {"error_description", description}}.dump());
}

// A missing, null or non-string member counts as "", and so does any member of a body that is not
// an object, because find() then gives end(). Callers can therefore call this before they have
// checked the body's shape.
std::string text_field(nlohmann::json const& body, char const* name) {
    auto const found = body.find(name);
    return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

VendorStandIn::VendorStandIn() : m_server(StandInServer::start()) {}

// The handlers capture the plain pointer self. It stays good because the object lives on the heap,
// and the destructor takes the server down while the state that the handlers use still exists.
std::unique_ptr<VendorStandIn> VendorStandIn::start() {
    std::unique_ptr<VendorStandIn> vendor(new VendorStandIn());
    auto* self = vendor.get();
    // Stays in force until the destructor clears it, and comes first so that the program's
    // requests reach this server from here on.
    set_service_origin_for_testing(self->origin());

    self->model("POST", "/auth/refresh", [self](RecordedRequest const& request) { return self->refresh(request); });
    self->model("POST", "/auth/login", [self](RecordedRequest const& request) { return self->login(request); });
    self->model("POST", "/auth/signup", [self](RecordedRequest const& request) { return self->signup(request); });
    // One handler serves the three paths; account_route() tells /auth/me from the two lists of
    // organizations by the request's path.
    for (char const* path : {"/auth/me", "/organizations", "/users/me/organizations"}) {
        self->model("GET", path, [self](RecordedRequest const& request) { return self->account_route(request); });
    }
    self->model("GET", std::string(kProtectedPath), [self](RecordedRequest const& request) {
        // bearer_ok() reads the session fields and takes no lock of its own, so each handler that
        // calls it holds m_mutex.
        std::lock_guard lock(self->m_mutex);
        return self->bearer_ok(request) ? Reply::json(200, R"({"ok":true})") : unauthorized();
    });
    // Support reports: accepted (201) with the session's bearer token; tests script other statuses.
    self->model("POST", std::string(kSupportReportPath), [self](RecordedRequest const& request) {
        std::lock_guard lock(self->m_mutex);
        return self->bearer_ok(request) ? Reply::json(201, "{}") : unauthorized();
    });
    self->model("POST", "/auth/logout", [self](RecordedRequest const& request) {
        std::lock_guard lock(self->m_mutex);
        return self->bearer_ok(request) ? Reply::text(204, "") : unauthorized();
    });
    self->model(
        "DELETE", "/sessions/",
        [self](RecordedRequest const& request) {
            std::lock_guard lock(self->m_mutex);
            if (!self->bearer_ok(request)) return unauthorized();
            // A session ends once; asking again finds nothing to end.
            std::string const id = request.path.substr(std::string_view("/sessions/").size());
            // insert() tells whether the id is new: the first DELETE gets 204 and the same id
            // again 404. The id is not compared with the session's own, so any id can be ended
            // once.
            if (!self->m_revoked_sessions.insert(id).second) return Reply::json(404, R"({"error":"not found"})");
            return Reply::text(204, "");
        },
        true);
    // The * stands for any method; organizations() sorts out method and path itself.
    self->model(
        "*", "/organizations/", [self](RecordedRequest const& request) { return self->organizations(request); }, true);
    self->model("POST", "/register", [self](RecordedRequest const& request) { return self->mcp_register(request); });
    self->model("GET", "/authorize", [self](RecordedRequest const& request) { return self->mcp_authorize(request); });
    self->model("POST", "/token", [self](RecordedRequest const& request) { return self->mcp_token(request); });
    // Every POST below /publishers/ arrives here, not chats alone; chat_completions() passes
    // embeddings, memory and tool calls on.
    self->model(
        "POST", "/publishers/", [self](RecordedRequest const& request) { return self->chat_completions(request); },
        true);
    self->model("POST", std::string(kEvalSignalsPath), [](RecordedRequest const&) { return Reply::json(200, "{}"); });
    self->model("GET", std::string(kCommunityPriorPath),
                [self](RecordedRequest const& request) { return self->community_prior(request); });
    // Just these two methods are modelled below the prefix, so a script for another one gets a
    // route of its own in script().
    for (char const* method : {"POST", "GET"}) {
        self->model(
            method, std::string(kCloudRunsPrefix),
            [self](RecordedRequest const& request) { return self->cloud_runs(request); }, true);
    }
    for (char const* path : {"/publishers", "/oauth/connections"}) {
        self->model("GET", path, [self](RecordedRequest const& request) { return self->publishers_route(request); });
    }
    // The list, a single publisher and the suggestions share a handler, which tells them apart by
    // the path.
    self->model(
        "GET", "/publishers/", [self](RecordedRequest const& request) { return self->publishers_route(request); },
        true);
    self->model(
        "*", std::string(SkillsCatalogStandIn::kPrefix) + "/",
        [self](RecordedRequest const& request) {
            // Left empty for a caller without a valid token. Nothing is refused here: m_skills
            // receives the empty user and decides on the answer.
            std::string user;
            {
                std::lock_guard lock(self->m_mutex);
                auto const account = self->account_of(request);
                if (self->bearer_ok(request) && account) user = self->m_accounts[*account].user_id;
            }
            return self->m_skills.answer(request, user);
        },
        true);
    self->model(
        "GET", std::string(SettlementRoutes::kPrefix),
        [self](RecordedRequest const& request) {
            {
                // The lock covers the token check alone. The scope ends before the settlement
                // model runs, so its answer does not hold up the other routes.
                std::lock_guard lock(self->m_mutex);
                if (!self->bearer_ok(request)) return unauthorized();
            }
            return self->m_settlements.answer(request);
        },
        true);
    // One handler for all wallet routes: the token is checked here, and m_wallet works out from
    // the request which route was meant.
    auto const wallet_route = [self](RecordedRequest const& request) {
        {
            std::lock_guard lock(self->m_mutex);
            if (!self->bearer_ok(request)) return unauthorized();
        }
        return self->m_wallet.answer(request);
    };
    // Each route is listed with its method, so a GET of the claim path, for instance, is not
    // modelled and can only be scripted.
    for (auto const& [method, path] : std::initializer_list<std::pair<char const*, char const*>>{
             {"GET", "/wallet/balance"},
             {"GET", "/wallet/daily/eligibility"},
             {"POST", "/wallet/daily/claim"},
             {"POST", "/wallet/deposit"},
             {"POST", "/wallet/transfers/preview"},
             {"POST", "/wallet/transfers"},
             {"GET", "/wallet/transfers"},
         }) {
        self->model(method, path, wallet_route);
    }
    self->model("POST", "/wallet/transfers/pending/", wallet_route, true);
    self->model("POST", "/notifications/", wallet_route, true);
    self->model("*", std::string(HostedMcpRelay::kPath),
                [self](RecordedRequest const& request) { return self->m_hosted_mcp.answer(request); });
    // The health path the shell network diagnostic asks for.
    self->model("GET", "/health", [](RecordedRequest const&) { return Reply::json(200, R"({"status":"ok"})"); });
    self->model("GET", std::string(kTavroModelsPath), [self](RecordedRequest const& request) {
        std::lock_guard lock(self->m_mutex);
        if (!self->bearer_ok(request)) return unauthorized();
        return Reply::json(200, R"({"data":[{"id":"tavro/fast","name":"Tavro Fast","context_length":128000},)"
                                R"({"id":"tavro/deep","name":"Tavro Deep","context_length":1000000}]})");
    });
    self->model("GET", std::string(kPrivateModelsPath), [self](RecordedRequest const& request) {
        std::lock_guard lock(self->m_mutex);
        if (!self->bearer_ok(request)) return unauthorized();
        return Reply::json(200, R"({"data":[{"id":"org/private-1","display_name":"Private One","recommended":true}]})");
    });
    self->model("POST", std::string(kDocReaderPath),
                [self](RecordedRequest const& request) { return self->read_document(request); });
    self->model("POST", std::string(kNotesPath), [self](RecordedRequest const& request) {
        std::lock_guard lock(self->m_mutex);
        if (!self->bearer_ok(request)) return unauthorized();
        auto id = new_uuid_v4_string();
        // Remembering the id is what lets a later PATCH or DELETE of this note succeed.
        self->m_published_notes.insert(id);
        return Reply::json(200, nlohmann::json{{"data", {{"id", id}}}}.dump());
    });
    // A title change of a note: the relayed answer of the notes service, 404 for an unknown id.
    self->model(
        "PATCH", std::string(kNotesPath) + "/",
        [self](RecordedRequest const& request) {
            std::lock_guard lock(self->m_mutex);
            if (!self->bearer_ok(request)) return unauthorized();
            // The + 1 skips the slash behind kNotesPath and leaves the bare id.
            auto const id = request.path.substr(kNotesPath.size() + 1);
            if (!self->m_published_notes.contains(id)) return Reply::json(404, R"({"error":"note not found"})");
            // There are two statuses here: the HTTP one, and that of the relayed service inside
            // data.
            return Reply::json(200, nlohmann::json{{"data", {{"status", 200}, {"body", {{"id", id}}}}}}.dump());
        },
        true);
    // The passwords service: its model speaks for the account of each bearer token.
    self->model(
        "*", std::string(PasswordsStandIn::kPrefix) + "/",
        [self](RecordedRequest const& request) {
            // The token is copied out under the lock, and PasswordsStandIn compares it itself,
            // under its own mutex. There is no bearer check at this point because that service
            // also knows tokens of its own, and the two locks are not held together.
            std::string session_token;
            {
                std::lock_guard lock(self->m_mutex);
                session_token = self->m_session.access_token;
            }
            return self->m_passwords.answer(request, session_token);
        },
        true);
    // Both prefixes lead to the same model, behind the same token check.
    for (auto const prefix : {EmployeesModel::kAgentPrefix, EmployeesModel::kCloudPrefix}) {
        self->model(
            "*", std::string(prefix),
            [self](RecordedRequest const& request) {
                {
                    std::lock_guard lock(self->m_mutex);
                    if (!self->bearer_ok(request)) return unauthorized();
                }
                return self->m_employees.answer(request);
            },
            true);
    }
    self->add_erasure_routes();
    self->add_hosted_database_routes();
    return vendor;
}

// One step with the complete body. The content type is set here, whereas streamed() leaves the
// headers at their default.
VendorStandIn::ChatAnswer VendorStandIn::ChatAnswer::whole(int status, std::string body, std::string content_type) {
    ChatAnswer answer;
    answer.status = status;
    answer.headers = {{"Content-Type", std::move(content_type)}};
    answer.steps.push_back({ChunkFeed::Step::Kind::Bytes, std::move(body), {}});
    return answer;
}

// Cuts the body at the given offsets, so a test decides where the chunks divide: "abcdef" with
// cuts 2 and 4 plays "ab", "cd", "ef". An offset that does not lie beyond the last cut, or that
// reaches the end of the body, is skipped, so no chunk is empty. An empty body gives no steps at
// all.
VendorStandIn::ChatAnswer VendorStandIn::ChatAnswer::streamed(std::string_view body,
                                                              std::vector<std::size_t> const& cuts) {
    ChatAnswer answer;
    std::size_t start = 0;
    for (std::size_t cut : cuts) {
        if (cut <= start || cut >= body.size()) continue;
        answer.then(std::string(body.substr(start, cut - start)));
        start = cut;
    }
    if (start < body.size()) answer.then(std::string(body.substr(start)));
    return answer;
}

// chat_completions() looks at this flag before it builds a feed, so the client gets a closed
// connection and not even a status.
VendorStandIn::ChatAnswer VendorStandIn::ChatAnswer::reset_before_head() {
    ChatAnswer answer;
    answer.close_before_head = true;
    return answer;
}

// Returns the answer itself so that calls can be chained; the steps play in the order in which
// they were added.
VendorStandIn::ChatAnswer& VendorStandIn::ChatAnswer::then(std::string bytes) {
    steps.push_back({ChunkFeed::Step::Kind::Bytes, std::move(bytes), {}});
    return *this;
}

// The gap lies ahead of whatever is added next.
VendorStandIn::ChatAnswer& VendorStandIn::ChatAnswer::pause(std::chrono::milliseconds gap) {
    steps.push_back({ChunkFeed::Step::Kind::Pause, {}, gap});
    return *this;
}

// Steps added after this one are not played, because play_steps() stops at an abort.
VendorStandIn::ChatAnswer& VendorStandIn::ChatAnswer::reset() {
    steps.push_back({ChunkFeed::Step::Kind::Abort, {}, {}});
    return *this;
}

// Stores a position, not a step. After two calls of then(), gate() stores 2: steps 0 and 1 play at
// once and step 2 waits for open_chat_gate(). Steps are only ever appended, so the positions rise
// from gate to gate.
VendorStandIn::ChatAnswer& VendorStandIn::ChatAnswer::gate() {
    gates.push_back(steps.size());
    return *this;
}

namespace {

// Plays steps [from, to) into the feed; true once an end or an abort closed it.
bool play_steps(ChunkFeed& feed, std::vector<ChunkFeed::Step>& steps, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < steps.size(); ++i) {
        auto& step = steps[i];
        switch (step.kind) {
            case ChunkFeed::Step::Kind::Bytes:
                // The bytes are moved out, so a step can be played once. Callers continue at the
                // index where the last call stopped.
                feed.send(std::move(step.bytes));
                break;
            case ChunkFeed::Step::Kind::Pause:
                feed.pause(step.pause);
                break;
            case ChunkFeed::Step::Kind::Abort:
                feed.abort();
                return true;
            case ChunkFeed::Step::Kind::End:
                feed.end();
                return true;
        }
    }
    return false;
}

}  // namespace

// Plays the oldest gated answer as far as its next gate. With gates 2 and 5 and seven steps, the
// first call plays steps 2 to 4, the second plays 5 and 6, ends the feed and drops the answer. An
// answer keeps its place at the front until then, so all its gates open before those of the next
// one. Returns false when nothing waits.
bool VendorStandIn::open_chat_gate() {
    std::lock_guard lock(m_mutex);
    if (m_gated_answers.empty()) return false;
    auto& gated = m_gated_answers.front();
    // There is a gate to read: chat_completions() queues only answers that have one, and an entry
    // is removed below as soon as its last gate has been opened.
    std::size_t const from = gated.gates.front();
    gated.gates.erase(gated.gates.begin());
    std::size_t const to = gated.gates.empty() ? gated.steps.size() : gated.gates.front();
    bool const closed = play_steps(*gated.feed, gated.steps, from, to);
    if (closed || gated.gates.empty()) {
        // An abort or end step has closed the feed already. In all other cases it must be ended
        // here, or the client would go on waiting for more.
        if (!closed) gated.feed->end();
        m_gated_answers.pop_front();
    }
    return true;
}

// Counts answers, not gates: one with two unopened gates counts once.
std::size_t VendorStandIn::chat_gates_waiting() const {
    std::lock_guard lock(m_mutex);
    return m_gated_answers.size();
}

// Gives false if the answers have not arrived after ten seconds. The wait releases the lock, so
// handlers can add to the queue, and chat_completions() notifies after each addition.
bool VendorStandIn::wait_for_chat_gates(std::size_t count) const {
    std::unique_lock lock(m_mutex);
    return m_chat_gated.wait_for(lock, std::chrono::seconds(10), [&] { return m_gated_answers.size() >= count; });
}

// Writes one event per payload, each closed by an empty line. A payload must not contain a line
// break, because its second line would lack the "data: " in front. With done set, the [DONE] event
// that ends a chat stream follows.
std::string VendorStandIn::sse_body(std::vector<std::string> const& payloads, bool done) {
    std::string body;
    for (auto const& payload : payloads)
        body += fmt::format("data: {}\n\n", payload);
    if (done) body += "data: [DONE]\n\n";
    return body;
}

// Each authorised chat request takes one answer from the front. Queued answers come before held,
// demo and fixed ones.
void VendorStandIn::queue_chat_answer(ChatAnswer answer) {
    std::lock_guard lock(m_mutex);
    m_chat_answers.push_back(std::move(answer));
}

// The result tells a test how many queued answers no request has taken.
std::size_t VendorStandIn::drop_chat_answers() {
    std::lock_guard lock(m_mutex);
    auto const dropped = m_chat_answers.size();
    m_chat_answers.clear();
    return dropped;
}

namespace {

// The value of `key` in the target's query, percent-decoded; "" when absent.
std::string eval_query_value(std::string_view target, std::string_view key) {
    auto const query_start = target.find('?');
    if (query_start == std::string_view::npos) return {};
    std::string_view query = target.substr(query_start + 1);
    while (!query.empty()) {
        auto const end = query.find('&');
        std::string_view const pair = query.substr(0, end);
        // The view moves on before the pair is examined, so each continue below goes straight to
        // the next pair.
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        // The character behind the key has to be =, so a search for "limit" does not stop at
        // "limits=5".
        if (!pair.starts_with(key) || pair.size() <= key.size() || pair[key.size()] != '=') continue;
        std::string_view const raw = pair.substr(key.size() + 1);
        std::string decoded;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // Unlike form_decode(), this leaves a + as it is.
            if (raw[i] == '%' && i + 2 < raw.size()) {
                decoded.push_back(static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16)));
                i += 2;
            } else {
                decoded.push_back(raw[i]);
            }
        }
        return decoded;
    }
    return {};
}

}  // namespace

// A later reply for the same model takes the place of the earlier one and is given out for every
// request until then.
void VendorStandIn::set_community_prior(std::string model_id, Reply reply) {
    std::lock_guard lock(m_mutex);
    m_priors[std::move(model_id)] = std::move(reply);
}

// No token is asked for. A request without model_id looks up the empty id and so normally gets the
// 404.
Reply VendorStandIn::community_prior(RecordedRequest const& request) {
    std::lock_guard lock(m_mutex);
    auto const found = m_priors.find(eval_query_value(request.target, "model_id"));
    if (found == m_priors.end()) return Reply::json(404, R"({"error":"not found"})");
    return found->second;
}

std::vector<VendorStandIn::ChatRequest> VendorStandIn::chat_requests() const {
    std::lock_guard lock(m_mutex);
    return m_chat_requests;
}

// In these brace lists a list of name and value pairs becomes an object and other lists become
// arrays. The extra braces around the choice are what make choices an array with one entry.
std::string VendorStandIn::completion_body(std::string_view content) {
    return nlohmann::json{
        {"choices", {{{"finish_reason", "stop"}, {"message", {{"role", "assistant"}, {"content", content}}}}}}}
        .dump();
}

// Ids count from 0, so two names give call_0 and call_1. The arguments are the text "{}" and not
// an object, because the chat format carries them as JSON inside a string.
std::string VendorStandIn::tool_calls_body(std::vector<std::string> const& names) {
    nlohmann::json calls = nlohmann::json::array();
    for (std::size_t i = 0; i < names.size(); ++i) {
        calls.push_back({{"id", "call_" + std::to_string(i)},
                         {"type", "function"},
                         {"function", {{"name", names[i]}, {"arguments", "{}"}}}});
    }
    return nlohmann::json{{"choices",
                           {{{"finish_reason", "tool_calls"},
                             {"message", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}}}}}}}
        .dump();
}

// The body is pasted in as it stands, so it has to be valid JSON already. The doubled braces are
// fmt's way to write a single one.
std::string VendorStandIn::data_wrapped(std::string_view body) { return fmt::format(R"({{"data":{}}})", body); }

// Nests an answer the way the gateway relays one: status 404 and body {} give
// {"status":404,"body":{}}, and in_data puts all of that under data. This status is the inner one;
// the HTTP status is chosen separately by whoever sends the text.
std::string VendorStandIn::publisher_wrapped(int status, std::string_view body, bool in_data) {
    std::string wrapped = fmt::format(R"({{"status":{},"body":{}}})", status, body);
    return in_data ? data_wrapped(wrapped) : wrapped;
}

// From here on, an authorised chat request that finds no queued answer gets a stream that stays
// open and empty until release_held_chat() fills it.
void VendorStandIn::hold_chat_answers() {
    std::lock_guard lock(m_mutex);
    m_hold_chats = true;
}

// Released chats stay in the list, so count is the total of chats held so far and not the number
// waiting at the moment.
bool VendorStandIn::wait_for_held_chats(std::size_t count) const {
    std::unique_lock lock(m_mutex);
    return m_chat_held.wait_for(lock, std::chrono::seconds(10), [&] { return m_held_chats.size() >= count; });
}

// at() throws for a chat that has not arrived yet, so wait_for_held_chats() with index + 1 comes
// first.
std::string VendorStandIn::held_chat_body(std::size_t index) const {
    std::lock_guard lock(m_mutex);
    return m_held_chats.at(index).body;
}

// Finishes one held chat. The entry is marked and kept, so the indices of later chats do not
// shift, and a second release of the same index does nothing and does not lower the running count
// twice.
void VendorStandIn::release_held_chat(std::size_t index, std::string body) {
    std::shared_ptr<ChunkFeed> feed;
    {
        std::lock_guard lock(m_mutex);
        auto& held = m_held_chats.at(index);
        if (held.released) return;
        held.released = true;
        --m_chats_running;
        feed = held.feed;
    }
    // Sent without the lock; the copied shared pointer keeps the feed alive.
    feed->send(std::move(body));
    feed->end();
}

// Held chats that have not been released yet. Chats answered at once are not counted.
std::size_t VendorStandIn::chats_running() const {
    std::lock_guard lock(m_mutex);
    return m_chats_running;
}

// The highest value chats_running() has had, which shows how many requests the program really
// keeps open side by side.
std::size_t VendorStandIn::most_chats_running_at_once() const {
    std::lock_guard lock(m_mutex);
    return m_most_chats_running;
}

// Each text gets a vector of zeros with its length in bytes as the first element, so a test can
// work out the result: "abc" gives 3, 0, 0 and so on. The entries keep the order of the inputs,
// and a single input that is not a string refuses the whole request.
Reply VendorStandIn::embeddings(RecordedRequest const& request) {
    {
        std::lock_guard lock(m_mutex);
        if (!bearer_ok(request)) return unauthorized();
    }
    auto const refused = [] { return Reply::json(400, R"({"error":{"message":"invalid embeddings request"}})"); };
    // With exceptions switched off, malformed JSON gives a discarded value. That is not an object,
    // so the check below refuses it along with other wrong shapes. The other handlers rely on the
    // same behaviour.
    auto const body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("input") || !body["input"].is_array() ||
        body.value("model", nlohmann::json()) != "text-embedding-3-small") {
        return refused();
    }
    auto data = nlohmann::json::array();
    for (auto const& text : body["input"]) {
        if (!text.is_string()) return refused();
        std::vector<double> vector(kEmbeddingDimensions, 0.0);
        vector[0] = static_cast<double>(text.get_ref<std::string const&>().size());
        nlohmann::json entry = nlohmann::json::object();
        entry["embedding"] = vector;
        data.push_back(std::move(entry));
    }
    nlohmann::json reply = nlohmann::json::object();
    // The HTTP status and this inner one are both 200; the vectors lie under body, as in a relayed
    // answer.
    reply["status"] = 200;
    reply["body"] = nlohmann::json::object();
    reply["body"]["data"] = std::move(data);
    return Reply::json(200, reply.dump());
}

// The uploaded file chooses its own answer: "balance:", "pages:" or "content:" at its start
// selects a shape, and any other file is echoed or measured. A test can steer the reader this way
// without queueing anything.
Reply VendorStandIn::read_document(RecordedRequest const& request) {
    {
        std::lock_guard lock(m_mutex);
        if (!bearer_ok(request)) return unauthorized();
    }
    auto const body = nlohmann::json::parse(request.body, nullptr, false);
    // For a body that is not an object, end() makes the next check fail before file is read.
    auto const file = body.is_object() ? body.find("file") : body.end();
    if (file == body.end() || !file->is_string()) return Reply::json(400, R"({"message":"a file is required"})");
    auto decoded = base64_decode_to_string(file->get_ref<std::string const&>());
    if (!decoded) return Reply::json(400, R"({"message":"the file is not Base64"})");
    std::string_view const text = *decoded;
    // Splits at form feeds into objects with a single member. The texts a and b with a form feed
    // between them and the key "text" give [{"text":"a"},{"text":"b"}]. An empty rest still gives
    // one entry, with an empty text.
    auto const split = [](std::string_view rest, std::string_view key) {
        auto list = nlohmann::json::array();
        while (true) {
            auto const end = rest.find('\f');
            list.push_back(nlohmann::json{{key, std::string(rest.substr(0, end))}});
            if (end == std::string_view::npos) return list;
            rest.remove_prefix(end + 1);
        }
    };
    nlohmann::json payload = nlohmann::json::object();
    // This answer goes out bare, without the status and body members of a successful one. What
    // follows the prefix is passed on as the balance: "balance:25" reports the text "25".
    if (text.starts_with("balance:")) {
        return Reply::json(402, nlohmann::json{{"error", "insufficient balance"},
                                               {"availableBalanceAtomic", std::string(text.substr(8))}}
                                    .dump());
    }
    if (text.starts_with("pages:")) {
        payload["pages"] = split(text.substr(6), "text");
    } else if (text.starts_with("content:")) {
        payload["content"] = split(text.substr(8), "content");
    } else if (unicode::is_valid_utf8(text)) {
        payload["text"] = fmt::format("Read: {}", text);
    } else {
        // dump() throws on text that is not UTF-8, so a binary file is described by its size and
        // not echoed.
        payload["text"] = fmt::format("Read {} bytes", text.size());
    }
    return Reply::json(200, nlohmann::json{{"status", 200}, {"body", std::move(payload)}}.dump());
}

// Matters for streamed requests only, and just when no answer is queued and chats are not being
// held.
void VendorStandIn::set_demo_answers(bool on) {
    std::lock_guard lock(m_mutex);
    m_demo_answers = on;
}

namespace {

// A message's text: its content string, or the text of its parts.
std::string demo_text_of(nlohmann::json const& message) {
    auto const content = message.find("content");
    if (content == message.end()) return {};
    if (content->is_string()) return content->get<std::string>();
    std::string text;
    if (content->is_array()) {
        // Parts without a text are passed over, and the others are joined with nothing in between.
        for (auto const& part : *content)
            if (part.is_object() && part.contains("text") && part["text"].is_string())
                text += part["text"].get<std::string>();
    }
    return text;
}

// Takes both shapes of a tool entry, with the name inside function or at the top level.
// demo_answer() asks this first, so it never calls a tool that the request did not offer.
bool demo_offers_tool(nlohmann::json const& body, std::string_view name) {
    auto const tools = body.find("tools");
    if (tools == body.end() || !tools->is_array()) return false;
    return std::any_of(tools->begin(), tools->end(), [&](nlohmann::json const& tool) {
        if (!tool.is_object()) return false;
        auto const function = tool.value("function", nlohmann::json::object());
        auto const named = function.is_object() ? function.value("name", std::string()) : std::string();
        return named == name || tool.value("name", std::string()) == name;
    });
}

// The name of the call a tool message answers, from the assistant message that made it.
std::string demo_tool_name_of(nlohmann::json const& messages, std::string const& call_id) {
    // Goes from the newest message back, so if two calls share an id the later one is found.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (!it->is_object() || !it->contains("tool_calls") || !(*it)["tool_calls"].is_array()) continue;
        for (auto const& call : (*it)["tool_calls"]) {
            if (!call.is_object() || call.value("id", std::string()) != call_id) continue;
            auto const function = call.value("function", nlohmann::json::object());
            if (function.is_object() && function.value("name", std::string()) != "")
                return function.value("name", std::string());
        }
    }
    // Fits into the sentences of demo_answer() when no earlier call matches.
    return "the tool";
}

// The page answers a refused call with {"status": "action_…"} in place of a result.
std::optional<std::string> demo_refusal_status(std::string const& result) {
    // Output that is not a JSON object is an ordinary result, not a refusal.
    auto const parsed = nlohmann::json::parse(result, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    auto const status = parsed.find("status");
    if (status == parsed.end() || !status->is_string()) return std::nullopt;
    auto text = status->get<std::string>();
    // A tool's own output may be JSON with a status too, such as {"status":"ok"}; the prefix tells
    // the two apart.
    if (!text.starts_with("action_")) return std::nullopt;
    return text;
}

// A plain search for parts of words. Both the text and the words have to be in lower case already.
bool demo_mentions(std::string const& lower, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

// The text between the question's first pair of backticks, if any.
std::optional<std::string> demo_quoted(std::string const& question) {
    // A missing first backtick is carried on as npos, so one check covers both missing marks. An
    // empty pair counts as nothing quoted, which leaves the caller's default in force. "run `pwd`
    // now" gives pwd.
    auto const open = question.find('`');
    auto const close = open == std::string::npos ? open : question.find('`', open + 1);
    if (close == std::string::npos || close == open + 1) return std::nullopt;
    return question.substr(open + 1, close - open - 1);
}

// A code fence inside the text would end ours early.
std::string demo_fenced(std::string text) {
    // The search goes on at the same place, which now holds quotes, so it always moves forward.
    // Four backticks become three quotes and a backtick.
    for (auto at = text.find("```"); at != std::string::npos; at = text.find("```", at))
        text.replace(at, 3, "'''");
    return text;
}

// The text a few words per chunk, each an event of its own with `gap` before it, then the end.
VendorStandIn::ChatAnswer demo_streamed_text(std::string_view text, std::chrono::milliseconds gap) {
    VendorStandIn::ChatAnswer answer;
    constexpr std::size_t kWordsPerChunk = 3;
    std::size_t start = 0;
    std::size_t words = 0;
    // Runs one past the last character so that a shorter rest is sent too: "a b c d" gives "a b c
    // " and then "d".
    for (std::size_t i = 0; i <= text.size(); ++i) {
        // ++words is reached only at a blank or line break, so it counts separators, and the third
        // one closes a chunk.
        bool const boundary = i == text.size() || ((text[i] == ' ' || text[i] == '\n') && ++words == kWordsPerChunk);
        // i equals start at the end when the text is empty or stopped exactly at a chunk's border;
        // there is nothing left to send then.
        if (!boundary || i == start) continue;
        std::size_t const end = i == text.size() ? i : i + 1;
        nlohmann::json const event{
            {"choices", {{{"delta", {{"content", std::string(text.substr(start, end - start))}}}}}}};
        // The first chunk goes out without a wait.
        if (start > 0 && gap.count() > 0) answer.pause(gap);
        // done is false because [DONE] belongs behind the last event only.
        answer.then(VendorStandIn::sse_body({event.dump()}, false));
        start = end;
        words = 0;
    }
    answer.then(VendorStandIn::sse_body({R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"}));
    return answer;
}

// The complete call travels in one event, its arguments as JSON text. turn is the number of
// messages so far, so each round gets a new id, by which demo_tool_name_of() later finds the call
// again.
VendorStandIn::ChatAnswer demo_tool_call(std::string const& name, nlohmann::json const& arguments, std::size_t turn) {
    nlohmann::json const call{{"index", 0},
                              {"id", fmt::format("call_demo_{}", turn)},
                              {"type", "function"},
                              {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
    nlohmann::json const event{
        {"choices", {{{"delta", {{"tool_calls", nlohmann::json::array({call})}}}, {"finish_reason", "tool_calls"}}}}};
    VendorStandIn::ChatAnswer answer;
    answer.then(VendorStandIn::sse_body({event.dump()}));
    return answer;
}

}  // namespace

// Works from the request alone and keeps no state. A tool result at the end is reported as text;
// otherwise the latest user message is searched for words that ask for a command or a file, and
// the matching tool is called if it is on offer. Anything else gets the question back with some
// sample markdown. A question that leads to a tool therefore takes two requests: one for the call
// and one for the report.
VendorStandIn::ChatAnswer VendorStandIn::demo_answer(std::string_view request_body, std::chrono::milliseconds gap) {
    auto const body = nlohmann::json::parse(request_body, nullptr, false);
    auto const messages = body.is_object() ? body.value("messages", nlohmann::json::array()) : nlohmann::json::array();
    // Tested first, because the question is still in the history and would otherwise lead to the
    // same call again after each result.
    if (!messages.empty() && messages.back().is_object() && messages.back().value("role", std::string()) == "tool") {
        auto const& last = messages.back();
        auto const tool = demo_tool_name_of(messages, last.value("tool_call_id", std::string()));
        auto result = demo_text_of(last);
        if (auto const refusal = demo_refusal_status(result)) {
            return demo_streamed_text(
                fmt::format("`{}` did not run: the call was refused with the status `{}`, so there "
                            "is nothing from it to show. The words come from the local stand-in "
                            "of the service.\n",
                            tool, *refusal),
                gap);
        }
        if (result.size() > 1500) result = result.substr(0, 1500) + "\n…";
        return demo_streamed_text(fmt::format("`{}` ran on this machine. Here is what it answered:\n\n```text\n{}\n```"
                                              "\n\nThe words around it come from the local stand-in of the service.\n",
                                              tool, demo_fenced(result)),
                                  gap);
    }
    std::string question;
    // The last user message counts; earlier questions in the conversation have been answered.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->is_object() && it->value("role", std::string()) == "user") {
            question = demo_text_of(*it);
            break;
        }
    }
    std::string lower = question;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto const turn = messages.size();
    // Commands are tried before files, so a question that mentions both runs a command. The blank
    // in "run " keeps words such as "running" from matching.
    if (demo_mentions(lower, {"command", "shell", "terminal", "execute", "run "}) &&
        demo_offers_tool(body, "execute_command")) {
        // Text in backticks becomes the command: "run `pwd`" calls the tool with pwd, and a
        // question without any gets ls -la.
        return demo_tool_call("execute_command", {{"command", demo_quoted(question).value_or("ls -la")}}, turn);
    }
    if (demo_mentions(lower, {"file", "write", "save"}) && demo_offers_tool(body, "write_file")) {
        return demo_tool_call(
            "write_file",
            {{"path", demo_quoted(question).value_or("tavro-demo.md")}, {"content", std::string(kDemoFileText)}}, turn);
    }
    std::string restated;
    std::string_view rest = std::string_view(question).substr(0, 300);
    // Each line gets its own > so that the whole question stays inside the Markdown quote.
    while (!rest.empty()) {
        auto const end = rest.find('\n');
        restated += fmt::format("> {}\n", rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return demo_streamed_text(
        fmt::format("You asked:\n\n{}\nThis is the demo's local stand-in of the Tavro service, so every answer has "
                    "the same shape: your question, a little **markdown** and a small code block.\n\n"
                    "```python\ndef greet(name):\n    return f\"Hello, {{name}}!\"\n\nprint(greet(\"Tavro\"))\n```\n\n"
                    "Ask me to *run a shell command* to see its approval prompt, or to *write a file* into the "
                    "project, which needs no prompt.\n",
                    demo_fenced(restated)),
        gap);
}

// Sorts requests by path: embeddings, memory, publisher tools, then chats. A chat takes its answer
// from the first source that has one: the queue, a held stream, the demo if the request asks for a
// stream, and last a fixed "ok".
Reply VendorStandIn::chat_completions(RecordedRequest const& request) {
    // /publishers/{slug}/chat/completions and the embeddings publisher; other publisher paths are
    // not modelled.
    if (request.path == kEmbeddingsPath) return embeddings(request);
    if (MemoryRoutes::handles(request)) {
        std::string owner;
        {
            std::lock_guard lock(m_mutex);
            if (!bearer_ok(request)) return unauthorized();
            // Without a signed-in account owner stays empty, although the token has passed;
            // set_session() can create that state.
            if (auto const account = account_of(request)) owner = m_accounts[*account].user_id;
        }
        return m_memory.answer(request, owner);
    }
    if (PublisherToolRoutes::is_tool_path(request.path)) return publisher_tool(request);
    constexpr std::string_view kSuffix = "/chat/completions";
    std::string_view rest = std::string_view(request.path).substr(std::string_view("/publishers/").size());
    // What remains has to be a single segment and the suffix. "/publishers/acme/chat/completions"
    // gives the slug acme, while an empty slug or one with a slash in it gets 404.
    if (!rest.ends_with(kSuffix) || rest.size() == kSuffix.size() ||
        rest.substr(0, rest.size() - kSuffix.size()).find('/') != std::string_view::npos) {
        return Reply::json(404, R"({"error":"not found"})");
    }
    std::string slug(rest.substr(0, rest.size() - kSuffix.size()));
    std::optional<ChatAnswer> next;
    {
        std::lock_guard lock(m_mutex);
        bool const authorized = bearer_ok(request);
        // Recorded before a refusal, so chat_requests() shows attempts with a bad token too.
        m_chat_requests.push_back({slug, request.body, authorized});
        if (!authorized) return unauthorized();
        if (!m_chat_answers.empty()) {
            next = std::move(m_chat_answers.front());
            m_chat_answers.pop_front();
        } else if (m_hold_chats) {
            // The reply and m_held_chats share this feed. The handler returns now, and
            // release_held_chat() supplies the body later.
            auto feed = std::make_shared<ChunkFeed>();
            m_held_chats.push_back({feed, request.body, false});
            // The count goes up inside the comparison, so the maximum includes this chat.
            m_most_chats_running = std::max(m_most_chats_running, ++m_chats_running);
            m_chat_held.notify_all();
            return Reply::stream(std::move(feed), 200, {{"Content-Type", "application/json"}});
        }
    }
    // Runs without the lock, since composing an answer needs nothing shared but the demo flag,
    // which is read under a short lock of its own.
    if (!next) {
        auto const body = nlohmann::json::parse(request.body, nullptr, false);
        // Compared as a JSON value, so a missing stream member or one that is not a boolean counts
        // as false.
        bool const streamed = body.is_object() && body.value("stream", nlohmann::json()) == true;
        bool demo = false;
        {
            std::lock_guard lock(m_mutex);
            demo = m_demo_answers;
        }
        next =
            streamed && demo ? demo_answer(request.body, std::chrono::milliseconds(60))
            : streamed
                ? ChatAnswer::streamed(sse_body({R"({"choices":[{"delta":{"content":"ok"}}]})"}))
                : ChatAnswer::whole(
                      200, R"({"choices":[{"finish_reason":"stop","message":{"content":"ok","role":"assistant"}}]})");
    }
    if (next->close_before_head) return Reply::close();
    auto feed = std::make_shared<ChunkFeed>();
    // Without a gate the first stretch is the whole answer; with a first gate at 2 it is steps 0
    // and 1.
    std::size_t const first_gate = next->gates.empty() ? next->steps.size() : next->gates.front();
    bool const closed = play_steps(*feed, next->steps, 0, first_gate);
    // An answer that was reset before its first gate has nothing left to play and is not queued,
    // so it does not count as waiting.
    if (!closed && !next->gates.empty()) {
        std::lock_guard lock(m_mutex);
        // The steps are queued whole, the played ones included, because the gates are positions in
        // the full list.
        m_gated_answers.push_back({feed, std::move(next->steps), std::move(next->gates)});
        m_chat_gated.notify_all();
    } else if (!closed) {
        feed->end();
    }
    return Reply::stream(std::move(feed), next->status, std::move(next->headers));
}

// The order matters: the program is turned away from this server first, then the open feeds are
// aborted, and the server is taken down last but before the other members, which its handlers
// still use.
VendorStandIn::~VendorStandIn() {
    set_service_origin_for_testing(std::nullopt);
    {
        // A held reply must end, or the server's shutdown waits for a client that is gone.
        std::lock_guard lock(m_mutex);
        for (auto& [feed, body] : m_held)
            feed->abort();
        m_held.clear();
        // Released chats are still listed, but their feeds have ended already.
        for (auto& held : m_held_chats)
            if (!held.released) held.feed->abort();
        for (auto& gated : m_gated_answers)
            gated.feed->abort();
        m_gated_answers.clear();
    }
    m_server.reset();
}

// Notes the route for modelled() and registers a wrapper around the handler, so that a script can
// step in front of every model. The note copies method and path, which have to be intact at that
// point because they are moved into the server afterwards.
void VendorStandIn::model(std::string method, std::string path, Handler handler, bool prefix) {
    m_models.push_back({method, path, prefix});
    auto route = [this, handler = std::move(handler)](RecordedRequest const& request) {
        return answer(handler, request);
    };
    if (prefix) {
        m_server->on_prefix(std::move(method), std::move(path), std::move(route));
    } else {
        m_server->on(std::move(method), std::move(path), std::move(route));
    }
}

// Tells whether a model covers a request. DELETE of /sessions/abc is covered by the /sessions/
// prefix route, while GET of the same path is not, because the route names DELETE.
bool VendorStandIn::modelled(std::string_view method, std::string_view path) const {
    return std::any_of(m_models.begin(), m_models.end(), [&](ModelRoute const& route) {
        bool const method_matches = route.method == "*" || route.method == method;
        return method_matches && (route.prefix ? path.starts_with(route.path) : path == route.path);
    });
}

// Takes at most one script from the queue for this method and path. Scripts play once each, in the
// order they were queued, and then the model is back. A script replaces the model completely, so a
// scripted reply to /auth/refresh, for example, issues no tokens.
Reply VendorStandIn::answer(Handler const& model, RecordedRequest const& request) {
    Handler scripted;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_scripts.find(route_key(request.method, request.path));
        if (found != m_scripts.end() && !found->second.empty()) {
            scripted = std::move(found->second.front());
            found->second.erase(found->second.begin());
        }
    }
    // Called after the lock has been released, because handlers take m_mutex themselves.
    if (scripted) return scripted(request);
    return model(request);
}

// Not part of start(): until a test calls this, the path has no model and answers through scripts
// alone.
void VendorStandIn::serve_tavro_db_queries(Handler handler) {
    model("POST", std::string(kTavroDbQueryPath), std::move(handler));
}

// Wraps the reply in a handler, so fixed replies and functions wait in the same queue and keep
// their order.
void VendorStandIn::script(std::string method, std::string path, Reply reply) {
    script(std::move(method), std::move(path), [reply = std::move(reply)](RecordedRequest const&) { return reply; });
}

void VendorStandIn::script(std::string method, std::string path, Handler handler) {
    {
        std::lock_guard lock(m_mutex);
        // Queued before a route may be added below, so the first request to a new route already
        // finds its script.
        m_scripts[route_key(method, path)].push_back(std::move(handler));
    }
    // A path no model serves gets a route of its own that plays only scripts.
    if (!modelled(method, path)) {
        m_server->on(std::move(method), std::move(path), [this](RecordedRequest const& request) {
            // When the scripts are used up, the path answers 404.
            return answer([](RecordedRequest const&) { return Reply::json(404, R"({"error":"not found"})"); }, request);
        });
    }
}

// Matches the path exactly and without its query. The list comes from the server's own record, so
// requests answered by a script or refused are in it too.
std::vector<RecordedRequest> VendorStandIn::requests(std::string_view method, std::string_view path) const {
    std::vector<RecordedRequest> matching;
    for (auto& request : m_server->requests()) {
        if (request.method == method && request.path == path) matching.push_back(std::move(request));
    }
    return matching;
}

// The pause is the first thing in the feed, so no byte of the body goes out before the delay is
// over. An empty body adds no chunk.
Reply VendorStandIn::slow(Reply const& whole, std::chrono::milliseconds delay) {
    auto feed = std::make_shared<ChunkFeed>();
    feed->pause(delay);
    if (!whole.body.empty()) feed->send(whole.body);
    feed->end();
    return Reply::stream(std::move(feed), whole.status, whole.headers);
}

// Ends in an abort, so the client sees a body that breaks off and not a short but complete one.
Reply VendorStandIn::truncated(int status, std::string body_prefix, std::string content_type) {
    auto feed = std::make_shared<ChunkFeed>();
    feed->send(std::move(body_prefix));
    feed->abort();
    return Reply::stream(std::move(feed), status, {{"Content-Type", std::move(content_type)}});
}

// Replaces the tokens and leaves m_signed_in alone, so the account behind them does not change and
// there may be none.
void VendorStandIn::set_session(Session session) {
    std::lock_guard lock(m_mutex);
    m_session = std::move(session);
}

VendorStandIn::Session VendorStandIn::session() const {
    std::lock_guard lock(m_mutex);
    return m_session;
}

void VendorStandIn::set_rotation(Rotation rotation) {
    std::lock_guard lock(m_mutex);
    m_rotation = rotation;
}

// A held refresh has taken effect already and only its reply waits. A test can look at the moment
// when the server has new tokens and the client does not know them yet.
void VendorStandIn::hold_refresh_replies() {
    std::lock_guard lock(m_mutex);
    m_hold_refresh = true;
}

// Switches holding off as well, so later refreshes are answered at once.
void VendorStandIn::release_refresh_replies() {
    std::lock_guard lock(m_mutex);
    m_hold_refresh = false;
    for (auto& [feed, body] : m_held) {
        feed->send(std::move(body));
        feed->end();
    }
    m_held.clear();
}

// The caller holds m_mutex. Accepts the token of the current session or of any earlier one that
// was kept.
bool VendorStandIn::bearer_ok(RecordedRequest const& request) const {
    auto const header = request.header("Authorization");
    if (!header) return false;
    // expire_session() leaves an empty token behind; without the first test a header of "Bearer "
    // and nothing more would match it.
    if (!m_session.access_token.empty() && *header == "Bearer " + m_session.access_token) return true;
    for (auto const& earlier : m_earlier_sessions) {
        if (*header == "Bearer " + earlier.session.access_token) return true;
    }
    return false;
}

// Gives the account a token speaks for, as an index into m_accounts. It does not check the token:
// any that belongs to no earlier session is taken for the signed-in account's, so callers need
// bearer_ok() too. Indices stay good because accounts are replaced in place or appended, not
// removed. The caller holds m_mutex.
std::optional<std::size_t> VendorStandIn::account_of(RecordedRequest const& request) const {
    auto const header = request.header("Authorization");
    if (header) {
        for (auto const& earlier : m_earlier_sessions) {
            if (*header == "Bearer " + earlier.session.access_token) return earlier.account;
        }
    }
    return m_signed_in;
}

// login() and signup() call this before they change m_signed_in and m_session, while both still
// describe the account before. With keeping switched on, if A is signed in and B logs in, A's
// session is kept. If A then logs in again, its kept session is dropped and B's is kept.
void VendorStandIn::keep_session_before(std::size_t next) {
    if (!m_keep_earlier_sessions) return;
    // The next account's own earlier session ends with its new login; another account's stays.
    std::erase_if(m_earlier_sessions, [next](EarlierSession const& earlier) { return earlier.account == next; });
    if (m_signed_in && *m_signed_in != next && !m_session.access_token.empty())
        m_earlier_sessions.push_back({m_session, *m_signed_in});
}

// Switching it off also forgets the sessions kept so far, whose tokens then stop working.
void VendorStandIn::keep_earlier_sessions(bool keep) {
    std::lock_guard lock(m_mutex);
    m_keep_earlier_sessions = keep;
    if (!keep) m_earlier_sessions.clear();
}

// Finds the session that owns the refresh token, the current one or a kept one, and renews it in
// place. The access token from before is overwritten and stops working at once. An unknown token
// gets 401 and changes nothing.
Reply VendorStandIn::refresh(RecordedRequest const& request) {
    auto const body = nlohmann::json::parse(request.body, nullptr, false);
    std::lock_guard lock(m_mutex);
    // The last of these conditions keeps an empty refresh token from matching the empty one of an
    // expired session.
    bool const known = body.is_object() && body.contains("refresh_token") && body["refresh_token"].is_string() &&
                       body["refresh_token"].get<std::string>() == m_session.refresh_token &&
                       !m_session.refresh_token.empty();
    // An earlier session kept open refreshes as its own.
    Session* refreshed = known ? &m_session : nullptr;
    if (!known && body.is_object() && body.contains("refresh_token") && body["refresh_token"].is_string()) {
        for (auto& earlier : m_earlier_sessions) {
            if (body["refresh_token"].get<std::string>() == earlier.session.refresh_token) refreshed = &earlier.session;
        }
    }
    if (refreshed == nullptr) return Reply::json(401, R"({"error":"invalid refresh token"})");
    ++m_issued;
    refreshed->access_token = fmt::format("vendor-access-{}", m_issued);
    // Without rotation the client gets back the refresh token it sent and can use it again.
    if (m_rotation == Rotation::Rotate) refreshed->refresh_token = fmt::format("vendor-refresh-{}", m_issued);
    nlohmann::json data{{"access_token", refreshed->access_token}, {"refresh_token", refreshed->refresh_token}};
    if (refreshed->session_id) data["session_id"] = *refreshed->session_id;
    std::string text = nlohmann::json{{"data", data}}.dump();
    if (!m_hold_refresh) return Reply::json(200, std::move(text));
    auto feed = std::make_shared<ChunkFeed>();
    // The text with the new tokens waits together with its feed until release_refresh_replies();
    // the session above has changed already.
    m_held.emplace_back(feed, std::move(text));
    return Reply::stream(feed, 200, {{"Content-Type", "application/json"}});
}

// The records are the text of a JSON array. They are kept as text and parsed whenever a handler
// needs them.
void VendorStandIn::set_api_keys(std::string org_id, std::string records_json) {
    std::lock_guard lock(m_mutex);
    m_api_keys[std::move(org_id)] = std::move(records_json);
}

std::string VendorStandIn::api_keys(std::string const& org_id) const {
    std::lock_guard lock(m_mutex);
    auto found = m_api_keys.find(org_id);
    return found == m_api_keys.end() ? "[]" : found->second;
}

// The stored records do not contain the full key, so each candidate is built again from its key_id
// and compared. All organizations are searched. A revoked record does not count, and a list that
// is not a JSON array is passed over.
bool VendorStandIn::issued_api_key(std::string_view key) const {
    std::lock_guard lock(m_mutex);
    for (auto const& [org, records] : m_api_keys) {
        auto const list = nlohmann::json::parse(records, nullptr, false);
        if (!list.is_array()) continue;
        for (auto const& record : list) {
            if (!record.is_object() || !record.value("revoked_at", nlohmann::json()).is_null()) continue;
            std::string const key_id = record.value("key_id", "");
            // Keys are "tavro_k{n}_secret{n}", n the issue number.
            if (key_id.size() > 1 && key == fmt::format("tavro_{}_secret{}", key_id, key_id.substr(1))) return true;
        }
    }
    return false;
}

// Splits the path behind the organization: "/organizations/org-3/api-keys/x" gives org-3 and the
// tail "/api-keys/x". Employee and avatar routes are handed to m_employees first, before the key
// list is touched. The lock is held throughout, since the key records are read, changed and
// written back.
Reply VendorStandIn::organizations(RecordedRequest const& request) {
    std::lock_guard lock(m_mutex);
    if (!bearer_ok(request)) return unauthorized();
    // /organizations/{org}/api-keys[/{id}], /organizations/{org}/private-models-policy
    std::string_view rest = std::string_view(request.path).substr(std::string_view("/organizations/").size());
    auto const slash = rest.find('/');
    std::string const org(rest.substr(0, slash));
    std::string_view const tail = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (EmployeesModel::is_organization_route(tail)) {
        // The address in the answer is built from the Host header, the name under which the client
        // reached this server, or from the server's own origin when there is none.
        auto const host = request.header("Host");
        return m_employees.organization(request, org, tail, host ? "http://" + std::string(*host) : m_server->origin());
    }
    if (request.method == "POST" && tail.starts_with("/templates/") && tail.ends_with("/avatar")) {
        // The prefix is cut off here and the suffix below, so "/templates/writer/avatar" leaves
        // writer.
        auto const slug = tail.substr(std::string_view("/templates/").size());
        return m_employees.template_avatar(
            request, org, std::string(slug.substr(0, slug.size() - std::string_view("/avatar").size())));
    }
    // try_emplace adds an empty list only for an organization seen for the first time. records
    // refers into the map, so assigning to it further down stores the new list.
    std::string& records = m_api_keys.try_emplace(org, "[]").first->second;
    if (request.method == "GET" && tail == "/api-keys")
        return Reply::json(200, fmt::format(R"({{"data":{}}})", records));
    if (request.method == "POST" && tail == "/api-keys") {
        auto const body = nlohmann::json::parse(request.body, nullptr, false);
        auto list = nlohmann::json::parse(records, nullptr, false);
        if (!body.is_object() || !body.contains("scopes") || !body["scopes"].is_array() || !list.is_array()) {
            return Reply::json(400, R"({"message":"name and scopes are required"})");
        }
        // A lease asks for a lifetime in days and gets its expiry; a console key has none.
        nlohmann::json expires_at = nullptr;
        // A lifetime that is not a whole number from 1 to 365 is not refused; the key is made
        // without an expiry. Seven days add 604,800,000 milliseconds to the present time.
        if (auto const days = body.find("expires_in_days"); days != body.end() && days->is_number_unsigned() &&
                                                            days->get<std::uint64_t>() > 0 &&
                                                            days->get<std::uint64_t>() <= 365) {
            expires_at =
                format_rfc3339_ms(now_ms() + static_cast<std::int64_t>(days->get<std::uint64_t>()) * 86'400'000);
        }
        // Sessions, accounts and MCP grants use the same counter, so the numbers of keys may have
        // gaps. Number 3 gives the id k3 and the key tavro_k3_secret3.
        ++m_issued;
        std::string const key_id = fmt::format("k{}", m_issued);
        nlohmann::json record{{"id", fmt::format("key-record-{}", m_issued)},
                              {"key_id", key_id},
                              {"key_prefix", fmt::format("tavro_{}_", key_id)},
                              {"key_type", body.value("key_type", nlohmann::json())},
                              {"name", text_field(body, "name")},
                              {"organization_id", org},
                              {"scopes", body["scopes"]},
                              {"created_at", now_rfc3339()},
                              {"expires_at", expires_at},
                              {"last_used_at", nullptr},
                              {"revoked_at", nullptr}};
        // The list is saved before the full key is added to the record, so the key appears in this
        // answer and in no later listing.
        list.push_back(record);
        records = list.dump();
        record["api_key"] = fmt::format("tavro_{}_secret{}", key_id, m_issued);
        return Reply::json(201, nlohmann::json{{"data", record}}.dump());
    }
    // Revoking sets a time and keeps the record. A second DELETE leaves the first time in place,
    // and an unknown id gets 204 as well.
    if (request.method == "DELETE" && tail.starts_with("/api-keys/")) {
        std::string const id(tail.substr(std::string_view("/api-keys/").size()));
        auto list = nlohmann::json::parse(records, nullptr, false);
        if (list.is_array()) {
            for (auto& record : list) {
                if (record.is_object() && record.value("id", nlohmann::json()) == id &&
                    record.value("revoked_at", nlohmann::json()).is_null()) {
                    record["revoked_at"] = now_rfc3339();
                }
            }
            records = list.dump();
        }
        return Reply::text(204, "");
    }
    if (request.method == "GET" && tail == "/private-models-policy") {
        return Reply::json(200, R"({"data":)" + m_private_models_policy + "}");
    }
    return Reply::json(404, R"({"error":"not found"})");
}

// Pasted into the answer unparsed, so the text has to be valid JSON.
void VendorStandIn::set_private_models_policy(std::string data_json) {
    std::lock_guard lock(m_mutex);
    m_private_models_policy = std::move(data_json);
}

// An account with the same email, whatever its case, is replaced where it stands. The indices in
// m_signed_in and in the kept sessions go on pointing at it.
void VendorStandIn::add_account(Account account) {
    std::lock_guard lock(m_mutex);
    for (auto& known : m_accounts) {
        if (same_email(known.email, account.email)) {
            known = std::move(account);
            return;
        }
    }
    m_accounts.push_back(std::move(account));
}

std::optional<VendorStandIn::Account> VendorStandIn::signed_in_account() const {
    std::lock_guard lock(m_mutex);
    if (!m_signed_in) return std::nullopt;
    return m_accounts[*m_signed_in];
}

int VendorStandIn::issued_count() const {
    std::lock_guard lock(m_mutex);
    return m_issued;
}

// Raises the counter but never lowers it, so that new tokens differ from those a client may still
// hold from before. With the counter at 2 and issued at 40, the next login gets vendor-access-41.
void VendorStandIn::continue_issuing_after(int issued) {
    std::lock_guard lock(m_mutex);
    m_issued = std::max(m_issued, issued);
}

// Empties both tokens, so requests and refreshes of this session fail until a new login or
// set_session(). The account stays signed in by index, and kept sessions of other accounts go on
// working.
void VendorStandIn::expire_session() {
    std::lock_guard lock(m_mutex);
    m_session.access_token.clear();
    m_session.refresh_token.clear();
}

// The caller holds m_mutex and has set m_signed_in. This overwrites m_session, so a session that
// should live on has to be saved by keep_session_before() first.
Reply VendorStandIn::start_session(Account const& account, int status) {
    ++m_issued;
    m_session.access_token = fmt::format("vendor-access-{}", m_issued);
    m_session.refresh_token = fmt::format("vendor-refresh-{}", m_issued);
    m_session.session_id = new_uuid_v4_string();
    nlohmann::json data{{"access_token", m_session.access_token},
                        {"refresh_token", m_session.refresh_token},
                        {"session_id", *m_session.session_id},
                        {"default_organization_id", account.org_id},
                        {"user", {{"id", account.user_id}, {"email", account.email}, {"name", account.name}}}};
    return Reply::json(status, nlohmann::json{{"data", data}}.dump());
}

// An unknown email and a wrong password get the same 401. An unconfirmed address is reported only
// after the password has matched.
Reply VendorStandIn::login(RecordedRequest const& request) {
    auto const body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return Reply::json(400, R"({"message":"email and password are required"})");
    std::string const email = text_field(body, "email");
    std::string const password = text_field(body, "password");
    std::lock_guard lock(m_mutex);
    for (std::size_t i = 0; i < m_accounts.size(); ++i) {
        auto const& account = m_accounts[i];
        // The last condition means that an account without a password cannot be signed in to by
        // sending none.
        if (!same_email(account.email, email) || account.password != password || password.empty()) continue;
        if (account.email_state == EmailState::Unconfirmed) {
            return Reply::json(403, R"({"error":"email_verification_required"})");
        }
        keep_session_before(i);
        m_signed_in = i;
        return start_session(account, 200);
    }
    return Reply::json(401, R"({"error":"invalid_credentials","message":"Invalid email or password"})");
}

// Creates the account and signs it in at once. The counter goes up twice, here and in
// start_session(): with it at 4, the result is user-5, org-5 and vendor-access-6.
Reply VendorStandIn::signup(RecordedRequest const& request) {
    auto const body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return Reply::json(400, R"({"message":"email and password are required"})");
    Account account;
    account.email = text_field(body, "email");
    account.password = text_field(body, "password");
    account.name = text_field(body, "name");
    if (account.email.empty() || account.password.empty()) {
        return Reply::json(400, R"({"message":"email and password are required"})");
    }
    std::lock_guard lock(m_mutex);
    // Checked under the same lock as the append below, so two signups at the same moment cannot
    // both add one address.
    for (auto const& known : m_accounts) {
        if (same_email(known.email, account.email)) return Reply::json(409, R"({"message":"Account already exists"})");
    }
    ++m_issued;
    account.user_id = fmt::format("user-{}", m_issued);
    account.org_id = fmt::format("org-{}", m_issued);
    m_accounts.push_back(account);
    // The new account has no earlier session, so this only keeps the one of the account that was
    // signed in before.
    keep_session_before(m_accounts.size() - 1);
    m_signed_in = m_accounts.size() - 1;
    return start_session(account, 201);
}

Reply VendorStandIn::account_route(RecordedRequest const& request) {
    std::lock_guard lock(m_mutex);
    if (!bearer_ok(request)) return unauthorized();
    auto const signed_in = account_of(request);
    // The token is valid here, but set_session() can set one with no account behind it. That case
    // gets 404 and not 401.
    if (!signed_in) return Reply::json(404, R"({"error":"no account signed in"})");
    auto const& account = m_accounts[*signed_in];
    if (request.path == "/auth/me") {
        return Reply::json(200, nlohmann::json{{"data",
                                                {{"id", account.user_id},
                                                 {"email", account.email},
                                                 {"name", account.name},
                                                 {"avatar_url", nullptr},
                                                 {"default_organization_id", account.org_id}}}}
                                    .dump());
    }
    // Both paths for organizations give the same list, the account's one personal workspace.
    nlohmann::json const workspaces =
        nlohmann::json::array({{{"id", account.org_id}, {"name", account.org_name}, {"is_personal", true}}});
    return Reply::json(200, nlohmann::json{{"data", workspaces}}.dump());
}

// Registers a client under a new id and returns its own request with client_id added. The redirect
// addresses are kept because mcp_authorize() accepts no others.
Reply VendorStandIn::mcp_register(RecordedRequest const& request) {
    auto const body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("redirect_uris") || !body["redirect_uris"].is_array() ||
        body["redirect_uris"].empty()) {
        return oauth_error("invalid_redirect_uri", "redirect_uris is required");
    }
    McpClient client;
    for (auto const& uri : body["redirect_uris"]) {
        if (!uri.is_string()) return oauth_error("invalid_redirect_uri", "redirect_uris must be texts");
        client.redirect_uris.push_back(uri.get<std::string>());
    }
    std::lock_guard lock(m_mutex);
    ++m_issued;
    std::string const client_id = fmt::format("mcp-client-{}", m_issued);
    m_mcp_clients[client_id] = client;
    nlohmann::json answer = body;
    answer["client_id"] = client_id;
    return Reply::json(201, answer.dump());
}

// Approves at once, without a page for the user: a good request is redirected straight back with a
// code and its state. Errors are answered directly and not by redirect. The code is stored with
// client, address and challenge, all of which mcp_code_exchange() compares again.
Reply VendorStandIn::mcp_authorize(RecordedRequest const& request) {
    // Not const, because the lookups below use operator[], which gives an empty text for a missing
    // parameter and so spares a separate check.
    auto query = parse_form(query_of(request.target));
    std::lock_guard lock(m_mutex);
    auto const client = m_mcp_clients.find(query["client_id"]);
    if (client == m_mcp_clients.end()) return oauth_error("invalid_client", "unknown client_id");
    auto const& uris = client->second.redirect_uris;
    if (std::find(uris.begin(), uris.end(), query["redirect_uri"]) == uris.end()) {
        return oauth_error("invalid_request", "redirect_uri is not registered");
    }
    if (query["response_type"] != "code") return oauth_error("unsupported_response_type", "response_type must be code");
    if (query["code_challenge_method"] != "S256" || query["code_challenge"].empty()) {
        return oauth_error("invalid_request", "an S256 code_challenge is required");
    }
    ++m_issued;
    std::string const code = fmt::format("mcp-code-{}", m_issued);
    m_mcp_codes[code] = McpCode{query["client_id"], query["redirect_uri"], query["code_challenge"]};
    // state goes back with the value the client sent, encoded for the URL, so the client can match
    // the answer to its request.
    std::string location = fmt::format("{}?code={}&state={}", query["redirect_uri"], auth::percent_encode(code),
                                       auth::percent_encode(query["state"]));
    return Reply::text(302, "", {{"Location", std::move(location)}});
}

// Called by mcp_token() with m_mutex held. The proof is PKCE: the SHA-256 of the verifier, in
// URL-safe Base64 without padding, has to equal the challenge from the authorize step, and client
// and address have to be the same as there. On success m_mcp takes over the client and the new
// refresh token, so the next refresh is recognised.
Reply VendorStandIn::mcp_code_exchange(std::map<std::string, std::string> form) {
    auto const found = m_mcp_codes.find(form["code"]);
    if (found == m_mcp_codes.end()) return Reply::json(400, R"({"error":"invalid_grant"})");
    // A copy, because the next line destroys the entry.
    McpCode const code = found->second;
    m_mcp_codes.erase(found);  // once, even when the rest is wrong
    auto const digest = sha256(form["code_verifier"]);
    bool const verified =
        base64_encode(std::span<std::uint8_t const>(digest), Base64Alphabet::UrlSafeNoPad) == code.challenge;
    if (!verified || form["client_id"] != code.client_id || form["redirect_uri"] != code.redirect_uri) {
        return Reply::json(400, R"({"error":"invalid_grant"})");
    }
    ++m_issued;
    m_last_mcp_access = fmt::format("mcp-access-{}", m_issued);
    m_mcp.client_id = code.client_id;
    m_mcp.refresh_token = fmt::format("mcp-refresh-{}", m_issued);
    return Reply::json(200, nlohmann::json{{"access_token", m_last_mcp_access},
                                           {"refresh_token", m_mcp.refresh_token},
                                           {"expires_in", m_mcp.expires_in}}
                                .dump());
}

void VendorStandIn::set_mcp_sign_in(McpSignIn sign_in) {
    std::lock_guard lock(m_mutex);
    m_mcp = std::move(sign_in);
}

VendorStandIn::McpSignIn VendorStandIn::mcp_sign_in() const {
    std::lock_guard lock(m_mutex);
    return m_mcp;
}

std::string VendorStandIn::last_mcp_access_token() const {
    std::lock_guard lock(m_mutex);
    return m_last_mcp_access;
}

std::map<std::string, std::string> VendorStandIn::last_mcp_form() const {
    std::lock_guard lock(m_mutex);
    return m_last_mcp_form;
}

// A code goes to the exchange; any other grant has to be a refresh with the current client and
// refresh token. A successful refresh replaces the refresh token, so each one works once.
Reply VendorStandIn::mcp_token(RecordedRequest const& request) {
    auto form = parse_form(request.body);
    std::lock_guard lock(m_mutex);
    // Kept before any check, so last_mcp_form() shows refused requests too.
    m_last_mcp_form = form;
    if (form["grant_type"] == "authorization_code") return mcp_code_exchange(std::move(form));
    bool const known = form["grant_type"] == "refresh_token" && form["client_id"] == m_mcp.client_id &&
                       !m_mcp.refresh_token.empty() && form["refresh_token"] == m_mcp.refresh_token;
    if (!known) return Reply::json(400, R"({"error":"invalid_grant"})");
    ++m_issued;
    m_last_mcp_access = fmt::format("mcp-access-{}", m_issued);
    m_mcp.refresh_token = fmt::format("mcp-refresh-{}", m_issued);
    return Reply::json(200, nlohmann::json{{"access_token", m_last_mcp_access},
                                           {"refresh_token", m_mcp.refresh_token},
                                           {"expires_in", m_mcp.expires_in}}
                                .dump());
}

VendorApp::VendorApp() {
    auto started = Runtime::start();
    if (!started) std::abort();
    m_runtime = std::move(*started);
    // The run-time has to exist by now, since the credentials and the handle both refer to it.
    m_credentials.use_runtime(*m_runtime);
    make_handle();
}

// The handle points at the credentials' stores, which the new backend may have replaced, so it is
// built again.
void VendorApp::use_backend(std::shared_ptr<SecureBackend> backend, std::string service) {
    m_credentials.use_backend(std::move(backend), std::move(service));
    make_handle();
}

// Only the credentials start afresh; the run-time and the events carry over into the new handle.
void VendorApp::restart() {
    m_credentials.restart();
    make_handle();
}

// The handle holds plain pointers into this object, so it has to be made again after each change
// that may replace what they point at. Code that still refers to the handle from before must fetch
// it anew.
void VendorApp::make_handle() {
    m_handle.emplace(AppHandle::Services{.paths = &m_credentials.paths(),
                                         .stores = &m_credentials.handle().stores(),
                                         .states = &m_credentials.states(),
                                         .events = &m_events,
                                         .runtime = m_runtime.get()});
}

VendorApp::~VendorApp() {
    // Stopped first, so that no work of the run-time uses the shared state while it is dropped.
    m_runtime->stop();
    // The shared state goes while the run-time still exists: its HTTP clients hold timers of the
    // run-time's context.
    m_credentials.drop_state();
}

namespace {
// Without a profile id the slot is the legacy one. An id that yields no descriptor aborts, since
// it can only be a mistake in the test.
CredentialDescriptor slot_of(std::optional<std::string> const& profile_id, ProfileCredentialKind kind) {
    if (!profile_id) return legacy_descriptor(kind);
    auto descriptor = CredentialDescriptor::profile(*profile_id, kind);
    if (!descriptor) std::abort();
    return *descriptor;
}
}  // namespace

void VendorApp::sign_in(std::optional<std::string> const& profile_id, std::optional<std::string> access,
                        std::optional<std::string> refresh, std::optional<std::string> session_id) {
    std::pair<ProfileCredentialKind, std::optional<std::string>*> const slots[] = {
        {ProfileCredentialKind::AccessToken, &access},
        {ProfileCredentialKind::RefreshToken, &refresh},
        {ProfileCredentialKind::UserSessionId, &session_id}};
    for (auto const& [kind, value] : slots) {
        if (*value) store(profile_id, kind, **value);
    }
}

// Looks into the keyring itself and does not ask credential_store, so a test sees what was written
// there.
std::optional<std::string> VendorApp::stored(std::optional<std::string> const& profile_id, ProfileCredentialKind kind) {
    return keyring().value(slot_of(profile_id, kind).account);
}

void VendorApp::store(std::optional<std::string> const& profile_id, ProfileCredentialKind kind,
                      std::string const& value) {
    if (!credential_store::store(handle(), slot_of(profile_id, kind), Secret(value))) std::abort();
}

// Each authorised POST that creates a run takes one reply; with none queued, the answer is a run
// with a fresh id.
void VendorStandIn::queue_cloud_creation(Reply reply) {
    std::lock_guard lock(m_mutex);
    m_cloud_creations.push_back(std::move(reply));
}

void VendorStandIn::queue_cloud_stream(Reply reply) {
    std::lock_guard lock(m_mutex);
    m_cloud_streams.push_back(std::move(reply));
}

// Cancel requests are still recorded from here on, but get a reply that is held back.
void VendorStandIn::hold_cloud_cancels() {
    std::lock_guard lock(m_mutex);
    m_hold_cloud_cancels = true;
}

std::vector<VendorStandIn::CloudRequest> VendorStandIn::cloud_requests() const {
    std::lock_guard lock(m_mutex);
    return m_cloud_requests;
}

// One server-sent event: the event line, a data line per entry and an empty line that closes it.
// line_end lets a test send other line ends, as a client has to accept more than one kind.
std::string VendorStandIn::cloud_block(std::string_view event, std::vector<std::string> const& data_lines,
                                       std::string_view line_end) {
    std::string block = "event: " + std::string(event) + std::string(line_end);
    for (auto const& line : data_lines)
        block += "data: " + line + std::string(line_end);
    return block + std::string(line_end);
}

std::string VendorStandIn::cloud_run_data(nlohmann::json record) {
    return nlohmann::json{{"data", std::move(record)}}.dump();
}

// Sends the body in pieces cut at the given offsets: "abcdef" with a cut at 3 goes out as "abc"
// and "def". The offsets are used as they are, unlike in ChatAnswer::streamed(), so they have to
// rise and stay within the body.
Reply VendorStandIn::cloud_stream(std::string_view body, std::vector<std::size_t> const& cuts) {
    auto feed = std::make_shared<ChunkFeed>();
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        feed->send(std::string(body.substr(from, cut - from)));
        from = cut;
    }
    feed->send(std::string(body.substr(from)));
    feed->end();
    return Reply::stream(std::move(feed));
}

// Paths that m_employees claims are answered there. The rest are runs of a deployment, told apart
// by the method and by what follows /runs.
Reply VendorStandIn::cloud_runs(RecordedRequest const& request) {
    // {dep}/runs, {dep}/runs/{run}/stream or {dep}/runs/{run}/cancel.
    if (m_employees.serves(request.path)) {
        {
            std::lock_guard lock(m_mutex);
            if (!bearer_ok(request)) return unauthorized();
        }
        return m_employees.answer(request);
    }
    std::string_view const rest = std::string_view(request.path).substr(kCloudRunsPrefix.size());
    auto const runs = rest.find("/runs");
    // A position of 0 means that the deployment's name is empty.
    if (runs == std::string_view::npos || runs == 0) return Reply::json(404, R"({"error":"not found"})");
    // Skips "/runs" itself: "d1/runs/r9/stream" leaves "/r9/stream", and "d1/runs" leaves nothing,
    // which marks a creation.
    std::string_view const tail = rest.substr(runs + 5);
    std::lock_guard lock(m_mutex);
    bool const authorized = bearer_ok(request);
    // Recorded with its verdict before a refusal, so cloud_requests() lists unauthorised attempts
    // too.
    m_cloud_requests.push_back({request.method, request.path, request.body, request.headers, authorized});
    if (!authorized) return unauthorized();
    if (request.method == "POST" && tail.empty()) {
        if (!m_cloud_creations.empty()) {
            Reply reply = std::move(m_cloud_creations.front());
            m_cloud_creations.pop_front();
            return reply;
        }
        return Reply::json(200, nlohmann::json{{"data", {{"run_id", new_uuid_v4_string()}}}}.dump());
    }
    if (request.method == "GET" && tail.ends_with("/stream")) {
        if (!m_cloud_streams.empty()) {
            Reply reply = std::move(m_cloud_streams.front());
            m_cloud_streams.pop_front();
            return reply;
        }
        // With nothing queued, the stream consists of a single end event without data.
        return cloud_stream(cloud_block("end", {}));
    }
    if (request.method == "POST" && tail.ends_with("/cancel")) {
        if (m_hold_cloud_cancels) return Reply::hold();
        return Reply::json(200, R"({"data":{"status":"cancelled"}})");
    }
    return Reply::json(404, R"({"error":"not found"})");
}

namespace {

// The lambda takes an unsigned char because tolower is undefined for the negative values a plain
// char can have.
std::string publisher_lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// needle has to be in lower case already. An empty one matches everything, so a request without a
// search lists all publishers.
bool publisher_matches(nlohmann::json const& entry, std::string const& needle) {
    if (needle.empty()) return true;
    for (char const* field : {"name", "slug", "description"}) {
        if (publisher_lower(text_field(entry, field)).find(needle) != std::string::npos) return true;
    }
    return false;
}

// The text has to be a number from its first to its last character: "20" gives 20, while "20x",
// "-1", an empty text or a number too large for the type gives the fallback.
std::size_t publisher_count_value(std::string const& text, std::size_t fallback) {
    std::size_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty() ? value : fallback;
}

}  // namespace

// parse() throws on malformed text, so a mistake in a test's data shows here and not in a later
// answer.
void VendorStandIn::set_publishers(std::string entries_json) {
    std::lock_guard lock(m_mutex);
    m_publishers = nlohmann::json::parse(entries_json);
}

void VendorStandIn::set_oauth_connections(std::string connections_json) {
    std::lock_guard lock(m_mutex);
    m_oauth_connections = nlohmann::json::parse(connections_json);
}

// Serves the connections, the suggestions, a single publisher and the paged list, all from the
// JSON that the test has set.
Reply VendorStandIn::publishers_route(RecordedRequest const& request) {
    std::lock_guard lock(m_mutex);
    if (!bearer_ok(request)) return unauthorized();
    if (request.path == "/oauth/connections")
        return Reply::json(200, nlohmann::json{{"data", m_oauth_connections}}.dump());
    // Tested before the slug, or "suggest" would be looked up as the name of a publisher.
    if (request.path == "/publishers/suggest") {
        std::string const needle = publisher_lower(eval_query_value(request.target, "query"));
        nlohmann::json found = nlohmann::json::array();
        for (auto const& entry : m_publishers) {
            if (publisher_matches(entry, needle)) found.push_back(entry);
        }
        return Reply::json(200, nlohmann::json{{"publishers", found}}.dump());
    }
    if (request.path.starts_with("/publishers/")) {
        std::string const slug = request.path.substr(std::string_view("/publishers/").size());
        for (auto const& entry : m_publishers) {
            if (text_field(entry, "slug") == slug) return Reply::json(200, nlohmann::json{{"data", entry}}.dump());
        }
        return Reply::json(404, R"({"error":"not found"})");
    }
    std::string const needle = publisher_lower(eval_query_value(request.target, "search"));
    std::vector<nlohmann::json> matching;
    for (auto const& entry : m_publishers) {
        if (publisher_matches(entry, needle)) matching.push_back(entry);
    }
    // An offset beyond the matches is lowered to their number, which gives an empty page. With 25
    // matches, offset 20 and limit 10, the page holds entries 20 to 24 and has_more is false.
    std::size_t const offset =
        std::min(publisher_count_value(eval_query_value(request.target, "offset"), 0), matching.size());
    std::size_t const limit = publisher_count_value(eval_query_value(request.target, "limit"), 100);
    std::size_t const end = std::min(matching.size(), offset + limit);
    nlohmann::json page = nlohmann::json::array();
    for (std::size_t index = offset; index < end; ++index)
        page.push_back(matching[index]);
    // total counts all matches, not those on the page.
    nlohmann::json const body = {{"data", page},
                                 {"pagination", {{"has_more", end < matching.size()}, {"total", matching.size()}}}};
    return Reply::json(200, body.dump());
}

// ---- Publisher tools behind the gateway ----

Reply VendorStandIn::publisher_tool(RecordedRequest const& request) {
    // Recorded before the token is checked, so refused calls are listed too.
    m_publisher_tools.record(request);
    {
        std::lock_guard lock(m_mutex);
        if (!bearer_ok(request)) return unauthorized();
    }
    return m_publisher_tools.answer();
}

}  // namespace tavro::support

// ---- Passwords service ----

namespace tavro::support {

namespace {

// Errors go out bare: they do not take the wrapper that wrap() puts around answers.
Reply passwords_error(int status, std::string_view message) {
    return Reply::json(status, nlohmann::json{{"error", std::string(message)}}.dump());
}

// A missing member or one that is not a string is treated as an empty text; nullopt means that the
// text did not decode.
std::optional<std::vector<std::uint8_t>> strict_b64(nlohmann::json const& body, char const* key) {
    auto const text = text_field(body, key);
    auto bytes = base64_decode(text);
    if (!bytes) return std::nullopt;
    return *bytes;
}

// Ed25519 by OpenSSL: the stand-in checks signatures without the program's own code.
bool ed25519_verifies(std::span<std::uint8_t const> public_key, std::span<std::uint8_t const> signature_blob,
                      std::string_view message) {
    // The signature arrives as 66 bytes, the two header bytes 1 and 4 followed by the 64 bytes of
    // the signature proper, which is why the check below starts at + 2.
    if (public_key.size() != 32 || signature_blob.size() != 66 || signature_blob[0] != 1 || signature_blob[1] != 4)
        return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
    if (key == nullptr) return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so no digest is named and the message is checked in a single
    // call.
    bool ok = context != nullptr && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(context, signature_blob.data() + 2, 64,
                               reinterpret_cast<unsigned char const*>(message.data()), message.size()) == 1;
    // Accepts null, so a context that could not be made needs no path of its own.
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return ok;
}

// Whether a sealed vault key (Base64, the two header bytes, then libsodium's sealed box) opens
// with the key pair.
bool opens_with(std::string const& wrapped_b64, std::array<std::uint8_t, 32> const& public_key,
                std::array<std::uint8_t, 32> const& private_key) {
    auto const blob = base64_decode(wrapped_b64);
    // Also guards the subtraction below: sizes are unsigned, and a shorter blob would wrap round
    // to a huge length.
    if (!blob || blob->size() < 2 + crypto_box_SEALBYTES) return false;
    // A sealed box is crypto_box_SEALBYTES, 48, longer than its content, so 32 bytes of content
    // make a blob of 2 + 48 + 32 = 82 bytes.
    std::vector<std::uint8_t> plain(blob->size() - 2 - crypto_box_SEALBYTES);
    return crypto_box_seal_open(plain.data(), blob->data() + 2, blob->size() - 2, public_key.data(),
                                private_key.data()) == 0;
}

// The exact bytes that a grant's signature covers: the label, 16 bytes of vault id, 16 of identity
// id, one byte of level, then the wrapped key. Only the last field varies in length, so no
// separators are needed. The signer has to build the same sequence, and any change of order here
// makes its signatures fail. An id that is not a UUID gives nullopt.
std::optional<std::string> grant_bytes(std::string const& vault_id, std::string const& identity_id, std::uint8_t level,
                                       std::span<std::uint8_t const> wrapped) {
    auto vault = parse_uuid(vault_id);
    auto identity = parse_uuid(identity_id);
    if (!vault || !identity) return std::nullopt;
    std::string bytes(vault::LABEL_MEMBERSHIP_GRANT);
    bytes.append(reinterpret_cast<char const*>(vault->bytes.data()), 16);
    bytes.append(reinterpret_cast<char const*>(identity->bytes.data()), 16);
    bytes.push_back(static_cast<char>(level));
    bytes.append(reinterpret_cast<char const*>(wrapped.data()), wrapped.size());
    return bytes;
}

// Any text but admin and write gives 1, the lowest level.
std::uint8_t level_code(std::string const& level) {
    if (level == "admin") return 3;
    if (level == "write") return 2;
    return 1;
}

}  // namespace

// The account starts without keys: until PUT /account has stored its secrets, requests other than
// that one and the delegations get 404. Adding a name a second time replaces the account, with new
// ids.
void PasswordsStandIn::add_account(std::string name, std::string token) {
    std::lock_guard lock(m_mutex);
    Account account;
    account.name = name;
    account.user_id = new_uuid_v4_string();
    account.identity_id = new_uuid_v4_string();
    m_accounts[name] = std::move(account);
    m_tokens[std::move(token)] = std::move(name);
}

// Several tokens may stand for one account, and a token that was bound before moves to the new
// name.
void PasswordsStandIn::bind_token(std::string token, std::string name) {
    std::lock_guard lock(m_mutex);
    m_tokens[std::move(token)] = std::move(name);
}

// Names the account behind the vendor's current session. The session's token comes along with each
// request, so the binding outlives a refresh of the tokens.
void PasswordsStandIn::bind_session(std::string name) {
    std::lock_guard lock(m_mutex);
    m_session_account = std::move(name);
}

void PasswordsStandIn::set_shape(Shape shape) {
    std::lock_guard lock(m_mutex);
    m_shape = shape;
}

void PasswordsStandIn::set_memberships(Memberships memberships) {
    std::lock_guard lock(m_mutex);
    m_memberships = memberships;
}

void PasswordsStandIn::set_secrets_form(SecretsForm form) {
    std::lock_guard lock(m_mutex);
    m_secrets_form = form;
}

// Applies to the next count requests, whatever their path. They are refused before any route runs,
// so they change no vault, but their bodies are recorded.
void PasswordsStandIn::fail_next_with_401(int count) {
    std::lock_guard lock(m_mutex);
    m_unauthorized = count;
}

// The path is given without kPrefix, for example "GET" and "/sync". The request is carried out in
// full and only its reply waits for the gate. Each hold serves one request.
std::shared_ptr<ReplyGate> PasswordsStandIn::hold_next(std::string method, std::string path) {
    auto gate = std::make_shared<ReplyGate>();
    std::lock_guard lock(m_mutex);
    m_holds.emplace_back(method + " " + path, gate);
    return gate;
}

void PasswordsStandIn::set_membership_conflict(Conflict conflict) {
    std::lock_guard lock(m_mutex);
    m_conflict = conflict;
}

// The name has to be known: at() throws for any other. The same goes for the other functions here
// that take an account's name.
std::string PasswordsStandIn::identity_id(std::string const& name) const {
    std::lock_guard lock(m_mutex);
    return m_accounts.at(name).identity_id;
}

void PasswordsStandIn::set_identity_id(std::string const& name, std::string identity_id) {
    std::lock_guard lock(m_mutex);
    m_accounts.at(name).identity_id = std::move(identity_id);
}

std::string PasswordsStandIn::user_id(std::string const& name) const {
    std::lock_guard lock(m_mutex);
    return m_accounts.at(name).user_id;
}

std::string PasswordsStandIn::agent_identity_id(std::string const& name) const {
    std::lock_guard lock(m_mutex);
    return m_accounts.at(name).agent_identity_id;
}

std::array<std::uint8_t, 32> PasswordsStandIn::agent_public_key(std::string const& name) const {
    std::lock_guard lock(m_mutex);
    return m_accounts.at(name).agent_public;
}

std::array<std::uint8_t, 32> PasswordsStandIn::agent_private_key(std::string const& name) const {
    std::lock_guard lock(m_mutex);
    return m_accounts.at(name).agent_private;
}

// Keeps an existing identity id and always makes a new key pair. After replace_agent_key() the
// agent is therefore still the same member, but can no longer open the vault keys that were sealed
// to it before.
void PasswordsStandIn::make_agent(Account& account) {
    if (account.agent_identity_id.empty()) account.agent_identity_id = new_uuid_v4_string();
    crypto_box_keypair(account.agent_public.data(), account.agent_private.data());
}

void PasswordsStandIn::replace_agent_key(std::string const& name) {
    std::lock_guard lock(m_mutex);
    make_agent(m_accounts.at(name));
}

// Removes every vault the account can see, so a shared one disappears for its other members too.
void PasswordsStandIn::drop_vaults(std::string const& name) {
    std::lock_guard lock(m_mutex);
    auto const& identity = m_accounts.at(name).identity_id;
    std::erase_if(m_vaults, [&](Vault const& vault) {
        return vault.levels.contains(identity) || vault.wrapped.contains(identity);
    });
}

// Vaults that hold no key for the agent are passed over. If there is none that does, the result is
// false, so true means that at least one key was really opened.
bool PasswordsStandIn::agent_opens_every_vault(std::string const& name) const {
    std::lock_guard lock(m_mutex);
    auto const& account = m_accounts.at(name);
    std::size_t held = 0;
    for (auto const& vault : m_vaults) {
        auto found = vault.wrapped.find(account.agent_identity_id);
        if (account.agent_identity_id.empty() || found == vault.wrapped.end()) continue;
        ++held;
        if (!opens_with(found->second, account.agent_public, account.agent_private)) return false;
    }
    return held > 0;
}

// A GET of the first item then returns the second one, with the second one's own id in the answer,
// so a test can see whether the client notices.
void PasswordsStandIn::answer_item_as(std::string asked, std::string answered) {
    std::lock_guard lock(m_mutex);
    m_item_swaps[std::move(asked)] = std::move(answered);
}

// Changes the public key in the ensure answer alone; the agent's real key pair stays as it is.
// nullopt brings the real key back into the answer.
void PasswordsStandIn::set_agent_key_answer(std::string const& name, std::optional<std::vector<std::uint8_t>> bytes) {
    std::lock_guard lock(m_mutex);
    m_accounts.at(name).agent_key_answer = std::move(bytes);
}

std::vector<std::string> PasswordsStandIn::vault_ids(std::string const& name) const {
    std::lock_guard lock(m_mutex);
    auto const& account = m_accounts.at(name);
    std::vector<std::string> ids;
    for (auto const& vault : m_vaults) {
        // A level or a wrapped key is enough to belong, the same rule that route() applies.
        if (vault.levels.contains(account.identity_id) || vault.wrapped.contains(account.identity_id))
            ids.push_back(vault.vault_id);
    }
    return ids;
}

// Goes through all accounts and returns the first key held for one of their agents in this vault,
// or "" if there is none.
std::string PasswordsStandIn::agent_wrapped_key(std::string const& vault_id) const {
    std::lock_guard lock(m_mutex);
    for (auto const& vault : m_vaults) {
        if (vault.vault_id != vault_id) continue;
        for (auto const& [name, account] : m_accounts) {
            auto found = vault.wrapped.find(account.agent_identity_id);
            if (!account.agent_identity_id.empty() && found != vault.wrapped.end()) return found->second;
        }
    }
    return {};
}

std::string PasswordsStandIn::vault_name_ciphertext(std::string const& vault_id) const {
    std::lock_guard lock(m_mutex);
    for (auto const& vault : m_vaults) {
        if (vault.vault_id == vault_id) return vault.name_ciphertext.value_or("");
    }
    return {};
}

// Places a vault directly, with no signature to check. Without wrapped_b64 the account is a member
// by level but has no key, and with owned false the vault names no owner. The level starts as
// admin; set_access_level() changes it.
void PasswordsStandIn::add_vault(std::string const& name, std::string vault_id, std::optional<std::string> wrapped_b64,
                                 std::optional<std::string> name_ciphertext_b64, bool owned) {
    std::lock_guard lock(m_mutex);
    auto const& account = m_accounts.at(name);
    Vault vault;
    vault.vault_id = std::move(vault_id);
    if (owned) vault.owner_user_id = account.user_id;
    vault.name_ciphertext = std::move(name_ciphertext_b64);
    if (wrapped_b64) vault.wrapped[account.identity_id] = *wrapped_b64;
    vault.levels[account.identity_id] = "admin";
    m_vaults.push_back(std::move(vault));
}

// Adds to a number only. Each listing makes up that many records with new ids, so these items
// cannot be fetched one by one.
void PasswordsStandIn::add_items(std::string const& vault_id, std::size_t count) {
    std::lock_guard lock(m_mutex);
    for (auto& vault : m_vaults) {
        if (vault.vault_id == vault_id) vault.items += count;
    }
}

// Also turns an account that had no level in the vault into a member.
void PasswordsStandIn::set_access_level(std::string const& name, std::string const& vault_id, std::string level) {
    std::lock_guard lock(m_mutex);
    auto const& identity = m_accounts.at(name).identity_id;
    for (auto& vault : m_vaults) {
        if (vault.vault_id == vault_id) vault.levels[identity] = level;
    }
}

// Stores the record without the checks of a POST, so a test can plant items that the service
// itself would refuse.
void PasswordsStandIn::put_item(std::string const& vault_id, nlohmann::json record) {
    std::lock_guard lock(m_mutex);
    for (auto& vault : m_vaults) {
        if (vault.vault_id != vault_id) continue;
        record["vault_id"] = vault_id;
        // A record that brings its own time keeps it. The others get a rising number of seconds,
        // so that later items look newer.
        if (!record.contains("updated_at"))
            record["updated_at"] = fmt::format("2026-03-01T00:00:{:02}Z", ++m_item_clock % 60);
        vault.entries.push_back(std::move(record));
    }
}

std::vector<nlohmann::json> PasswordsStandIn::items(std::string const& vault_id) const {
    std::lock_guard lock(m_mutex);
    for (auto const& vault : m_vaults) {
        if (vault.vault_id == vault_id) return vault.entries;
    }
    return {};
}

void PasswordsStandIn::set_delegations(std::vector<nlohmann::json> records) {
    std::lock_guard lock(m_mutex);
    m_delegations = std::move(records);
}

std::vector<nlohmann::json> PasswordsStandIn::delegations() const {
    std::lock_guard lock(m_mutex);
    return m_delegations;
}

std::size_t PasswordsStandIn::ensure_count() const {
    std::lock_guard lock(m_mutex);
    return m_ensures;
}

std::size_t PasswordsStandIn::grant_count() const {
    std::lock_guard lock(m_mutex);
    return m_grants;
}

std::vector<std::string> PasswordsStandIn::bodies() const {
    std::lock_guard lock(m_mutex);
    return m_bodies;
}

// Tokens bound by name come first, then the vendor's session token. The test for an empty one
// keeps an empty bearer from matching when nobody is signed in. The pointer leads into m_accounts,
// so it is good only while the caller holds m_mutex.
PasswordsStandIn::Account* PasswordsStandIn::account_of(RecordedRequest const& request,
                                                        std::string const& session_token) {
    auto const token = request.bearer();
    if (!token) return nullptr;
    std::optional<std::string> name;
    if (auto found = m_tokens.find(*token); found != m_tokens.end()) name = found->second;
    if (!name && !session_token.empty() && *token == session_token) name = m_session_account;
    if (!name) return nullptr;
    auto found = m_accounts.find(*name);
    return found == m_accounts.end() ? nullptr : &found->second;
}

// Puts the data under "data" as the service does, then adds the gateway's layers according to
// m_shape. In the two string shapes the inner JSON travels as text and has to be parsed a second
// time. The inner status is 200 throughout; status is the HTTP one. A shape without a case gets
// the service's envelope alone.
Reply PasswordsStandIn::wrap(int status, nlohmann::json const& data) const {
    nlohmann::json const service{{"data", data}};
    switch (m_shape) {
        case Shape::VendorPublisher:
            return Reply::json(status, nlohmann::json{{"data", {{"status", 200}, {"body", service}}}}.dump());
        case Shape::Publisher:
            return Reply::json(status, nlohmann::json{{"status", 200}, {"body", service}}.dump());
        case Shape::VendorPublisherString:
            return Reply::json(status, nlohmann::json{{"data", {{"status", 200}, {"body", service.dump()}}}}.dump());
        case Shape::PublisherString:
            return Reply::json(status, nlohmann::json{{"status", 200}, {"body", service.dump()}}.dump());
        case Shape::VendorService:
            return Reply::json(status, nlohmann::json{{"data", service}}.dump());
    }
    return Reply::json(status, service.dump());
}

// The order has consequences. The body is recorded first, then a pending 401 is used up, then the
// route runs, and only then is a hold looked for. A held reply therefore shows the state at the
// time of its request, and a forced 401 does not use up a hold.
Reply PasswordsStandIn::answer(RecordedRequest const& request, std::string const& session_token) {
    std::lock_guard lock(m_mutex);
    if (!request.body.empty()) m_bodies.push_back(request.body);
    if (m_unauthorized > 0) {
        --m_unauthorized;
        return passwords_error(401, "unauthorized");
    }
    Account* account = account_of(request, session_token);
    Reply reply = account != nullptr ? route(request, *account) : passwords_error(401, "unauthorized");
    std::string const key = request.method + " " + request.path.substr(kPrefix.size());
    for (auto held = m_holds.begin(); held != m_holds.end(); ++held) {
        if (held->first != key) continue;
        // Copied out first, because erasing the entry ends it and leaves the iterator unusable;
        // the return follows at once for the same reason.
        auto gate = held->second;
        m_holds.erase(held);
        return Reply::held(std::move(reply), std::move(gate));
    }
    return reply;
}

// Runs with m_mutex held by answer(). Setting up an account and the delegations work without
// secrets; everything behind the 404 for a missing vault account needs them. Writes are checked
// strictly, down to the number of members in the larger bodies and the signatures, so a deviation
// in the client's request becomes a 400.
Reply PasswordsStandIn::route(RecordedRequest const& request, Account& account) {
    std::string const path = request.path.substr(kPrefix.size());
    auto const body = request.body.empty() ? nlohmann::json() : nlohmann::json::parse(request.body, nullptr, false);
    // A level without a key is enough, so a member whose key is missing still sees the vault.
    auto visible = [&](Vault const& vault) {
        return vault.levels.contains(account.identity_id) || vault.wrapped.contains(account.identity_id);
    };
    auto vault_json = [&](Vault const& vault) {
        nlohmann::json record{{"vault_id", vault.vault_id}, {"vault_key_version", vault.version}};
        if (vault.owner_user_id) record["owner_user_id"] = *vault.owner_user_id;
        if (vault.name_ciphertext) record["name_ciphertext"] = *vault.name_ciphertext;
        // The caller gets the key sealed to its own identity and not those of other members.
        // Without one, the record has no such member at all.
        if (auto found = vault.wrapped.find(account.identity_id); found != vault.wrapped.end())
            record["wrapped_vault_key"] = found->second;
        return record;
    };

    if (request.method == "PUT" && path == "/account") {
        static constexpr std::array<char const*, 14> kMembers{"kdf_params",
                                                              "recovery_kdf_params",
                                                              "account_key_wrap",
                                                              "account_kem_private_wrap",
                                                              "account_signing_private_wrap",
                                                              "recovery_key_wrap",
                                                              "display_name",
                                                              "kem_public_key",
                                                              "signing_public_key",
                                                              "personal_vault_wrapped_key",
                                                              "personal_vault_id",
                                                              "personal_vault_name_ciphertext",
                                                              "personal_vault_description_ciphertext",
                                                              "personal_vault_granted_signature"};
        // An account is set up once: a second setup would replace the keys its vaults are sealed to.
        if (account.secrets) return passwords_error(409, "account exists");
        // The count and the loop together demand exactly these members: if all are present and the
        // number is right, there is no room for an unknown one.
        if (!body.is_object() || body.size() != kMembers.size()) return passwords_error(400, "bad account");
        for (char const* member : kMembers) {
            if (!body.contains(member)) return passwords_error(400, "bad account");
        }
        // The personal vault comes into being with the account, so its grant has no signature: the
        // text has to be empty and the description null.
        if (!body["personal_vault_description_ciphertext"].is_null() || body["personal_vault_granted_signature"] != "")
            return passwords_error(400, "bad personal vault");
        // Kept together because /account/secrets returns them as one object. Their presence also
        // marks the account as set up.
        nlohmann::json secrets;
        for (char const* member : {"kdf_params", "recovery_kdf_params", "account_key_wrap", "account_kem_private_wrap",
                                   "account_signing_private_wrap", "recovery_key_wrap"})
            secrets[member] = body[member];
        account.secrets = std::move(secrets);
        account.kem_public_key = text_field(body, "kem_public_key");
        account.signing_public_key = text_field(body, "signing_public_key");
        Vault vault;
        vault.vault_id = text_field(body, "personal_vault_id");
        vault.owner_user_id = account.user_id;
        vault.name_ciphertext = text_field(body, "personal_vault_name_ciphertext");
        vault.wrapped[account.identity_id] = text_field(body, "personal_vault_wrapped_key");
        vault.levels[account.identity_id] = "admin";
        m_vaults.push_back(vault);
        return wrap(200, {{"personal_vault_id", vault.vault_id}});
    }
    // Delegations belong to the deployment, not to a vault account.
    if (path.starts_with("/delegations")) return delegation_route(request, path);
    if (!account.secrets) return passwords_error(404, "no vault account");

    if (request.method == "GET" && path == "/account/secrets") {
        // The forms differ only in how the same secrets are nested, and one of them adds a
        // version.
        switch (m_secrets_form) {
            case SecretsForm::Direct:
                return wrap(200, *account.secrets);
            case SecretsForm::Secrets:
                return wrap(200, {{"secrets", *account.secrets}, {"version", 1}});
            case SecretsForm::AccountSecrets:
                return wrap(200, {{"account_secrets", *account.secrets}});
            case SecretsForm::CamelSecrets:
                return wrap(200, {{"accountSecrets", *account.secrets}});
        }
    }
    if (request.method == "GET" && path == "/identities/me") {
        return wrap(200, {{"identity_id", account.identity_id},
                          {"owner_user_id", account.user_id},
                          {"kem_public_key", account.kem_public_key},
                          {"signing_public_key", account.signing_public_key}});
    }
    if (request.method == "POST" && path == "/identities/agents/hosted/ensure") {
        nlohmann::json const provenance{
            {"client", "tavro-desktop"}, {"context", "tavro-desktop"}, {"kind", "hosted_mcp"}};
        if (!body.is_object() || body.size() != 5 || body.value("display_name", "") != "Tavro Desktop" ||
            body.value("key_provenance", nlohmann::json()) != provenance || !body["issued_at"].is_number_integer() ||
            !is_hyphenated_uuid(text_field(body, "nonce")))
            return passwords_error(400, "bad ensure request");
        // The signature covers the body without its signature member, as compact JSON with sorted
        // keys, which is what dump() writes. The client has to sign those same bytes.
        nlohmann::json payload = body;
        payload.erase("signature");
        auto signature = strict_b64(body, "signature");
        auto signing_key = base64_decode(account.signing_public_key);
        if (!signature || !signing_key || !ed25519_verifies(*signing_key, *signature, payload.dump()))
            return passwords_error(400, "bad signature");
        // The agent is made by the first call, and later calls return the same id and key pair.
        // m_ensures counts each accepted call, so a test can see repeated ones.
        if (account.agent_identity_id.empty()) make_agent(account);
        ++m_ensures;
        // Random bytes, new for each call and not stored; no route here checks a signature by the
        // agent.
        std::array<std::uint8_t, 32> agent_signing{};
        randombytes_buf(agent_signing.data(), agent_signing.size());
        std::span<std::uint8_t const> const agent_key = account.agent_key_answer
                                                            ? std::span<std::uint8_t const>(*account.agent_key_answer)
                                                            : std::span<std::uint8_t const>(account.agent_public);
        return wrap(200, {{"identity_id", account.agent_identity_id},
                          {"kem_public_key", base64_encode(agent_key)},
                          {"signing_public_key", base64_encode(std::span<std::uint8_t const>(agent_signing))}});
    }
    if (request.method == "GET" && path == "/sync") {
        nlohmann::json vaults = nlohmann::json::array();
        nlohmann::json memberships = nlohmann::json::array();
        for (auto const& vault : m_vaults) {
            if (!visible(vault)) continue;
            vaults.push_back(vault_json(vault));
            // Lists all members of a visible vault, not only the caller, so a client can see
            // whether its agent has been added.
            for (auto const& [identity, level] : vault.levels)
                memberships.push_back(
                    {{"vault_id", vault.vault_id}, {"identity_id", identity}, {"access_level", level}});
        }
        // With neither of the settings below, memberships is left out altogether, which is a
        // different answer from an empty list.
        nlohmann::json data{{"vaults", vaults}};
        if (m_memberships == Memberships::Present) data["memberships"] = memberships;
        if (m_memberships == Memberships::Empty) data["memberships"] = nlohmann::json::array();
        return wrap(200, data);
    }
    if (request.method == "POST" && path == "/vaults") {
        static constexpr std::array<char const*, 7> kKnown{
            "vault_id",     "name_ciphertext",           "description_ciphertext", "owner_kind",
            "access_level", "initial_wrapped_vault_key", "granted_signature"};
        if (!body.is_object() || body.value("owner_kind", "") != "user" || body.value("access_level", "") != "admin")
            return passwords_error(400, "bad vault");
        // Any member outside the list is refused, whatever its value.
        for (auto const& item : body.items()) {
            if (std::find_if(kKnown.begin(), kKnown.end(), [&](char const* k) { return item.key() == k; }) ==
                kKnown.end())
                return passwords_error(400, "bad vault");
        }
        auto wrapped = strict_b64(body, "initial_wrapped_vault_key");
        auto signature = strict_b64(body, "granted_signature");
        auto signing_key = base64_decode(account.signing_public_key);
        std::string const vault_id = text_field(body, "vault_id");
        // The creator grants the vault to itself at level 3, admin. The signature covers the
        // decoded key bytes and not their Base64 text.
        auto signed_bytes = wrapped ? grant_bytes(vault_id, account.identity_id, 3, *wrapped) : std::nullopt;
        if (!signature || !signing_key || !signed_bytes || !ed25519_verifies(*signing_key, *signature, *signed_bytes))
            return passwords_error(400, "bad signature");
        Vault vault;
        vault.vault_id = vault_id;
        vault.owner_user_id = account.user_id;
        vault.name_ciphertext = text_field(body, "name_ciphertext");
        vault.wrapped[account.identity_id] = text_field(body, "initial_wrapped_vault_key");
        vault.levels[account.identity_id] = "admin";
        m_vaults.push_back(vault);
        return wrap(200, vault_json(vault));
    }
    if (request.method == "POST" && path.starts_with("/vaults/") && path.ends_with("/memberships")) {
        // 8 is the length of "/vaults/", so "/vaults/v1/memberships" leaves v1.
        std::string const vault_id = path.substr(8, path.size() - 8 - std::string_view("/memberships").size());
        // A vault that the caller cannot see gets the same 404 as one that does not exist.
        auto found = std::find_if(m_vaults.begin(), m_vaults.end(),
                                  [&](Vault const& vault) { return vault.vault_id == vault_id && visible(vault); });
        if (found == m_vaults.end()) return passwords_error(404, "no such vault");
        std::string const grantee = text_field(body, "identity_id");
        std::string const level = text_field(body, "access_level");
        auto wrapped = strict_b64(body, "wrapped_vault_key");
        auto signature = strict_b64(body, "granted_signature");
        auto signing_key = base64_decode(account.signing_public_key);
        // Grantee and level are part of the signed bytes, so a signature for read access does not
        // serve for admin.
        auto signed_bytes = wrapped ? grant_bytes(vault_id, grantee, level_code(level), *wrapped) : std::nullopt;
        if (!body.is_object() || body.size() != 4 || !signature || !signing_key || !signed_bytes ||
            !ed25519_verifies(*signing_key, *signature, *signed_bytes))
            return passwords_error(400, "bad signature");
        // The hosted agent's membership holding a key sealed to a key pair it no longer has (its key
        // was replaced): a new grant replaces it, as the service does for its own agent.
        bool const stale_agent_key =
            grantee == account.agent_identity_id && found->wrapped.contains(grantee) &&
            !opens_with(found->wrapped.at(grantee), account.agent_public, account.agent_private);
        if (found->levels.contains(grantee) && !stale_agent_key) {
            // The same conflict in two forms: as the HTTP status, or as HTTP 200 with the 409
            // inside data.
            if (m_conflict == Conflict::Http) return passwords_error(409, "already a member");
            return Reply::json(
                200, nlohmann::json{{"data", {{"status", 409}, {"body", {{"error", "already a member"}}}}}}.dump());
        }
        found->levels[grantee] = level;
        found->wrapped[grantee] = text_field(body, "wrapped_vault_key");
        // Counts accepted grants alone; refused and conflicting ones returned before this line.
        ++m_grants;
        return wrap(200, {{"vault_id", vault_id}, {"identity_id", grantee}, {"access_level", level}});
    }
    if (path.starts_with("/vaults/") && path.find("/items") != std::string::npos)
        return item_route(request, account, path, body);
    return passwords_error(404, "no such endpoint");
}

}  // namespace tavro::support

namespace tavro::support {

// Runs with m_mutex held, called by route(). Seeing the vault is enough to read, while creating
// and changing need the level write or admin. An empty item_id means the collection.
Reply PasswordsStandIn::item_route(RecordedRequest const& request, Account& account, std::string const& path,
                                   nlohmann::json const& body) {
    // "/vaults/{vault}/items" or "/vaults/{vault}/items/{item}"
    auto const marker = path.find("/items");
    // For "/vaults/v1/items/i7" the marker is 10, so this gives v1; the rest is "/i7" and the item
    // id i7.
    std::string const vault_id = path.substr(8, marker - 8);
    std::string const rest = path.substr(marker + 6);
    // Refuses paths that merely begin alike, such as "/items2".
    if (!rest.empty() && rest.front() != '/') return passwords_error(404, "no such endpoint");
    std::string const item_id = rest.empty() ? std::string() : rest.substr(1);
    auto found = std::find_if(m_vaults.begin(), m_vaults.end(), [&](Vault const& vault) {
        return vault.vault_id == vault_id &&
               (vault.levels.contains(account.identity_id) || vault.wrapped.contains(account.identity_id));
    });
    if (found == m_vaults.end()) return passwords_error(404, "no such vault");
    Vault& vault = *found;
    // A member that has a key but no level may only read.
    auto const level = vault.levels.contains(account.identity_id) ? vault.levels.at(account.identity_id) : "read";
    bool const may_write = level == "write" || level == "admin";
    auto stored = std::find_if(vault.entries.begin(), vault.entries.end(),
                               [&](nlohmann::json const& entry) { return entry.value("item_id", "") == item_id; });
    // The part of an item that a listing shows. Content and key wrap are left out and added by the
    // answers for single items. A member that is null is left out as well.
    auto summary = [](nlohmann::json const& entry) {
        nlohmann::json out;
        for (char const* member :
             {"item_id", "vault_id", "title_ciphertext", "tags_ciphertext", "metadata_ciphertext", "updated_at"}) {
            if (entry.contains(member) && !entry[member].is_null()) out[member] = entry[member];
        }
        return out;
    };
    static constexpr std::array<char const*, 8> kWritten{
        "title_ciphertext", "content_ciphertext",  "tags_ciphertext", "title_blind_index",
        "content_key_wrap", "metadata_ciphertext", "sensitive",       "wrapping_key_version"};
    // members is the exact number expected: 8 for a change and 9 for a new item, which also brings
    // its item_id. Together with the check for each name, that leaves no room for an unknown
    // member.
    auto well_formed = [&](std::size_t members) {
        if (!body.is_object() || body.size() != members) return false;
        for (char const* member : kWritten) {
            if (!body.contains(member)) return false;
        }
        return body["sensitive"].is_boolean() && body["wrapping_key_version"].is_number_integer() &&
               (body["tags_ciphertext"].is_null() || body["tags_ciphertext"].is_string());
    };

    if (request.method == "GET" && item_id.empty()) {
        // The query has to be exactly this one; a request without it is refused as well.
        if (request.target != request.path + "?state=active") return passwords_error(400, "bad query");
        nlohmann::json items = nlohmann::json::array();
        for (std::size_t i = 0; i < vault.items; ++i) {
            items.push_back({{"item_id", new_uuid_v4_string()},
                             {"vault_id", vault_id},
                             {"title_ciphertext", "AQE="},
                             {"metadata_ciphertext", "AQE="},
                             {"updated_at", "2026-01-01T00:00:00Z"}});
        }
        for (auto const& entry : vault.entries)
            items.push_back(summary(entry));
        return wrap(200, items);
    }
    if (request.method == "GET") {
        // A swapped item is looked up again under the other id, but only within the same vault; if
        // it is not there, the answer is 404.
        if (auto swap = m_item_swaps.find(item_id); swap != m_item_swaps.end()) {
            stored = std::find_if(vault.entries.begin(), vault.entries.end(), [&](nlohmann::json const& entry) {
                return entry.value("item_id", "") == swap->second;
            });
        }
        if (stored == vault.entries.end()) return passwords_error(404, "item not found");
        nlohmann::json out = summary(*stored);
        out["content_ciphertext"] = (*stored)["content_ciphertext"];
        out["content_key_wrap"] = (*stored)["content_key_wrap"];
        return wrap(200, out);
    }
    if (request.method == "POST" && item_id.empty()) {
        if (!may_write) return passwords_error(403, "read-only vault");
        if (!well_formed(kWritten.size() + 1) || !is_hyphenated_uuid(text_field(body, "item_id")))
            return passwords_error(400, "bad item");
        auto const id = text_field(body, "item_id");
        if (std::any_of(vault.entries.begin(), vault.entries.end(),
                        [&](nlohmann::json const& entry) { return entry.value("item_id", "") == id; }))
            return passwords_error(409, "item exists");
        // The record is the request's own body with vault and time added, so the values go back to
        // the client as it sent them.
        nlohmann::json entry = body;
        entry["vault_id"] = vault_id;
        entry["updated_at"] = fmt::format("2026-03-01T00:00:{:02}Z", ++m_item_clock % 60);
        vault.entries.push_back(entry);
        nlohmann::json out = summary(entry);
        out["content_ciphertext"] = entry["content_ciphertext"];
        out["content_key_wrap"] = entry["content_key_wrap"];
        return wrap(200, out);
    }
    if (request.method == "PATCH" && !item_id.empty()) {
        // The right to write is checked before the item, so a reader gets 403 even for an item
        // that does not exist.
        if (!may_write) return passwords_error(403, "read-only vault");
        if (stored == vault.entries.end()) return passwords_error(404, "item not found");
        if (!well_formed(kWritten.size())) return passwords_error(400, "bad item");
        // well_formed() has admitted the eight written members and no others, so a change cannot
        // touch item_id or vault_id.
        for (auto const& member : body.items())
            (*stored)[member.key()] = member.value();
        (*stored)["updated_at"] = fmt::format("2026-03-01T00:00:{:02}Z", ++m_item_clock % 60);
        nlohmann::json out = summary(*stored);
        out["content_ciphertext"] = (*stored)["content_ciphertext"];
        out["content_key_wrap"] = (*stored)["content_key_wrap"];
        return wrap(200, out);
    }
    return passwords_error(404, "no such endpoint");
}

// Needs no vault account, since route() branches off here before that check. Serves the list for
// one deployment, a single request by id, and its cancellation.
Reply PasswordsStandIn::delegation_route(RecordedRequest const& request, std::string const& path) {
    auto not_found = [] { return passwords_error(404, "delegation request not found"); };
    if (request.method == "GET" && path == "/delegations") {
        std::string const query = request.target.substr(request.path.size());
        std::string const prefix = "?deployment_id=";
        std::string const suffix = "&limit=100";
        // The comparison of lengths keeps the subtraction below from wrapping round.
        if (!query.starts_with(prefix) || !query.ends_with(suffix) || query.size() < prefix.size() + suffix.size())
            return passwords_error(400, "bad query");
        std::string const deployment = query.substr(prefix.size(), query.size() - prefix.size() - suffix.size());
        if (!is_hyphenated_uuid(deployment)) return passwords_error(400, "bad query");
        nlohmann::json list = nlohmann::json::array();
        for (auto const& record : m_delegations) {
            if (record.value("deployment_id", "") == deployment) list.push_back(record);
        }
        return wrap(200, list);
    }
    std::string rest = path.substr(std::string_view("/delegations/").size());
    bool const cancel = rest.ends_with("/cancel");
    // Leaves the bare id: "r1/cancel" becomes r1.
    if (cancel) rest.resize(rest.size() - std::string_view("/cancel").size());
    auto found = std::find_if(m_delegations.begin(), m_delegations.end(),
                              [&](nlohmann::json const& record) { return record.value("request_id", "") == rest; });
    if (request.method == "GET" && !cancel) {
        if (found == m_delegations.end()) return not_found();
        return wrap(200, *found);
    }
    if (request.method == "POST" && cancel) {
        // A Content-Type header alone is refused too, even when the body is empty.
        if (!request.body.empty() || request.header("Content-Type"))
            return passwords_error(400, "cancel takes no body");
        if (found == m_delegations.end()) return not_found();
        (*found)["status"] = "cancelled";
        // Returns the changed record. Cancelling it once more gives the same answer again.
        return wrap(200, *found);
    }
    return passwords_error(404, "no such endpoint");
}

}  // namespace tavro::support

// ---- Cloud memory erase and notes deletes ----
namespace tavro::support {

// Called at the end of start(). The handlers take m_mutex and check the token themselves, so
// nothing is wrapped around them here.
void VendorStandIn::add_erasure_routes() {
    model("DELETE", std::string(kMemoryErasePath),
          [this](RecordedRequest const& request) { return memory_erase(request); });
    model(
        "DELETE", std::string(kNotesPath) + "/",
        [this](RecordedRequest const& request) { return note_delete(request); }, true);
    model("POST", std::string(kWhisperPath), [this](RecordedRequest const& request) { return whisper(request); });
    model("GET", std::string(kCalendarPath), [this](RecordedRequest const& request) { return calendar(request); });
}

// Items that are not an array become an empty list, so the answer keeps its shape.
void VendorStandIn::set_calendar(int status, nlohmann::json items) {
    std::lock_guard lock(m_mutex);
    m_calendar_status = status;
    m_calendar_items = items.is_array() ? std::move(items) : nlohmann::json::array();
}

Reply VendorStandIn::calendar(RecordedRequest const& request) {
    std::lock_guard lock(m_mutex);
    if (!bearer_ok(request)) return unauthorized();
    // Without a ? find() gives npos, and npos + 1 is 0, so the whole target is searched and the
    // missing parameters are reported in the same way.
    auto const query = request.target.substr(std::min(request.target.size(), request.target.find('?') + 1));
    // The entries that end in = may have any value, while the others have to appear exactly so.
    // Their order does not matter.
    for (std::string_view const needed :
         {"timeMin=", "timeMax=", "singleEvents=true", "orderBy=startTime", "maxResults=20"}) {
        if (query.find(needed) == std::string::npos) {
            return Reply::json(400, nlohmann::json{{"error", fmt::format("the query lacks {}", needed)}}.dump());
        }
    }
    // This failure shows as the HTTP status, in contrast to the 200 nested inside data below. The
    // query is checked first, so a wrong one gets 400 even then.
    if (m_calendar_status != 200) {
        return Reply::json(m_calendar_status, nlohmann::json{{"error", "calendar not connected"}}.dump());
    }
    nlohmann::json const body{{"kind", "calendar#events"}, {"items", m_calendar_items}};
    return Reply::json(200, nlohmann::json{{"data", {{"status", 200}, {"body", body}}}}.dump());
}

// Each mode has a queue of its own, so a test need not know which kind of request arrives first.
void VendorStandIn::queue_whisper_reply(WhisperMode mode, Reply reply) {
    std::lock_guard lock(m_mutex);
    m_whisper_replies[mode].push_back(std::move(reply));
}

std::size_t VendorStandIn::drop_whisper_replies() {
    std::lock_guard lock(m_mutex);
    std::size_t dropped = 0;
    for (auto& [mode, queued] : m_whisper_replies) {
        dropped += queued.size();
        queued.clear();
    }
    return dropped;
}

std::vector<VendorStandIn::WhisperRequest> VendorStandIn::whisper_requests() const {
    std::lock_guard lock(m_mutex);
    return m_whisper_requests;
}

// Counts every request, refused ones included, whereas whisper_requests() holds only those that
// passed all checks.
std::size_t VendorStandIn::whisper_attempts() const {
    std::lock_guard lock(m_mutex);
    return m_whisper_attempts;
}

// Checks the request down to the header of the sound file before it answers. Each refusal names
// its reason in the message, so a failing test can show what was wrong.
Reply VendorStandIn::whisper(RecordedRequest const& request) {
    std::lock_guard lock(m_mutex);
    ++m_whisper_attempts;
    if (!bearer_ok(request)) return unauthorized();
    auto const refuse = [](std::string fault) {
        return Reply::json(400, nlohmann::json{{"error", {{"message", fault}}}}.dump());
    };
    auto const body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return refuse("the body is not a JSON object");
    // dump() writes compact JSON with sorted keys, so comparing it with the raw body checks the
    // client's formatting as well as its content.
    if (body.dump() != request.body) return refuse("the envelope is not compact JSON with sorted keys");
    auto const parts = body.find("parts");
    if (parts == body.end() || !parts->is_array() || parts->empty()) return refuse("no parts");
    // Compares the whole part, so an additional member makes it differ.
    auto const named = [&](std::size_t index, std::string_view name, std::string_view value) {
        auto const& part = parts->at(index);
        return part == nlohmann::json{{"name", name}, {"value", value}};
    };
    WhisperMode mode = WhisperMode::Text;
    // The mode follows from the number, order and values of the parts. The file comes last in both
    // modes.
    if (parts->size() == 2 && named(0, "model", "gpt-transcribe")) {
        mode = WhisperMode::Text;
    } else if (parts->size() == 4 && named(0, "model", "gpt-4o-transcribe-diarize") &&
               named(1, "response_format", "diarized_json") && named(2, "chunking_strategy", "auto")) {
        mode = WhisperMode::Diarized;
    } else {
        return refuse("the parts are not those of either mode");
    }
    auto const& file = parts->back();
    if (!file.is_object() || file.size() != 4 || file.value("name", "") != "file" ||
        file.value("filename", "") != "audio.wav" || file.value("content_type", "") != "audio/wav" ||
        !file.contains("data") || !file.at("data").is_string())
        return refuse("the file part is malformed");
    auto wav = base64_decode_to_string(file.at("data").get_ref<std::string const&>());
    if (!wav) return refuse("the file is not strict Base64");
    // Reads little-endian by starting at the highest byte: 80 3E 00 00 gives 0x3E80, which is
    // 16000.
    auto const u32 = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i)
            value = (value << 8) | static_cast<unsigned char>((*wav)[at + static_cast<std::size_t>(i)]);
        return value;
    };
    // Reads four bytes and keeps the lower two. The highest use is at 34 and reaches byte 37, well
    // inside the 44 that are checked for first.
    auto const u16 = [&](std::size_t at) { return u32(at) & 0xFFFF; };
    // The length is tested first because || stops there, and the reads behind it need 44 bytes.
    // The fields have to agree with each other: 16,000 samples of 2 bytes make 32,000 bytes a
    // second, and the two length fields have to be the real size less 8 and less 44.
    if (wav->size() < 44 || wav->compare(0, 4, "RIFF") != 0 || wav->compare(8, 8, "WAVEfmt ") != 0 ||
        wav->compare(36, 4, "data") != 0 || u32(4) != wav->size() - 8 || u32(16) != 16 || u16(20) != 1 ||
        u16(22) != 1 || u32(24) != 16'000 || u32(28) != 32'000 || u16(32) != 2 || u16(34) != 16 ||
        u32(40) != wav->size() - 44)
        return refuse("the file is not a 16 kHz mono 16-bit WAV");
    m_whisper_requests.push_back(WhisperRequest{mode, *wav});
    auto& queued = m_whisper_replies[mode];
    if (!queued.empty()) {
        Reply reply = std::move(queued.front());
        queued.pop_front();
        return reply;
    }
    // Two bytes make a sample, so a file of 3,244 bytes is answered with "heard 1600 samples".
    return Reply::json(200,
                       nlohmann::json{{"text", "heard " + std::to_string((wav->size() - 44) / 2) + " samples"}}.dump());
}

// Sources are kept by their address, so adding one again replaces it. The owner is a bearer token,
// and a request with another token does not erase the source.
void VendorStandIn::add_memory_source(std::string owner_token, std::string source_uri, std::int64_t memories) {
    std::lock_guard lock(m_mutex);
    m_memory_sources[std::move(source_uri)] = MemorySource{std::move(owner_token), memories};
}

void VendorStandIn::set_memory_wrapper(MemoryWrapper wrapper) {
    std::lock_guard lock(m_mutex);
    m_memory_wrapper = wrapper;
}

// While set, this takes precedence over the wrapper: the answer is HTTP 200 with the given status
// inside data. The erase itself takes place all the same.
void VendorStandIn::set_memory_upstream_status(std::optional<int> status) {
    std::lock_guard lock(m_mutex);
    m_memory_upstream = status;
}

std::vector<VendorStandIn::MemoryErase> VendorStandIn::memory_erases() const {
    std::lock_guard lock(m_mutex);
    return m_memory_erases;
}

// An address that is unknown or belongs to another token is not an error: the counts are 0 and the
// attempt is recorded as not erased. A second erase of one source therefore succeeds with zeros.
Reply VendorStandIn::memory_erase(RecordedRequest const& request) {
    std::lock_guard lock(m_mutex);
    if (!bearer_ok(request)) return unauthorized();
    auto const body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("source_uri") || !body["source_uri"].is_string())
        return Reply::json(400, R"({"error":"source_uri required"})");
    auto const uri = body["source_uri"].get<std::string>();
    auto const token = request.bearer().value_or("");
    std::int64_t sources = 0;
    std::int64_t memories = 0;
    auto const found = m_memory_sources.find(uri);
    bool const erased = found != m_memory_sources.end() && found->second.owner_token == token;
    if (erased) {
        sources = 1;
        memories = found->second.memories;
        m_memory_sources.erase(found);
    }
    m_memory_erases.push_back({uri, token, erased});
    nlohmann::json const counts{{"sources_deleted", sources}, {"memories_deleted", memories}};
    if (m_memory_upstream)
        return Reply::json(200, nlohmann::json{{"data", {{"status", *m_memory_upstream}, {"body", counts}}}}.dump());
    // The counts are the same in every shape. In the string shapes they travel as JSON text that
    // has to be parsed a second time, and the array gives [1,5] for one source with five memories.
    switch (m_memory_wrapper) {
        case MemoryWrapper::Bare:
            return Reply::json(200, counts.dump());
        case MemoryWrapper::Envelope:
            return Reply::json(200, nlohmann::json{{"data", counts}}.dump());
        case MemoryWrapper::Publisher:
            return Reply::json(200, nlohmann::json{{"data", {{"status", 200}, {"body", counts}}}}.dump());
        case MemoryWrapper::PublisherString:
            return Reply::json(200, nlohmann::json{{"status", 200}, {"body", counts.dump()}}.dump());
        case MemoryWrapper::DoubleEnvelope:
            return Reply::json(
                200,
                nlohmann::json{{"data", {{"status", 200}, {"body", nlohmann::json{{"data", counts}}.dump()}}}}.dump());
        case MemoryWrapper::Array:
            return Reply::json(200, nlohmann::json::array({sources, memories}).dump());
    }
    return Reply::json(200, counts.dump());
}

void VendorStandIn::add_published_note(std::string note_id) {
    std::lock_guard lock(m_mutex);
    m_published_notes.insert(std::move(note_id));
}

// Each authorised DELETE uses up one status. One in the 200s lets the ordinary delete go ahead, so
// 500 followed by 200 means a failure and then a real deletion.
void VendorStandIn::queue_note_delete_statuses(std::vector<int> statuses) {
    std::lock_guard lock(m_mutex);
    m_note_statuses.insert(m_note_statuses.end(), statuses.begin(), statuses.end());
}

std::vector<std::string> VendorStandIn::deleted_notes() const {
    std::lock_guard lock(m_mutex);
    return m_deleted_notes;
}

Reply VendorStandIn::note_delete(RecordedRequest const& request) {
    std::lock_guard lock(m_mutex);
    if (!bearer_ok(request)) return unauthorized();
    auto const id = request.path.substr(kNotesPath.size() + 1);
    // Noted before the outcome is known, so deleted_notes() lists failed attempts and repeats as
    // well.
    m_deleted_notes.push_back(id);
    if (!m_note_statuses.empty()) {
        int const status = m_note_statuses.front();
        m_note_statuses.pop_front();
        if (status < 200 || status > 299) return Reply::json(status, R"({"error":"scripted"})");
    }
    // erase() tells how many ids it removed; 0 means that the note was never published or is gone
    // already.
    if (m_published_notes.erase(id) == 0) return Reply::json(404, R"({"error":"note not found"})");
    return Reply::text(204, "");
}

}  // namespace tavro::support

// ---- Hosted databases ----
namespace tavro::support {

namespace {

// For path segments, so a + stays as it is. The two characters behind a % have to be hex digits.
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

// project and branch are inserted as they are, so names that need escaping have to be given in
// their encoded form.
std::string VendorStandIn::connection_string_path(std::string_view project, std::string_view branch) {
    return fmt::format("{}/{}/branches/{}/connection-string", kHostedDbPrefix, project, branch);
}

void VendorStandIn::add_hosted_database_routes() {
    auto route = [this](RecordedRequest const& request) {
        // Branches off before the owner is worked out, because connection_string_route() checks
        // the token itself under its own lock.
        if (request.method == "GET" && request.path.ends_with("/connection-string"))
            return connection_string_route(request);
        std::string owner;
        {
            std::lock_guard lock(m_mutex);
            if (!bearer_ok(request)) return unauthorized();
            // The account's own projects only, as the vendor keeps them: an account signed in later
            // (a second profile) must not sync into the first one's history database.
            if (m_signed_in) owner = m_accounts[*m_signed_in].email;
        }
        return m_hosted_dbs.answer(request, owner);
    };
    // Two routes are needed, as the one with the slash does not match the bare path of the
    // collection.
    model("*", std::string(kHostedDbPrefix), route);
    model("*", std::string(kHostedDbPrefix) + "/", route, true);
}

// Stored under "project/branch" in plain, decoded form, which is how connection_string_route()
// builds its key.
void VendorStandIn::set_connection_string(std::string project, std::string branch, std::string connection_string) {
    std::lock_guard lock(m_mutex);
    m_connection_strings[project + "/" + branch] = std::move(connection_string);
}

// Queued replies come before the stored connection string, one per request, and need no such
// string to exist.
void VendorStandIn::queue_connection_reply(std::string project, std::string branch, Reply reply) {
    std::lock_guard lock(m_mutex);
    m_connection_replies[project + "/" + branch].push_back(std::move(reply));
}

// Takes the path apart segment by segment: a project p1 and a branch main give the key "p1/main".
// A queued reply for that key is used first, then the stored string, and without either the answer
// is 404.
Reply VendorStandIn::connection_string_route(RecordedRequest const& request) {
    std::lock_guard lock(m_mutex);
    if (!bearer_ok(request)) return unauthorized();
    // {prefix}/{project}/branches/{branch}/connection-string, the raw segments free of "/".
    std::string_view rest = request.path;
    rest.remove_prefix(kHostedDbPrefix.size() + 1);
    auto const slash = rest.find('/');
    if (slash == std::string_view::npos) return Reply::json(404, R"({"error":"not found"})");
    auto const project = percent_decoded(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    if (!rest.starts_with("branches/")) return Reply::json(404, R"({"error":"not found"})");
    // 9 is the length of "branches/".
    rest.remove_prefix(9);
    auto const end = rest.find('/');
    if (end == std::string_view::npos || rest.substr(end) != "/connection-string")
        return Reply::json(404, R"({"error":"not found"})");
    // Decoded only after the path has been split, so an encoded slash in a name does not count as
    // a separator.
    auto const key = project + "/" + percent_decoded(rest.substr(0, end));
    if (auto queued = m_connection_replies.find(key); queued != m_connection_replies.end() && !queued->second.empty()) {
        auto reply = std::move(queued->second.front());
        queued->second.pop_front();
        return reply;
    }
    auto const found = m_connection_strings.find(key);
    if (found == m_connection_strings.end()) return Reply::json(404, R"({"error":"no such branch"})");
    nlohmann::json body{{"data", {{"connection_string", found->second}}}};
    return Reply::json(200, body.dump());
}

}  // namespace tavro::support
