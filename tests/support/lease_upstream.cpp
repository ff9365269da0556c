#include "support/lease_upstream.hpp"

#include <algorithm>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/time_format.hpp"
#include "database/connection.hpp"
#include "leases/credential_broker.hpp"
#include "support/must.hpp"
#include "support/tls_front.hpp"
#include "support/vendor_stand_in.hpp"

namespace tavro::support {

namespace {

std::string random_hex(std::size_t length) {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    std::string text;
    for (std::size_t i = 0; i < length; ++i)
        text.push_back("0123456789abcdef"[engine() % 16]);
    return text;
}

}  // namespace

LeaseUpstream::LeaseUpstream(StandInServer& server) {
    server.on_prefix("POST", "/organizations/", [this](RecordedRequest const& request) { return create_key(request); });
    server.on_prefix("DELETE", "/organizations/", [this](RecordedRequest const& request) {
        auto const at = request.path.find("/api-keys/");
        if (at == std::string::npos) return Reply::json(404, R"({"error":"not found"})");
        std::lock_guard lock(m_mutex);
        m_deleted.push_back(request.path.substr(at + 10));
        return Reply::text(204, "");
    });
    server.on_prefix("*", "/publishers/", [this](RecordedRequest const& request) { return publisher(request); });
    server.on("*", "/mcp", [this](RecordedRequest const& request) { return mcp(request); });
}

void LeaseUpstream::accept_hosted_tokens(std::function<bool(std::string const&)> accepted) {
    std::lock_guard lock(m_mutex);
    m_hosted_accepted = std::move(accepted);
}

void LeaseUpstream::queue_status(int status, std::string body) {
    std::lock_guard lock(m_mutex);
    m_statuses.emplace_back(status, std::move(body));
}

void LeaseUpstream::set_sse(int events, std::chrono::milliseconds gap) {
    std::lock_guard lock(m_mutex);
    m_sse_events = events;
    m_sse_gap = gap;
}

void LeaseUpstream::set_key_lifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(m_mutex);
    m_key_lifetime = lifetime;
}

std::vector<std::string> LeaseUpstream::issued_keys() const {
    std::lock_guard lock(m_mutex);
    return m_keys;
}

std::vector<std::string> LeaseUpstream::deleted_ids() const {
    std::lock_guard lock(m_mutex);
    return m_deleted;
}

Reply LeaseUpstream::create_key(RecordedRequest const& request) {
    if (!request.path.ends_with("/api-keys")) return Reply::json(404, R"({"error":"not found"})");
    auto const body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("expires_in_days") || !body.contains("scopes"))
        return Reply::json(400, R"({"message":"not the lease form"})");
    std::lock_guard lock(m_mutex);
    if (!m_statuses.empty()) {
        auto [status, text] = std::move(m_statuses.front());
        m_statuses.pop_front();
        return Reply::json(status, std::move(text));
    }
    ++m_issued;
    auto const key_id = fmt::format("lk{}", m_issued);
    auto const key = fmt::format("tavro_{}_{}", key_id, random_hex(32));
    m_keys.push_back(key);
    auto const expires_at = format_rfc3339_ms(now_ms() + m_key_lifetime.count() * 1000);
    nlohmann::json data{{"id", fmt::format("lease-rev-{}", m_issued)},
                        {"key_id", key_id},
                        {"api_key", key},
                        {"expires_at", expires_at}};
    return Reply::json(201, nlohmann::json{{"data", data}}.dump());
}

Reply LeaseUpstream::publisher(RecordedRequest const& request) {
    std::lock_guard lock(m_mutex);
    if (!m_statuses.empty()) {
        auto [status, text] = std::move(m_statuses.front());
        m_statuses.pop_front();
        return Reply::json(status, std::move(text));
    }
    if (request.header("accept") == "text/event-stream") {
        auto feed = std::make_shared<ChunkFeed>();
        for (int i = 0; i < m_sse_events; ++i) {
            if (i > 0) feed->pause(m_sse_gap);
            feed->send(fmt::format("id: {}\ndata: {{\"n\":{}}}\n\n", i, i));
        }
        feed->end();
        return Reply::stream(std::move(feed));
    }
    nlohmann::json headers = nlohmann::json::object();
    for (auto const& [name, value] : request.headers)
        headers[name] = value;
    nlohmann::json echo{{"method", request.method},
                        {"target", request.target},
                        {"authorization", request.header("authorization").value_or("")},
                        {"headers", headers},
                        {"body", request.body}};
    return Reply::json(200, echo.dump());
}

Reply LeaseUpstream::mcp(RecordedRequest const& request) {
    std::lock_guard lock(m_mutex);
    auto const bearer = request.bearer();
    if (!bearer) return Reply::json(401, R"({"error":"invalid_token"})");
    if (std::find(m_keys.begin(), m_keys.end(), *bearer) != m_keys.end())
        return Reply::json(200, R"({"bearer":"lease"})");
    if (m_hosted_accepted && m_hosted_accepted(*bearer)) return Reply::json(200, R"({"bearer":"hosted"})");
    return Reply::json(401, R"({"error":"invalid_token"})");
}

BrokeredProfile sign_in_behind_broker(VendorApp& app, VendorStandIn& vendor, TlsFront const& front,
                                      std::string const& profile) {
    vendor.set_session({.access_token = "live-access", .refresh_token = "live-refresh", .session_id = std::nullopt});
    app.sign_in(profile, "live-access", "live-refresh");
    database::DbOpenOptions options;
    options.path = app.credentials().paths().data_dir() / "chat.db";
    BrokeredProfile rig;
    rig.pool = std::shared_ptr<database::DbPool>(test::must(database::DbPool::open(options)));
    test::must(rig.pool->with_connection([&profile](database::Db& db) -> Result<std::int64_t> {
        return db.execute(
            "INSERT INTO profiles(id, account_user_id, email, display_name, org_id, org_name, state, "
            "created_at, last_active_at) VALUES(?1, ?1, 'e', 'd', 'org-1', 'n', 'ready', 0, 0)",
            profile);
    }));
    test::must(app.handle().states().put(rig.pool));
    leases::BrokerOptions broker_options;
    broker_options.api_base = front.origin();
    broker_options.mcp_endpoint = front.url("/mcp");
    rig.broker =
        test::must(leases::PublisherCredentialBroker::start(app.runtime().executor(), std::move(broker_options)));
    return rig;
}

}  // namespace tavro::support
