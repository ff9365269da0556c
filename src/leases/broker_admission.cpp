/*
 * Holds the checks that admit a request to the local broker: where it came from, which route and
 * path it targets, what capability it carries, its method and its declared body length. The
 * functions keep no state between calls. The source, method and length checks return nothing when
 * the request may go on and a refusal otherwise, while parse_broker_target returns either the
 * target or the refusal. Publisher paths are checked twice, as sent and after percent-decoding,
 * with the same segment rules.
 */
#include "leases/broker_admission.hpp"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace tavro::leases {

namespace {

constexpr std::string_view kBrokerPublishersPrefix = "publishers/";

bool broker_hex_digit(char c) { return hex_digit_value(c) >= 0; }

// Empty pieces are kept and there is always at least one, so segments[0] exists even for empty
// text. "a//b" gives "a", "", "b", and "a/" gives "a", "".
std::vector<std::string_view> broker_split_segments(std::string_view text) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (true) {
        auto slash = text.find('/', start);
        if (slash == std::string_view::npos) {
            segments.push_back(text.substr(start));
            return segments;
        }
        segments.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
}

bool broker_starts_with_publishers(std::string_view text) {
    return text.size() >= kBrokerPublishersPrefix.size() && text.starts_with(kBrokerPublishersPrefix);
}

bool broker_is_route_id(std::string_view text) {
    if (text.size() != kRouteIdLength) return false;
    for (char c : text)
        if (!broker_hex_digit(c)) return false;
    return true;
}

// Shared by a malformed route id, an unknown name and extra path after "mcp", so the reply does
// not tell these apart.
constexpr BrokerRefusal kBrokerUnknownRoute{.status = 404, .error = "unknown_route", .rule = {}};

}  // namespace

// Nothing is JSON-escaped here, so `error` and `rule` must be plain tokens without quotes or
// backslashes. The doubled braces are fmt's spelling of a single literal brace.
std::string refusal_body(BrokerRefusal const& refusal) {
    if (refusal.rule.empty()) return fmt::format(R"({{"error":"{}"}})", refusal.error);
    return fmt::format(R"({{"error":"{}","rule":"{}"}})", refusal.error, refusal.rule);
}

std::string_view path_rule_token(PathRule rule) {
    switch (rule) {
        case PathRule::OutsidePublishers:
            return "outside_publishers";
        case PathRule::TooLong:
            return "too_long";
        case PathRule::BadEncoding:
            return "bad_encoding";
        case PathRule::DoubleSlash:
            return "double_slash";
        case PathRule::DotSegment:
            return "dot_segment";
        case PathRule::ControlCharacter:
            return "control_character";
        case PathRule::ForbiddenCharacter:
            return "forbidden_character";
        case PathRule::BadSlug:
            return "bad_slug";
    }
    // Reached only by a value that none of the cases names.
    return "outside_publishers";
}

// The first broken rule is the one reported, so the order of the checks decides the token: a path
// with both a double slash and a dot segment is refused as a double slash.
std::optional<PathRule> check_path_segments(std::string_view path) {
    if (path.starts_with('/') || path.find("//") != std::string_view::npos) return PathRule::DoubleSlash;
    // Bytewise is enough: no byte of a multi-byte UTF-8 sequence is below 0x80.
    for (char c : path) {
        // Plain char may be signed. Without the cast, a UTF-8 byte such as 0xC3 would be negative
        // and count as a control character.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return PathRule::ControlCharacter;
    }
    // "?" and "#" would end the path in a URL, and some URL parsers read a backslash as "/". In a
    // decoded path they come from escapes such as "%3F".
    if (path.find_first_of("#?\\") != std::string_view::npos) return PathRule::ForbiddenCharacter;
    auto segments = broker_split_segments(path);
    if (segments[0] != "publishers") return PathRule::OutsidePublishers;
    // Bare "publishers" has no second segment; the return keeps segments[1] in range.
    if (segments.size() < 2) return PathRule::BadSlug;
    auto slug = segments[1];
    if (slug.empty() || slug == "." || slug == ".." || slug.find_first_of("@:") != std::string_view::npos)
        return PathRule::BadSlug;
    for (std::size_t i = 2; i < segments.size(); ++i) {
        if (segments[i] == "." || segments[i] == "..") return PathRule::DotSegment;
        // The last segment may be empty, so a single trailing slash passes: "publishers/x/" splits
        // into "publishers", "x", "".
        if (segments[i].empty() && i + 1 != segments.size()) return PathRule::DoubleSlash;
    }
    return std::nullopt;
}

std::optional<std::string> percent_decode_path(std::string_view path) {
    std::string decoded;
    decoded.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            decoded.push_back(path[i]);
            continue;
        }
        // Both digits must lie inside the text, so a path ending in "%4" is refused before
        // anything is read past its end.
        if (i + 2 >= path.size() || !broker_hex_digit(path[i + 1]) || !broker_hex_digit(path[i + 2]))
            return std::nullopt;
        // "%2F" gives 2 * 16 + 15 = 47, which is "/".
        decoded.push_back(static_cast<char>(hex_digit_value(path[i + 1]) * 16 + hex_digit_value(path[i + 2])));
        i += 2;
    }
    // Checked on the whole result and not per escape, because one character can span several:
    // "%C3%A9" is valid only as a pair.
    if (!unicode::is_valid_utf8(decoded)) return std::nullopt;
    return decoded;
}

std::optional<PathRule> check_publisher_path(std::optional<std::string_view> remainder) {
    if (!remainder || !broker_starts_with_publishers(*remainder)) return PathRule::OutsidePublishers;
    // The limit counts the bytes as sent, escapes included, and is applied before any scan of the
    // path.
    if (remainder->size() > kMaxPublisherPathBytes) return PathRule::TooLong;
    if (auto rule = check_path_segments(*remainder)) return rule;
    auto decoded = percent_decode_path(*remainder);
    if (!decoded) return PathRule::BadEncoding;
    if (!broker_starts_with_publishers(*decoded)) return PathRule::OutsidePublishers;
    // The second round catches what escapes hid from the first: "publishers/x/%2e%2e/y" passes as
    // sent, but decodes to a ".." segment and is refused as a dot segment.
    return check_path_segments(*decoded);
}

std::string_view target_route_name(BrokerTargetKind kind) {
    return kind == BrokerTargetKind::Mcp ? "mcp" : "publisher_api";
}

std::expected<BrokerTarget, BrokerRefusal> parse_broker_target(std::string_view request_target) {
    std::string_view path = request_target;
    std::string_view query;
    // Only the first "?" splits, so "a?b?c" has the query "b?c". No "?" and a bare trailing one
    // both give an empty query.
    if (auto mark = request_target.find('?'); mark != std::string_view::npos) {
        path = request_target.substr(0, mark);
        query = request_target.substr(mark + 1);
    }
    while (path.starts_with('/'))
        path.remove_prefix(1);

    // At most three pieces: the remainder keeps its own slashes.
    std::string_view route_id = path;
    std::optional<std::string_view> name;
    std::optional<std::string_view> remainder;
    // "ID/api/publishers/x" gives route id "ID", name "api" and remainder "publishers/x". "ID/mcp"
    // has no remainder, while "ID/mcp/" has an empty one.
    if (auto slash = path.find('/'); slash != std::string_view::npos) {
        route_id = path.substr(0, slash);
        auto rest = path.substr(slash + 1);
        if (auto second = rest.find('/'); second != std::string_view::npos) {
            name = rest.substr(0, second);
            remainder = rest.substr(second + 1);
        } else {
            name = rest;
        }
    }
    // Only the length and the hex digits are tested; whether such a route exists is not decided
    // here.
    if (!broker_is_route_id(route_id)) return std::unexpected(kBrokerUnknownRoute);

    BrokerTarget target{.route_id = std::string(route_id),
                        .kind = BrokerTargetKind::Mcp,
                        .publisher_path = std::nullopt,
                        .query = std::string(query)};
    if (name == "mcp") {
        // One trailing slash after "mcp" is accepted, anything longer is not.
        if (remainder && !remainder->empty()) return std::unexpected(kBrokerUnknownRoute);
        return target;
    }
    if (name == "api") {
        if (auto rule = check_publisher_path(remainder)) {
            return std::unexpected(
                BrokerRefusal{.status = 400, .error = "publisher_path_rejected", .rule = path_rule_token(*rule)});
        }
        target.kind = BrokerTargetKind::PublisherApi;
        // The path is kept percent-encoded as sent; the decoded form served only for checking.
        // `remainder` holds a value here, since check_publisher_path refuses an absent one.
        target.publisher_path = std::string(*remainder);
        return target;
    }
    return std::unexpected(kBrokerUnknownRoute);
}

bool is_loopback_peer(std::optional<boost::asio::ip::address> const& peer) {
    if (!peer) return false;
    // For IPv4 the whole 127.x.x.x block counts as loopback. For IPv6 only ::1 does, so an IPv4
    // address mapped into IPv6 is refused.
    if (peer->is_v4()) return peer->to_v4().to_bytes()[0] == 127;
    return peer->to_v6() == boost::asio::ip::address_v6::loopback();
}

// Names match in any letter case, and of several equal names the first in the list wins. The view
// points into `headers`, which must outlive it.
std::optional<std::string_view> first_header(std::span<HeaderField const> headers, std::string_view name) {
    for (auto const& header : headers)
        if (ascii_iequals(header.name, name)) return std::string_view(header.value);
    return std::nullopt;
}

// The peer is tested first, then the two headers. "Host" and "Origin" are tested only when
// present; an absent one refuses nothing.
std::optional<BrokerRefusal> check_request_source(std::optional<boost::asio::ip::address> const& peer,
                                                  std::span<HeaderField const> headers, std::uint16_t port) {
    if (!is_loopback_peer(peer)) return BrokerRefusal{.status = 403, .error = "not_loopback", .rule = {}};
    if (auto host = first_header(headers, "host")) {
        std::array const allowed{fmt::format("127.0.0.1:{}", port), fmt::format("localhost:{}", port),
                                 fmt::format("[::1]:{}", port)};
        bool matched = false;
        // The whole value must match, port included, so "localhost" without a port is refused.
        for (auto const& form : allowed)
            matched = matched || *host == form;
        if (!matched) return BrokerRefusal{.status = 403, .error = "host_mismatch", .rule = {}};
    }
    if (auto origin = first_header(headers, "origin")) {
        constexpr std::string_view kScheme = "http://";
        bool allowed = false;
        if (origin->starts_with(kScheme)) {
            auto rest = origin->substr(kScheme.size());
            allowed = rest.substr(0, rest.find(':')) == "127.0.0.1";
        }
        if (!allowed) return BrokerRefusal{.status = 403, .error = "origin_rejected", .rule = {}};
    }
    return std::nullopt;
}

std::optional<std::string_view> bearer_capability(std::span<HeaderField const> headers) {
    auto value = first_header(headers, "authorization");
    constexpr std::string_view kPrefix = "Bearer ";
    // The scheme must be spelled exactly so, with its space: "bearer x" gives nothing. What
    // follows is returned untrimmed and may be empty.
    if (!value || !value->starts_with(kPrefix)) return std::nullopt;
    return value->substr(kPrefix.size());
}

bool capability_matches(std::optional<std::string_view> presented, std::string_view expected) {
    // sodium_memcmp takes one length for both sides, so the sizes must agree before it runs. Its
    // time does not depend on where the contents differ.
    if (!presented || presented->size() != expected.size()) return false;
    return sodium_memcmp(presented->data(), expected.data(), expected.size()) == 0;
}

std::optional<BrokerRefusal> check_method(BrokerTargetKind kind, std::string_view method) {
    static constexpr std::array<std::string_view, 3> kMcp{"POST", "GET", "DELETE"};
    static constexpr std::array<std::string_view, 5> kPublisher{"GET", "POST", "PUT", "PATCH", "DELETE"};
    // The arrays differ in size and so in type; both branches become spans to give the conditional
    // one common type. Method names are compared in exact case, so "get" is refused.
    std::span<std::string_view const> allowed = kind == BrokerTargetKind::Mcp
                                                    ? std::span<std::string_view const>(kMcp)
                                                    : std::span<std::string_view const>(kPublisher);
    for (auto name : allowed)
        if (name == method) return std::nullopt;
    return BrokerRefusal{.status = 405, .error = "method_not_allowed", .rule = {}};
}

std::optional<BrokerRefusal> check_declared_body_length(std::optional<std::uint64_t> content_length) {
    // A length equal to kMaxBodyBytes still passes, and so does a request that declares none.
    if (content_length && *content_length > kMaxBodyBytes)
        return BrokerRefusal{.status = 413, .error = "body_too_large", .rule = {}};
    return std::nullopt;
}

}  // namespace tavro::leases
