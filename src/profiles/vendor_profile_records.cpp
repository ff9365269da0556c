/*
 * Turns vendor account replies into typed records, and a failing reply into a message. Each
 * reading function hands the body to read_text with an envelope type; the JsonRead specializations
 * then read the envelope and the record inside it, and the function returns the bare record
 * without its wrapping. Error wording takes a separate path: find the charset, decode to UTF-8,
 * trim, then cut. No state is kept between calls.
 */
#include "profiles/vendor_profile_records.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/http_status.hpp"
#include "core/unicode.hpp"

namespace tavro {

namespace profiles {
namespace {

// The update reply has one more layer than the account reply: the user sits under data.user, not
// directly under data.
struct ProfileUpdatedWire {
    VerifiedUserWire user;
};

}  // namespace
}  // namespace profiles

// The specializations stand in tavro, beside the template they specialize, and ahead of the
// read_text calls that need them, so the profiles namespace is closed and reopened around them.
template <>
struct JsonRead<profiles::VerifiedUserWire> {
    static Result<profiles::VerifiedUserWire> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct VerifiedUserWire");
        profiles::VerifiedUserWire user{.id = object.required<std::string>("id"),
                                        .email = object.required<std::string>("email"),
                                        .name = object.required<std::string>("name"),
                                        .avatar_url = object.optional<std::string>("avatar_url")};
        return object.finish(std::move(user));
    }
};

template <>
struct JsonRead<profiles::VerifiedOrganizationWire> {
    static Result<profiles::VerifiedOrganizationWire> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct VerifiedOrganizationWire");
        profiles::VerifiedOrganizationWire organization{.id = object.required<std::string>("id"),
                                                        .name = object.required<std::string>("name"),
                                                        .is_personal = object.required<bool>("is_personal")};
        return object.finish(std::move(organization));
    }
};

template <>
struct JsonRead<profiles::ProfileUpdatedWire> {
    static Result<profiles::ProfileUpdatedWire> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct ProfileUpdatedWire");
        // Goes through the VerifiedUserWire specialization above, so both replies that carry a
        // user accept the same shape.
        profiles::ProfileUpdatedWire updated{.user = object.required<profiles::VerifiedUserWire>("user")};
        return object.finish(std::move(updated));
    }
};

namespace profiles {
namespace {

// The charset parameter of a Content-Type, lower-cased and unquoted; empty when none is named.
std::string charset_of(std::string_view content_type) {
    std::string const lower = ascii_lower(content_type);
    std::size_t at = lower.find(';');
    while (at != std::string::npos) {
        std::size_t const next = lower.find(';', at + 1);
        // After the last ';', next is npos and the computed length runs past the end; substr
        // clamps it, so the final parameter needs no special case. The header text/html;
        // charset="UTF-8" gives utf-8.
        std::string parameter = unicode::trim(std::string_view(lower).substr(at + 1, next - at - 1));
        if (parameter.starts_with("charset=")) {
            std::string value = unicode::trim(std::string_view(parameter).substr(8));
            // The size check keeps a lone quote from counting as both the opening and the closing
            // one.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return value;
        }
        at = next;
    }
    return {};
}

// Latin-1 maps each byte to the code point of the same number; everything else is read as
// UTF-8, which also covers ASCII. An unknown charset falls back to UTF-8 rather than losing the
// vendor's explanation.
std::string decode_body(std::string_view body, std::string_view content_type) {
    std::string const charset = charset_of(content_type);
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1" || charset == "windows-1252") {
        std::string text;
        text.reserve(body.size());
        for (unsigned char const byte : body) {
            if (byte < 0x80) {
                text.push_back(static_cast<char>(byte));
            } else {
                // Two-byte UTF-8: the top two bits go into the lead byte, the low six into the
                // continuation. Byte 0xE9 becomes 0xC3 0xA9.
                text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
                text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
            }
        }
        return text;
    }
    return unicode::to_valid_utf8(body);
}

}  // namespace

Result<VerifiedUserWire> read_account_reply(std::string_view body) {
    auto account = TRY(read_text<DataEnvelope<VerifiedUserWire>>(body));
    // A member of a local is not moved implicitly on return; the explicit move avoids copying its
    // strings.
    return std::move(account.data);
}

Result<std::vector<VerifiedOrganizationWire>> read_workspaces_reply(std::string_view body) {
    auto workspaces = TRY(read_text<DataEnvelope<std::vector<VerifiedOrganizationWire>>>(body));
    return std::move(workspaces.data);
}

Result<VerifiedUserWire> read_profile_updated_reply(std::string_view body) {
    auto updated = TRY(read_text<DataEnvelope<ProfileUpdatedWire>>(body));
    return std::move(updated.data.user);
}

std::string vendor_error_text(std::string_view label, int status, std::string_view content_type,
                              std::string_view body) {
    std::string const status_text = http::status_text(status);
    // Decoding comes first so that trimming and cutting work on valid UTF-8. Trimming precedes the
    // cut, so leading blanks use up none of the limit, and a body of blanks alone gets the short
    // message.
    std::string const text = unicode::trim(decode_body(body, content_type));
    if (text.empty()) return fmt::format("{} failed (HTTP {})", label, status_text);
    return fmt::format("{} failed (HTTP {}): {}", label, status_text,
                       unicode::cut_to_scalars(text, kVendorErrorBodyLimit));
}

}  // namespace profiles
}  // namespace tavro
