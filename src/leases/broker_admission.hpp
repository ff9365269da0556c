#pragma once
// The broker's checks on one request, before anything reaches the vendor: who sent it (peer, Host,
// Origin), where it goes (route id, target name, publisher path), what it presents (capability),
// how (method) and how much (declared body length). Pure functions on the parsed head, so the
// listener, the tests and the fuzz target all run the same rules. Thread-safe: no state.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace tavro::leases {

inline constexpr std::size_t kRouteIdLength = 48;
inline constexpr std::size_t kMaxPublisherPathBytes = 2048;
inline constexpr std::uint64_t kMaxBodyBytes = 8ull * 1024 * 1024;

// A refusal as the agent sees it: the status and the error token, plus the rule for a path refusal.
struct BrokerRefusal {
    int status = 0;
    std::string_view error;
    std::string_view rule;  // empty unless error is "publisher_path_rejected"
    bool operator==(BrokerRefusal const&) const = default;
};

// {"error":"<token>"} or {"error":"publisher_path_rejected","rule":"<rule>"}.
std::string refusal_body(BrokerRefusal const& refusal);

enum class PathRule {
    OutsidePublishers,
    TooLong,
    BadEncoding,
    DoubleSlash,
    DotSegment,
    ControlCharacter,
    ForbiddenCharacter,
    BadSlug,
};
std::string_view path_rule_token(PathRule rule);

// The segment rules of one publisher path text (as received, or decoded).
std::optional<PathRule> check_path_segments(std::string_view path);
// Percent-decoding of a path. Nothing when a '%' is not followed by two hex digits or the bytes
// are not UTF-8: both are refused as a bad encoding rather than guessed at.
std::optional<std::string> percent_decode_path(std::string_view path);
// Every rule of the remainder after "api/" (absent when the target had none): the received text,
// then the decoded one.
std::optional<PathRule> check_publisher_path(std::optional<std::string_view> remainder);

enum class BrokerTargetKind { Mcp, PublisherApi };

struct BrokerTarget {
    std::string route_id;
    BrokerTargetKind kind = BrokerTargetKind::Mcp;
    std::optional<std::string> publisher_path;  // the remainder exactly as received (api only)
    std::string query;                          // after the first '?', unchanged
};

// "mcp" or "publisher_api": the route name in fault records and log lines.
std::string_view target_route_name(BrokerTargetKind kind);

// The request target ("/ROUTE/mcp?x=1") split and checked.
std::expected<BrokerTarget, BrokerRefusal> parse_broker_target(std::string_view request_target);

// 127.0.0.0/8 or exactly ::1; an IPv4-mapped address is not loopback here, and an unknown peer
// never is.
bool is_loopback_peer(std::optional<boost::asio::ip::address> const& peer);

struct HeaderField {
    std::string name;
    std::string value;
};

// The first header of that name (names compared without regard to ASCII case).
std::optional<std::string_view> first_header(std::span<HeaderField const> headers, std::string_view name);

// Peer, Host and Origin, in that order; nothing when all pass.
std::optional<BrokerRefusal> check_request_source(std::optional<boost::asio::ip::address> const& peer,
                                                  std::span<HeaderField const> headers, std::uint16_t port);

// The text after "Bearer " in the first Authorization header; nothing without that exact prefix.
std::optional<std::string_view> bearer_capability(std::span<HeaderField const> headers);
// Same length, then a comparison whose time does not depend on where the bytes differ.
bool capability_matches(std::optional<std::string_view> presented, std::string_view expected);

// The target's allowed methods; anything else is refused.
std::optional<BrokerRefusal> check_method(BrokerTargetKind kind, std::string_view method);

// A declared length over the limit is refused before a byte of the body is read.
std::optional<BrokerRefusal> check_declared_body_length(std::optional<std::uint64_t> content_length);

}  // namespace tavro::leases
