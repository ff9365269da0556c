/*
 * Builds the request for a short-lived API key, decodes and checks the reply, tells when a lease
 * is due for renewal, and prepares error text for a log. api_key_request_body puts the session id
 * into the key's name unchecked, so it expects the trimmed text that validate_session_id returns.
 * On the way back read_api_key_created settles only the shape of the reply; validate_created_key
 * has to follow before the key, id or expiry is used. Apart from one random generator per thread,
 * nothing is kept between calls.
 */
#include "leases/lease_rules.hpp"

#include <algorithm>
#include <array>
#include <random>
#include <utility>

#include <fmt/format.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/unicode.hpp"

namespace tavro {

template <>
struct JsonRead<leases::ApiKeyCreated> {
    static Result<leases::ApiKeyCreated> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct ApiKeyCreated");
        auto id = object.required<std::string>("id");
        auto key_id = object.required<std::string>("key_id");
        auto api_key = object.required<std::string>("api_key");
        auto expires_at = object.optional<std::string>("expires_at");
        // None of the reads above is wrapped in TRY, so this is the one place where the function
        // returns an error; the locals are not to be used before it.
        TRY(object.finish());
        return leases::ApiKeyCreated{.id = std::move(id),
                                     .key_id = std::move(key_id),
                                     .api_key = Secret::take(api_key),
                                     .expires_at = std::move(expires_at)};
    }
};

}  // namespace tavro

namespace tavro::leases {

namespace {

struct ApiKeyCreatedReply {
    ApiKeyCreated data;
};

// The size is written out: an eighteenth entry does not compile until it is raised, while a size
// above the number of entries would pad the list with empty scopes and send them.
constexpr std::array<std::string_view, 17> kLeaseScopes{
    "publisher:*",
    "managed-deployment:read",
    "managed-deployment:create",
    "managed-deployment:preview",
    "managed-deployment:start",
    "managed-deployment:update",
    "managed-deployment:stop",
    "managed-deployment:delete",
    "organization:read",
    "publisher-definition:read",
    "publisher-definition:create",
    "publisher-definition:update",
    "publisher-pricing:update",
    "oauth-provider:read",
    "oauth-provider:create",
    "oauth-provider:update",
    "oauth-connection:read",
};

bool lease_token_char(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

}  // namespace tavro::leases

namespace tavro {
// Must stand ahead of read_api_key_created: a specialisation has to be declared before the first
// use that would instantiate the template for its type.
template <>
struct JsonRead<leases::ApiKeyCreatedReply> {
    static Result<leases::ApiKeyCreatedReply> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct DataResponse");
        auto data = object.required<leases::ApiKeyCreated>("data");
        TRY(object.finish());
        return leases::ApiKeyCreatedReply{.data = std::move(data)};
    }
};
}  // namespace tavro

namespace tavro::leases {

Result<std::string> validate_session_id(std::string_view session_id) {
    auto trimmed = unicode::trim(session_id);
    if (trimmed.empty()) return fail(ErrorKind::InvalidInput, "A credential lease requires a session id.");
    // Measured in bytes after trimming: 256 pass, 257 do not, and a character outside ASCII counts
    // more than once.
    if (trimmed.size() > kMaxSessionIdBytes)
        return fail(ErrorKind::InvalidInput, "Credential lease session id is too long.");
    return trimmed;
}

Result<ApiKeyCreated> read_api_key_created(std::string_view body) {
    auto reply = TRY(read_text<ApiKeyCreatedReply>(body));
    return std::move(reply.data);
}

Result<void> validate_created_key(ApiKeyCreated const& created) {
    if (unicode::is_blank(created.api_key.expose()))
        return fail(ErrorKind::InvalidInput, "Credential lease creation response omitted key material.");
    if (unicode::is_blank(created.id))
        return fail(ErrorKind::InvalidInput, "Credential lease creation response omitted its revocation id.");
    if (!created.expires_at || unicode::is_blank(*created.expires_at))
        return fail(ErrorKind::InvalidInput, "Credential lease creation response omitted expiry.");
    // Parsed only to prove that it reads; the record keeps the text, which lease_needs_renewal
    // parses again.
    auto parsed = parse_rfc3339(*created.expires_at);
    if (!parsed) {
        return fail(ErrorKind::InvalidInput,
                    fmt::format("Credential lease creation response had invalid expiry: {}", parsed.error().message));
    }
    return {};
}

// Only the start of the profile id goes into the name: profile "0123456789ab" with session "s1"
// gives "desktop-lease:01234567:s1".
std::string api_key_request_body(std::string_view profile_id, std::string_view session_id) {
    auto scopes = nlohmann::json::array();
    for (auto scope : kLeaseScopes)
        scopes.push_back(std::string(scope));
    // Sorted keys: the plain json type keeps its members in byte order.
    nlohmann::json body{
        {"expires_in_days", 1},
        {"name", fmt::format("desktop-lease:{}:{}", unicode::cut_to_scalars(profile_id, 8), session_id)},
        {"scopes", std::move(scopes)},
    };
    return write_json(body);
}

bool lease_needs_renewal(std::string_view expires_at, UnixTime now) {
    auto expiry = parse_rfc3339(expires_at);
    // An unreadable expiry counts as due, since it gives no time to wait for.
    if (!expiry) return true;
    // With a key that lives the requested day, 86,400 s, this makes the lease due 64,800 s (18
    // hours) after its creation. An expiry already past is due as well.
    UnixTime const horizon{.seconds = now.seconds + kRenewalThresholdSeconds, .nanoseconds = now.nanoseconds};
    return *expiry <= horizon;
}

std::chrono::nanoseconds jittered_renewal_interval(std::uint64_t random_bits) {
    // Dropping 11 of 64 bits leaves 53, as many as a double holds exactly, so u stays below 1
    // without rounding.
    double const u = static_cast<double>(random_bits >> 11) * 0x1.0p-53;
    // u = 0 gives 900 * 0.8 = 720 s, and u = 0.5 gives 900 s.
    double const seconds = 900.0 * (1.0 + 0.2 * (2.0 * u - 1.0));
    // The largest u lands on 1,080 s itself once rounded to a double: keep the bound open.
    constexpr std::int64_t kLongestNs = 1'080'000'000'000 - 1;
    return std::chrono::nanoseconds(std::min(static_cast<std::int64_t>(seconds * 1e9), kLongestNs));
}

std::chrono::nanoseconds jittered_renewal_interval() {
    // One generator per thread needs no lock and is seeded once, on the thread's first call. It
    // only spreads the timing; random_token draws from libsodium instead.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return jittered_renewal_interval(generator());
}

std::string random_token() {
    std::array<std::uint8_t, 24> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return hex_encode(bytes);
}

std::string scrub_body_head(std::string_view bytes) {
    // The cut can split a multi-byte character, so the head is made valid again before it is
    // walked scalar by scalar.
    auto const head = unicode::to_valid_utf8(bytes.substr(0, 256));
    // Fold white space: pieces joined by single spaces.
    std::string folded;
    std::size_t offset = 0;
    std::string piece;
    // The space goes in front of a piece, and only when another precedes it, so outer and repeated
    // white space vanish: "  a   b " becomes "a b".
    auto flush_piece = [&] {
        if (piece.empty()) return;
        if (!folded.empty()) folded.push_back(' ');
        folded += piece;
        piece.clear();
    };
    while (offset < head.size()) {
        auto const start = offset;
        char32_t const c = unicode::next_scalar(head, offset);
        if (unicode::is_white_space(c)) {
            flush_piece();
        } else {
            piece.append(head, start, offset - start);
        }
    }
    flush_piece();

    // Redact maximal runs of 24 or more token characters (all ASCII, so bytes are characters).
    std::string scrubbed;
    std::size_t i = 0;
    while (i < folded.size()) {
        if (!lease_token_char(static_cast<unsigned char>(folded[i]))) {
            scrubbed.push_back(folded[i++]);
            continue;
        }
        std::size_t end = i;
        while (end < folded.size() && lease_token_char(static_cast<unsigned char>(folded[end])))
            ++end;
        // The run is measured to its end before anything is written, so 23 characters are copied
        // as they are, while 24 or 100 become one marker.
        if (end - i >= 24) {
            scrubbed += "[REDACTED]";
        } else {
            scrubbed.append(folded, i, end - i);
        }
        i = end;
    }
    return scrubbed;
}

}  // namespace tavro::leases
