#include "support/vendor_stand_in.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/service_urls.hpp"
#include "credential_descriptors.hpp"
#include "credential_store.hpp"

namespace tavro::support {

namespace {

std::string route_key(std::string_view method, std::string_view path) { return fmt::format("{} {}", method, path); }

Reply unauthorized() { return Reply::json(401, R"({"error":"unauthorized"})"); }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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

std::map<std::string, std::string> parse_form(std::string_view body) {
    std::map<std::string, std::string> fields;
    while (!body.empty()) {
        auto const end = body.find('&');
        auto const pair = body.substr(0, end);
        auto const equals = pair.find('=');
        if (equals != std::string_view::npos) {
            fields[form_decode(pair.substr(0, equals))] = form_decode(pair.substr(equals + 1));
        }
        if (end == std::string_view::npos) break;
        body.remove_prefix(end + 1);
    }
    return fields;
}

}  // namespace

VendorStandIn::VendorStandIn() : m_server(StandInServer::start()) {}

std::unique_ptr<VendorStandIn> VendorStandIn::start() {
    std::unique_ptr<VendorStandIn> vendor(new VendorStandIn());
    auto* self = vendor.get();
    set_service_origin_for_testing(self->origin());

    self->model("POST", "/auth/refresh", [self](RecordedRequest const& request) { return self->refresh(request); });
    self->model("GET", std::string(kProtectedPath), [self](RecordedRequest const& request) {
        std::lock_guard lock(self->m_mutex);
        return self->bearer_ok(request) ? Reply::json(200, R"({"ok":true})") : unauthorized();
    });
    self->model("POST", "/auth/logout", [self](RecordedRequest const& request) {
        std::lock_guard lock(self->m_mutex);
        return self->bearer_ok(request) ? Reply::text(204, "") : unauthorized();
    });
    self->model(
        "DELETE", "/sessions/",
        [self](RecordedRequest const& request) {
            std::lock_guard lock(self->m_mutex);
            return self->bearer_ok(request) ? Reply::text(204, "") : unauthorized();
        },
        true);
    self->model(
        "*", "/organizations/",
        [self](RecordedRequest const& request) {
            std::lock_guard lock(self->m_mutex);
            if (!self->bearer_ok(request)) return unauthorized();
            // /organizations/{org}/api-keys[/{id}]
            std::string_view rest = std::string_view(request.path).substr(std::string_view("/organizations/").size());
            auto const slash = rest.find('/');
            std::string const org(rest.substr(0, slash));
            std::string_view const tail = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
            if (request.method == "GET" && tail == "/api-keys") {
                auto found = self->m_api_keys.find(org);
                std::string const records = found == self->m_api_keys.end() ? "[]" : found->second;
                return Reply::json(200, fmt::format(R"({{"data":{}}})", records));
            }
            if (request.method == "DELETE" && tail.starts_with("/api-keys/")) return Reply::text(204, "");
            return Reply::json(404, R"({"error":"not found"})");
        },
        true);
    self->model("POST", "/token", [self](RecordedRequest const& request) { return self->mcp_token(request); });
    return vendor;
}

VendorStandIn::~VendorStandIn() {
    set_service_origin_for_testing(std::nullopt);
    {
        // A held reply must end, or the server's shutdown waits for a client that is gone.
        std::lock_guard lock(m_mutex);
        for (auto& [feed, body] : m_held)
            feed->abort();
        m_held.clear();
    }
    m_server.reset();
}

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

bool VendorStandIn::modelled(std::string_view method, std::string_view path) const {
    return std::any_of(m_models.begin(), m_models.end(), [&](ModelRoute const& route) {
        bool const method_matches = route.method == "*" || route.method == method;
        return method_matches && (route.prefix ? path.starts_with(route.path) : path == route.path);
    });
}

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
    if (scripted) return scripted(request);
    return model(request);
}

void VendorStandIn::script(std::string method, std::string path, Reply reply) {
    script(std::move(method), std::move(path), [reply = std::move(reply)](RecordedRequest const&) { return reply; });
}

void VendorStandIn::script(std::string method, std::string path, Handler handler) {
    {
        std::lock_guard lock(m_mutex);
        m_scripts[route_key(method, path)].push_back(std::move(handler));
    }
    // A path no model serves gets a route of its own that plays only scripts.
    if (!modelled(method, path)) {
        m_server->on(std::move(method), std::move(path), [this](RecordedRequest const& request) {
            return answer([](RecordedRequest const&) { return Reply::json(404, R"({"error":"not found"})"); }, request);
        });
    }
}

std::vector<RecordedRequest> VendorStandIn::requests(std::string_view method, std::string_view path) const {
    std::vector<RecordedRequest> matching;
    for (auto& request : m_server->requests()) {
        if (request.method == method && request.path == path) matching.push_back(std::move(request));
    }
    return matching;
}

Reply VendorStandIn::slow(Reply const& whole, std::chrono::milliseconds delay) {
    auto feed = std::make_shared<ChunkFeed>();
    feed->pause(delay);
    if (!whole.body.empty()) feed->send(whole.body);
    feed->end();
    return Reply::stream(std::move(feed), whole.status, whole.headers);
}

Reply VendorStandIn::truncated(int status, std::string body_prefix, std::string content_type) {
    auto feed = std::make_shared<ChunkFeed>();
    feed->send(std::move(body_prefix));
    feed->abort();
    return Reply::stream(std::move(feed), status, {{"Content-Type", std::move(content_type)}});
}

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

void VendorStandIn::hold_refresh_replies() {
    std::lock_guard lock(m_mutex);
    m_hold_refresh = true;
}

void VendorStandIn::release_refresh_replies() {
    std::lock_guard lock(m_mutex);
    m_hold_refresh = false;
    for (auto& [feed, body] : m_held) {
        feed->send(std::move(body));
        feed->end();
    }
    m_held.clear();
}

bool VendorStandIn::bearer_ok(RecordedRequest const& request) const {
    auto const header = request.header("Authorization");
    return header && !m_session.access_token.empty() && *header == "Bearer " + m_session.access_token;
}

Reply VendorStandIn::refresh(RecordedRequest const& request) {
    auto const body = nlohmann::json::parse(request.body, nullptr, false);
    std::lock_guard lock(m_mutex);
    bool const known = body.is_object() && body.contains("refresh_token") && body["refresh_token"].is_string() &&
                       body["refresh_token"].get<std::string>() == m_session.refresh_token &&
                       !m_session.refresh_token.empty();
    if (!known) return Reply::json(401, R"({"error":"invalid refresh token"})");
    ++m_issued;
    m_session.access_token = fmt::format("vendor-access-{}", m_issued);
    if (m_rotation == Rotation::Rotate) m_session.refresh_token = fmt::format("vendor-refresh-{}", m_issued);
    nlohmann::json data{{"access_token", m_session.access_token}, {"refresh_token", m_session.refresh_token}};
    if (m_session.session_id) data["session_id"] = *m_session.session_id;
    std::string text = nlohmann::json{{"data", data}}.dump();
    if (!m_hold_refresh) return Reply::json(200, std::move(text));
    auto feed = std::make_shared<ChunkFeed>();
    m_held.emplace_back(feed, std::move(text));
    return Reply::stream(feed, 200, {{"Content-Type", "application/json"}});
}

void VendorStandIn::set_api_keys(std::string org_id, std::string records_json) {
    std::lock_guard lock(m_mutex);
    m_api_keys[std::move(org_id)] = std::move(records_json);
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

Reply VendorStandIn::mcp_token(RecordedRequest const& request) {
    auto form = parse_form(request.body);
    std::lock_guard lock(m_mutex);
    m_last_mcp_form = form;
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
    m_credentials.use_runtime(*m_runtime);
    m_handle.emplace(AppHandle::Services{.paths = &m_credentials.paths(),
                                         .stores = &m_credentials.handle().stores(),
                                         .states = &m_credentials.states(),
                                         .events = &m_events,
                                         .runtime = m_runtime.get()});
}

VendorApp::~VendorApp() { m_runtime->stop(); }

namespace {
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

std::optional<std::string> VendorApp::stored(std::optional<std::string> const& profile_id, ProfileCredentialKind kind) {
    return keyring().value(slot_of(profile_id, kind).account);
}

void VendorApp::store(std::optional<std::string> const& profile_id, ProfileCredentialKind kind,
                      std::string const& value) {
    if (!credential_store::store(handle(), slot_of(profile_id, kind), Secret(value))) std::abort();
}

}  // namespace tavro::support
