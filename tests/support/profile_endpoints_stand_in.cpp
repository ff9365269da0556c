/*
 * Answers account requests from an in-memory account and picture, and runs a small coroutine HTTP
 * server that any handler can sit behind. A request passes through the wrapper built in route(),
 * which plays a queued reply if there is one and otherwise asks the model function of that route.
 * Updates and uploads change the same state that later reads answer from, all of it under one
 * mutex. The second server keeps its own record of requests and does its network work on a single
 * thread. The harness at the end joins the vendor server, these routes and a real client, in that
 * order.
 */
#include "support/profile_endpoints_stand_in.hpp"

#include <thread>
#include <utility>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "core/secret.hpp"
#include "credentials/credential_descriptors.hpp"
#include "credentials/credential_store.hpp"

namespace tavro::support {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

Reply unauthorized() { return Reply::json(401, R"({"error":"unauthorized"})"); }

// The value of `name="..."` inside a header line, undoing the browsers' %22 / %0D / %0A.
std::optional<std::string> quoted_value(std::string_view line, std::string_view name) {
    std::string const key = fmt::format("{}=\"", name);
    std::size_t at = 0;
    // A hit counts only at the start of a word. In `form-data; filename="a.png"; name="file"` the
    // first `name="` lies inside `filename="`, after an `e`, so the search moves on and finds the
    // second one.
    while ((at = line.find(key, at)) != std::string_view::npos) {
        bool const starts_word = at == 0 || line[at - 1] == ' ' || line[at - 1] == ';';
        if (starts_word) break;
        at += key.size();
    }
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t const begin = at + key.size();
    std::size_t const end = line.find('"', begin);
    if (end == std::string_view::npos) return std::nullopt;
    std::string value(line.substr(begin, end - begin));
    // Each replacement puts in a character that occurs in none of the three codes, so no new match
    // can arise and the inner loop ends. `a%22b` becomes `a"b`; lower-case `%0d` is left as it is.
    for (auto [encoded, plain] : {std::pair{"%22", "\""}, std::pair{"%0D", "\r"}, std::pair{"%0A", "\n"}}) {
        for (std::size_t found; (found = value.find(encoded)) != std::string::npos;)
            value.replace(found, 3, plain);
    }
    return value;
}

}  // namespace

// The handlers capture `this`, so the object has to exist for as long as requests can reach them.
ProfileEndpointsStandIn::ProfileEndpointsStandIn(VendorStandIn& vendor) : m_vendor(vendor) {
    route("GET", "/auth/me", [this](RecordedRequest const& request) { return account_reply(request); });
    route("GET", "/users/me/organizations",
          [this](RecordedRequest const& request) { return workspaces_reply(request); });
    route("PATCH", "/users/me", [this](RecordedRequest const& request) { return update_reply(request); });
    route("POST", "/users/me/avatar", [this](RecordedRequest const& request) { return upload_reply(request); });
    route("GET", "/users/me/avatar", [this](RecordedRequest const& request) { return picture_reply(request); });
}

// Stores the wrapped handler under "METHOD path" and gives the vendor's server a copy, so handle()
// and the server answer alike and draw on the same queue of scripted replies.
void ProfileEndpointsStandIn::route(std::string method, std::string path, Handler model) {
    std::string key = fmt::format("{} {}", method, path);
    m_routes[key] = [this, key, model = std::move(model)](RecordedRequest const& request) {
        {
            // The lock covers the queue only and is released before the model runs. The models
            // lock m_mutex themselves, and it is not recursive, so calling them from inside this
            // block would deadlock.
            std::lock_guard lock(m_mutex);
            auto& queued = m_scripts[key];
            if (!queued.empty()) {
                Reply next = std::move(queued.front());
                queued.erase(queued.begin());
                return next;
            }
        }
        return model(request);
    };
    m_vendor.server().on(std::move(method), std::move(path), m_routes[key]);
}

// Looks for an exact "METHOD path" match, so the path must come without its query string. The map
// is filled in the constructor and only read afterwards, which is why no lock is taken here.
Reply ProfileEndpointsStandIn::handle(RecordedRequest const& request) {
    auto const found = m_routes.find(fmt::format("{} {}", request.method, request.path));
    if (found == m_routes.end()) return Reply::json(404, R"({"error":"not found"})");
    return found->second(request);
}

void ProfileEndpointsStandIn::set_account(Account account) {
    std::lock_guard lock(m_mutex);
    m_account = std::move(account);
}

ProfileEndpointsStandIn::Account ProfileEndpointsStandIn::account() const {
    std::lock_guard lock(m_mutex);
    return m_account;
}

void ProfileEndpointsStandIn::set_verification_token(std::string token) {
    std::lock_guard lock(m_mutex);
    m_verification_token = std::move(token);
}

// Leaves the account's avatar_url alone: a test that wants both to agree sets the URL through
// set_account().
void ProfileEndpointsStandIn::set_picture(std::optional<std::string> bytes, std::optional<std::string> content_type) {
    std::lock_guard lock(m_mutex);
    m_picture = std::move(bytes);
    m_picture_type = std::move(content_type);
}

// The key must be spelled as route() builds it, for example "PATCH /users/me". A reply queued
// under a key without a route is kept but never played.
void ProfileEndpointsStandIn::script(std::string method, std::string path, Reply reply) {
    std::lock_guard lock(m_mutex);
    m_scripts[fmt::format("{} {}", method, path)].push_back(std::move(reply));
}

std::vector<RecordedRequest> ProfileEndpointsStandIn::requests(std::string_view method, std::string_view path) const {
    return m_vendor.requests(method, path);
}

// Reads the vendor's session on every call, so a changed access token counts from the next request
// on. While the session has no token every request is refused, even one with an empty bearer.
bool ProfileEndpointsStandIn::session_bearer(RecordedRequest const& request) const {
    auto const token = request.bearer();
    std::string const current = m_vendor.session().access_token;
    return token && !current.empty() && *token == current;
}

// The ordered type keeps the keys in the order written here, and a missing avatar appears as an
// explicit null instead of being left out.
std::string ProfileEndpointsStandIn::user_json() const {
    nlohmann::ordered_json user{{"id", m_account.id}, {"email", m_account.email}, {"name", m_account.name}};
    user["avatar_url"] = m_account.avatar_url ? nlohmann::ordered_json(*m_account.avatar_url) : nullptr;
    return user.dump();
}

Reply ProfileEndpointsStandIn::account_reply(RecordedRequest const& request) {
    std::lock_guard lock(m_mutex);
    // A request without a bearer token yields an empty optional, which is unequal to any string,
    // so it gets the 401 too.
    if (request.bearer() != m_verification_token) return unauthorized();
    return Reply::json(200, fmt::format(R"({{"data":{}}})", user_json()));
}

Reply ProfileEndpointsStandIn::workspaces_reply(RecordedRequest const& request) {
    std::lock_guard lock(m_mutex);
    if (request.bearer() != m_verification_token) return unauthorized();
    // The text goes in unparsed, so workspaces_json has to be valid JSON for the reply to be
    // valid.
    return Reply::json(200, fmt::format(R"({{"data":{}}})", m_account.workspaces_json));
}

Reply ProfileEndpointsStandIn::update_reply(RecordedRequest const& request) {
    if (!session_bearer(request)) return unauthorized();
    // With exceptions turned off a malformed body gives a discarded value, which is not an object,
    // so broken JSON and a plain array end in the same 400 with the account unchanged.
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return Reply::json(400, R"({"error":"body must be a JSON object"})");
    std::lock_guard lock(m_mutex);
    if (body.contains("name")) m_account.name = body["name"].get<std::string>();
    // Only an explicit null removes the avatar; any other avatar_url is ignored. The picture goes
    // with it, so the next GET /users/me/avatar answers 404.
    if (body.contains("avatar_url") && body["avatar_url"].is_null()) {
        m_account.avatar_url.reset();
        m_picture.reset();
    }
    return Reply::json(200, fmt::format(R"({{"data":{{"user":{}}}}})", user_json()));
}

Reply ProfileEndpointsStandIn::upload_reply(RecordedRequest const& request) {
    if (!session_bearer(request)) return unauthorized();
    auto part = single_part(request);
    if (!part || part->name != "file") return Reply::json(400, R"({"error":"expected one part named file"})");
    std::lock_guard lock(m_mutex);
    // The counter gives each accepted upload a new URL, even for the same bytes: user-1 gets a URL
    // ending in /users/user-1/avatar/1, then /2. Removing the avatar does not reset it.
    m_account.avatar_url = fmt::format("{}/users/{}/avatar/{}", m_vendor.origin(), m_account.id, ++m_uploads);
    m_picture = part->bytes;
    m_picture_type = part->content_type;
    return Reply::json(200, fmt::format(R"({{"data":{{"avatar_url":"{}"}}}})", *m_account.avatar_url));
}

Reply ProfileEndpointsStandIn::picture_reply(RecordedRequest const& request) {
    if (!session_bearer(request)) return unauthorized();
    std::lock_guard lock(m_mutex);
    if (!m_picture) return Reply::json(404, R"({"error":"no avatar"})");
    HeaderPairs headers;
    if (m_picture_type) headers.emplace_back("Content-Type", *m_picture_type);
    return Reply{Reply::Kind::Whole, 200, std::move(headers), *m_picture, nullptr};
}

// Accepts one strict layout: opening delimiter, part headers, blank line, bytes, closing delimiter
// and a final line break. Text before the first delimiter or after the last is refused. The part's
// name is not judged here; upload_reply() does that.
std::optional<ProfileEndpointsStandIn::UploadPart> ProfileEndpointsStandIn::single_part(
    RecordedRequest const& request) {
    auto const content_type = request.header("Content-Type");
    std::string const marker = "multipart/form-data; boundary=";
    if (!content_type || !content_type->starts_with(marker)) return std::nullopt;
    // Everything after the marker is taken as the boundary, so quotes or a further parameter would
    // become part of it.
    std::string const boundary = "--" + content_type->substr(marker.size());
    std::string_view body = request.body;
    if (!body.starts_with(boundary + "\r\n")) return std::nullopt;
    body.remove_prefix(boundary.size() + 2);
    std::size_t const head_end = body.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return std::nullopt;
    std::string_view const head = body.substr(0, head_end);
    std::string const closing = "\r\n" + boundary + "--\r\n";
    if (!body.ends_with(closing)) return std::nullopt;
    // The 4 is the blank line's "\r\n\r\n". With boundary X the closing text is 9 bytes, so a
    // 40-byte body whose headers end at 10 leaves 17 bytes, starting at 14.
    std::string_view const bytes = body.substr(head_end + 4, body.size() - head_end - 4 - closing.size());
    // One part only: a second delimiter inside would mean more parts.
    if (bytes.find("\r\n" + boundary) != std::string_view::npos) return std::nullopt;

    UploadPart part;
    std::size_t at = 0;
    while (at <= head.size()) {
        // The last header line has no line break after it, so a failed search is cut to the end of
        // the head; `at` then passes head.size() and the loop stops.
        std::size_t const end = std::min(head.find("\r\n", at), head.size());
        std::string_view const line = head.substr(at, end - at);
        if (line.starts_with("Content-Disposition: form-data;")) {
            part.name = quoted_value(line, "name").value_or("");
            part.filename = quoted_value(line, "filename").value_or("");
        } else if (line.starts_with("Content-Type: ")) {
            // 14 is the length of "Content-Type: ". Header names are matched in exactly this
            // spelling, and a part without the header keeps an empty type.
            part.content_type = std::string(line.substr(14));
        }
        at = end + 2;
    }
    part.bytes = std::string(bytes);
    return part;
}

// The coroutines and the handler run on `thread` alone. The mutex guards `recorded`, which other
// threads read through requests().
struct LargeBodyServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    Handler handler;
    mutable std::mutex mutex;
    std::vector<RecordedRequest> recorded;
    std::thread thread;

    asio::awaitable<void> session(tcp::socket socket) {
        // Outlives the single request, because a read may already have taken in the start of the
        // next one on the same connection.
        beast::flat_buffer buffer;
        for (;;) {
            beast::http::request_parser<beast::http::string_body> parser;
            // Lifts Beast's default limit, which would turn a large upload into a read error
            // before it could be recorded.
            parser.body_limit(boost::none);
            auto [read_error, read] =
                co_await beast::http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (read_error) co_return;
            auto request = parser.release();
            RecordedRequest recorded_request;
            recorded_request.method = std::string(request.method_string());
            recorded_request.target = std::string(request.target());
            recorded_request.path = recorded_request.target.substr(0, recorded_request.target.find('?'));
            for (auto const& field : request) {
                recorded_request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
            recorded_request.body = request.body();
            {
                // Recorded before the handler runs, so a client that has its reply will find the
                // request in requests(). The lock is gone by then, so a handler may call
                // requests() itself.
                std::lock_guard lock(mutex);
                recorded.push_back(recorded_request);
            }
            Reply reply = handler(recorded_request);
            beast::http::response<beast::http::string_body> response;
            response.version(request.version());
            response.result(static_cast<unsigned>(reply.status));
            for (auto const& [name, value] : reply.headers)
                response.insert(name, value);
            response.body() = reply.body;
            response.keep_alive(request.keep_alive());
            // Must follow the body assignment, as it derives the Content-Length from it.
            response.prepare_payload();
            auto [write_error, written] =
                co_await beast::http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
            if (write_error || !request.keep_alive()) co_return;
        }
    }

    // Each connection gets its own coroutine, so a slow client does not hold up accepting. An
    // accept error ends the loop for good, while open sessions go on.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (error) co_return;
            asio::co_spawn(io, session(std::move(socket)), asio::detached);
        }
    }
};

LargeBodyServer::LargeBodyServer() : m_impl(std::make_unique<Impl>()) {}

std::unique_ptr<LargeBodyServer> LargeBodyServer::start(Handler handler) {
    std::unique_ptr<LargeBodyServer> server(new LargeBodyServer());
    Impl& impl = *server->m_impl;
    impl.handler = std::move(handler);
    // Port 0 lets the system pick a free port; origin() reads the chosen one back from the
    // acceptor.
    tcp::endpoint const endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl.acceptor.open(endpoint.protocol());
    impl.acceptor.bind(endpoint);
    impl.acceptor.listen();
    // Spawned before the thread starts, because run() returns at once when the context has no
    // work.
    asio::co_spawn(impl.io, impl.accept_loop(), asio::detached);
    impl.thread = std::thread([&impl] { impl.io.run(); });
    return server;
}

// The accept loop does not end by itself, so stop() has to come before join(). The join must
// finish before m_impl is freed, since the thread works on it.
LargeBodyServer::~LargeBodyServer() {
    m_impl->io.stop();
    m_impl->thread.join();
}

std::string LargeBodyServer::origin() const {
    return fmt::format("http://127.0.0.1:{}", m_impl->acceptor.local_endpoint().port());
}

std::vector<RecordedRequest> LargeBodyServer::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->recorded;
}

ProfileVendorHarness::ProfileVendorHarness()
    : m_vendor(VendorStandIn::start()), m_account(std::make_unique<ProfileEndpointsStandIn>(*m_vendor)) {
    // m_app is declared first and so already has a running executor for the client. A failure
    // aborts, as a test could do nothing useful without a client.
    auto created = http::HttpClient::create(m_app.app().runtime().executor());
    if (!created) std::abort();
    m_client = std::move(*created);
}

ProfileVendorHarness::~ProfileVendorHarness() = default;

// Writes the access token, then the refresh token, and aborts on the first one that cannot be
// stored, so a test never carries on half signed in.
void ProfileVendorHarness::sign_in(std::string const& profile_id, std::string const& access,
                                   std::string const& refresh) {
    for (auto const& [kind, value] : {std::pair{ProfileCredentialKind::AccessToken, access},
                                      std::pair{ProfileCredentialKind::RefreshToken, refresh}}) {
        auto descriptor = CredentialDescriptor::profile(profile_id, kind);
        if (!descriptor || !credential_store::store(m_app.app(), *descriptor, Secret(value))) std::abort();
    }
}

}  // namespace tavro::support
