/*
 * Turns an admitted target into an upstream URL, filters headers in both directions, frames relay
 * chunks and renders fault records. Both header filters use one lookup that expects a lower-cased
 * name, but they differ on a value that cannot be carried: a request fails, an answer just loses
 * that header. FaultLogGate holds the only state here, a map of time windows behind a mutex; the
 * free functions work on their arguments alone.
 */
#include "leases/broker_relay.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/url_opener.hpp"

namespace tavro::leases {

namespace {

// Entries must be lower case, as they are compared with lower-cased names. Authorization is not
// listed, so the agent's capability stays with the broker and cannot clash with the bearer that
// broker_send_upstream adds.
constexpr std::array<std::string_view, 10> kForwardedRequestHeaders{
    "accept",         "x-payment",       "user-agent",        "content-type",         "last-event-id",
    "mcp-session-id", "idempotency-key", "payment-signature", "mcp-protocol-version", "x-tavro-oauth-connection-id",
};

// Length and transfer headers are left out because the relay frames the body itself as chunks.
constexpr std::array<std::string_view, 7> kRelayedResponseHeaders{
    "content-type",          "cache-control",           "x-request-id", "mcp-session-id", "payment-required",
    "x-tavro-reauth-reason", "x-tavro-reauth-required",
};

template <std::size_t N>
bool relay_header_listed(std::array<std::string_view, N> const& list, std::string_view lower_name) {
    for (auto name : list)
        if (name == lower_name) return true;
    return false;
}

}  // namespace

bool upstream_base_allowed(std::string_view base, LoopbackHttp loopback_http) {
    if (ascii_lower(base.substr(0, 8)).starts_with("https://")) return true;
    if (loopback_http != LoopbackHttp::Allowed) return false;
    auto const parsed = parse_absolute_url(base);
    return parsed && parsed->scheme == "http" && is_loopback_host(parsed->host);
}

Result<std::string> upstream_url(BrokerTarget const& target, std::string_view api_base, std::string_view mcp_endpoint) {
    auto const base = target.kind == BrokerTargetKind::Mcp ? mcp_endpoint : api_base;
    if (!upstream_base_allowed(base, kUpstreamLoopbackHttp))
        return fail(ErrorKind::InvalidInput, "the upstream base is not an https URL");
    std::string url = target.kind == BrokerTargetKind::Mcp
                          ? std::string(mcp_endpoint)
                          : fmt::format("{}/{}", api_base, target.publisher_path.value_or(""));
    if (!target.query.empty()) url = fmt::format("{}?{}", url, target.query);
    return url;
}

bool header_value_is_safe(std::string_view value) {
    // The explicit length of 3 keeps the NUL in the set; without it the view would stop just
    // before that byte.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Result<std::vector<HeaderField>> forwarded_request_headers(std::span<HeaderField const> headers) {
    std::vector<HeaderField> kept;
    for (auto const& header : headers) {
        auto name = ascii_lower(header.name);
        if (!relay_header_listed(kForwardedRequestHeaders, name)) continue;
        if (!header_value_is_safe(header.value))
            return fail(ErrorKind::InvalidInput, fmt::format("header {} cannot be carried", name));
        kept.push_back(HeaderField{.name = std::move(name), .value = header.value});
    }
    return kept;
}

std::vector<HeaderField> relayed_response_headers(std::span<HeaderField const> headers) {
    std::vector<HeaderField> kept;
    for (auto const& header : headers) {
        auto name = ascii_lower(header.name);
        if (!relay_header_listed(kRelayedResponseHeaders, name) || !header_value_is_safe(header.value)) continue;
        kept.push_back(HeaderField{.name = std::move(name), .value = header.value});
    }
    return kept;
}

// The five bytes "hello" give "5\r\nhello\r\n". Empty input would give the same text as kLastChunk
// and end the body early, so callers must pass at least one byte.
std::string chunk_frame(std::string_view bytes) { return fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes); }

nlohmann::ordered_json upstream_fault_json(UpstreamFault const& fault) {
    nlohmann::ordered_json json;
    json["route"] = std::string(target_route_name(fault.route));
    json["method"] = fault.method;
    json["status"] = fault.status;
    json["bearer"] = fault.bearer == FaultBearer::OAuth ? "oauth" : "api_key";
    json["bodyHead"] = fault.body_head;
    json["atMs"] = fault.at_ms;
    return json;
}

// With equal faults at 0, 10, 20 and 70 s, the first is logged with an empty suffix, the next two
// are held back and the last is logged with " (+2 more in the last minute)".
std::optional<std::string> FaultLogGate::admit(BrokerTargetKind route, int status, TimePoint now) {
    std::lock_guard lock(m_mutex);
    auto [it, fresh] = m_windows.try_emplace({route, status}, Window{.since = now, .suppressed = 0});
    if (fresh) return std::string();
    auto& window = it->second;
    if (now - window.since >= kWindow) {
        auto const held_back = window.suppressed;
        window = Window{.since = now, .suppressed = 0};
        if (held_back == 0) return std::string();
        return fmt::format(" (+{} more in the last minute)", held_back);
    }
    // The count stops at its maximum, since a wrap to 0 would hide the held-back lines.
    if (window.suppressed != std::numeric_limits<std::uint32_t>::max()) ++window.suppressed;
    return std::nullopt;
}

std::string upstream_fault_line(UpstreamFault const& fault, std::string_view session_id, std::string_view suffix) {
    return fmt::format("[credential-broker] {} {} answered {} to the {} bearer for session {}: {}{}",
                       target_route_name(fault.route), fault.method, fault.status,
                       fault.bearer == FaultBearer::OAuth ? "oauth" : "api_key", session_id, fault.body_head, suffix);
}

}  // namespace tavro::leases
