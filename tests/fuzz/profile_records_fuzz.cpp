// The vendor's account replies on arbitrary text: a reply is taken exactly when it is well-formed
// JSON of the right shape (no repeated key), with the values the text holds; taken values written
// back read the same; a refusal is the reader's text with its position. The wording of a failed
// reply: the first line is the Content-Type, the rest the body, decoded by the charset named.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_status.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "profiles/vendor_profile_records.hpp"

namespace {

using tavro::profiles::VerifiedOrganizationWire;
using tavro::profiles::VerifiedUserWire;

// A refusal by any of the three reply readers must say where it stopped; this looks only for the
// marker text, not for the numbers after it.
bool has_position(std::string_view message) { return message.find(" at line ") != std::string_view::npos; }

// The document when the text is well-formed and repeats no key, else none.
std::optional<nlohmann::json> plain_document(std::string_view text) {
    // Malformed text and a repeated key both give none. With no root, the checks below have no
    // values to compare, so a reply that is still taken is held only to being well-formed and to
    // its round trip.
    auto document = tavro::parse_strict(text);
    if (!document || !document->duplicate_keys().empty()) return std::nullopt;
    return std::move(*document).take_root();
}

// The user the object holds, judged here from the document alone.
std::optional<VerifiedUserWire> user_of(nlohmann::json const& value) {
    if (!value.is_object()) return std::nullopt;
    // A missing member and one that is not a string look the same to the caller: either one makes
    // the whole user none.
    auto text = [&](char const* key) -> std::optional<std::string> {
        auto found = value.find(key);
        if (found == value.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    auto id = text("id"), email = text("email"), name = text("name");
    if (!id || !email || !name) return std::nullopt;
    VerifiedUserWire user{.id = *id, .email = *email, .name = *name, .avatar_url = std::nullopt};
    // An absent avatar_url and an explicit null both leave the field empty, but a number, say,
    // refuses the whole user instead of being dropped.
    if (auto avatar = value.find("avatar_url"); avatar != value.end() && !avatar->is_null()) {
        if (!avatar->is_string()) return std::nullopt;
        user.avatar_url = avatar->get<std::string>();
    }
    return user;
}

// One bad element refuses the whole list, while an empty array is a valid, empty list and not
// none. Other members of an element are ignored.
std::optional<std::vector<VerifiedOrganizationWire>> workspaces_of(nlohmann::json const& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<VerifiedOrganizationWire> workspaces;
    for (auto const& element : value) {
        if (!element.is_object()) return std::nullopt;
        auto id = element.find("id"), name = element.find("name"), personal = element.find("is_personal");
        if (id == element.end() || !id->is_string() || name == element.end() || !name->is_string() ||
            personal == element.end() || !personal->is_boolean())
            return std::nullopt;
        workspaces.push_back(
            {.id = id->get<std::string>(), .name = name->get<std::string>(), .is_personal = personal->get<bool>()});
    }
    return workspaces;
}

// The member `key` of an object root, when the root is one (the reader also takes the array form,
// which is judged only by its round trip).
nlohmann::json const* member(std::optional<nlohmann::json> const& root, char const* key) {
    // The pointer returned points into `root`, so it is good only while the caller's document
    // lives. A member holding JSON null still gives a non-null pointer; null means the key or the
    // object is absent.
    if (!root || !root->is_object()) return nullptr;
    auto found = root->find(key);
    return found == root->end() ? nullptr : &*found;
}

nlohmann::json user_json(VerifiedUserWire const& user) {
    return {{"id", user.id},
            {"email", user.email},
            {"name", user.name},
            {"avatar_url", user.avatar_url ? nlohmann::json(*user.avatar_url) : nlohmann::json(nullptr)}};
}

// Compares the reader with `user_of` in both directions: a refusal requires that nothing could be
// judged from the document, and a taken reply must equal the judged user when the root is an
// object.
void check_account(std::string_view text, std::optional<nlohmann::json> const& root) {
    auto const read = tavro::profiles::read_account_reply(text);
    nlohmann::json const* data = member(root, "data");
    std::optional<VerifiedUserWire> const judged = data ? user_of(*data) : std::nullopt;
    if (!read) {
        FUZZ_CHECK(has_position(read.error().message), read.error().message);
        FUZZ_CHECK(!judged, text);
        return;
    }
    // Parsed again instead of testing `root`, because `root` is also empty for well-formed text
    // that repeats a key.
    FUZZ_CHECK(tavro::parse_strict(text).has_value(), text);
    if (root && root->is_object()) FUZZ_CHECK(judged && *judged == *read, text);
    auto const again = tavro::profiles::read_account_reply(nlohmann::json{{"data", user_json(*read)}}.dump());
    FUZZ_CHECK(again && *again == *read, text);
}

void check_profile_updated(std::string_view text, std::optional<nlohmann::json> const& root) {
    auto const read = tavro::profiles::read_profile_updated_reply(text);
    nlohmann::json const* data = member(root, "data");
    // `contains` has to come first: on a const object, operator[] with a missing key is undefined.
    nlohmann::json const* user = data && data->is_object() && data->contains("user") ? &(*data)["user"] : nullptr;
    std::optional<VerifiedUserWire> const judged = user ? user_of(*user) : std::nullopt;
    if (!read) {
        FUZZ_CHECK(has_position(read.error().message), read.error().message);
        FUZZ_CHECK(!judged, text);
        return;
    }
    FUZZ_CHECK(tavro::parse_strict(text).has_value(), text);
    // `data` must be an object here as well as the root. When it has another form, `judged` is
    // empty even if the reader takes the reply, so only the round trip below applies.
    if (root && root->is_object() && data && data->is_object()) FUZZ_CHECK(judged && *judged == *read, text);
    auto const again =
        tavro::profiles::read_profile_updated_reply(nlohmann::json{{"data", {{"user", user_json(*read)}}}}.dump());
    FUZZ_CHECK(again && *again == *read, text);
}

void check_workspaces(std::string_view text, std::optional<nlohmann::json> const& root) {
    auto const read = tavro::profiles::read_workspaces_reply(text);
    nlohmann::json const* data = member(root, "data");
    auto const judged = data ? workspaces_of(*data) : std::nullopt;
    if (!read) {
        FUZZ_CHECK(has_position(read.error().message), read.error().message);
        FUZZ_CHECK(!judged, text);
        return;
    }
    FUZZ_CHECK(tavro::parse_strict(text).has_value(), text);
    // `workspaces_of` refuses elements that are not objects, so values are compared only when each
    // one is. An empty array passes `all_of`, and an empty list is then expected from the reader.
    bool const all_objects = data && data->is_array() &&
                             std::all_of(data->begin(), data->end(), [](auto const& e) { return e.is_object(); });
    if (all_objects) FUZZ_CHECK(judged && *judged == *read, text);
    // Starts as an array and not as a default value, which would be null: an empty list must be
    // written back as [].
    nlohmann::json written = nlohmann::json::array();
    for (auto const& workspace : *read)
        written.push_back({{"id", workspace.id}, {"name", workspace.name}, {"is_personal", workspace.is_personal}});
    auto const again = tavro::profiles::read_workspaces_reply(nlohmann::json{{"data", written}}.dump());
    FUZZ_CHECK(again && *again == *read, text);
}

// The charset as a reader of the header sees it: any parameter, any case, quoted or not.
std::string named_charset(std::string_view content_type) {
    std::string lower(content_type);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Whatever precedes the first ';' is the media type and is never searched. For `text/plain;
    // charset="Latin1"` the search starts at index 10, the trimmed parameter is
    // `charset="latin1"`, and the result is `latin1`. The first charset parameter wins; with none
    // the result is empty.
    std::size_t start = lower.find(';');
    while (start != std::string::npos) {
        std::size_t const end = lower.find(';', start + 1);
        // For the last parameter `end` is npos, so the length is huge and substr cuts it to the
        // rest of the string. `start` then becomes npos and ends the loop.
        std::string const parameter = tavro::unicode::trim(std::string_view(lower).substr(start + 1, end - start - 1));
        if (parameter.rfind("charset=", 0) == 0) {
            std::string value = tavro::unicode::trim(std::string_view(parameter).substr(8));
            // The size test keeps a lone quote, which is both front and back, from being stripped
            // as a pair.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return value;
        }
        start = end;
    }
    return {};
}

std::string latin1_as_utf8(std::string_view bytes) {
    std::u32string points(bytes.begin(), bytes.end());
    std::string text;
    for (char32_t const point : points) {
        // Where char is signed, a byte such as 0xE9 was widened to 0xFFFFFFE9 above; the cast
        // brings back 0xE9, which is 233. It is then written as 0xC0 + 3 and 0x80 + 41, the bytes
        // C3 A9.
        unsigned const p = static_cast<unsigned char>(point);
        if (p < 0x80) {
            text += static_cast<char>(p);
        } else {
            text += static_cast<char>(0xC0 + p / 64);
            text += static_cast<char>(0x80 + p % 64);
        }
    }
    return text;
}

void check_error_text(std::string_view text) {
    if (text.empty()) return;
    // The first byte picks a status from 400 to 599, for example 250 gives 450, and is then
    // removed so that it is not read as part of the Content-Type.
    int const status = 400 + static_cast<unsigned char>(text[0]) % 200;
    text.remove_prefix(1);
    std::size_t const line_end = text.find('\n');
    std::string_view const content_type = text.substr(0, line_end);
    // Without a line feed the whole text is the Content-Type and the body is empty, so the message
    // should be the head alone.
    std::string_view const body = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);

    std::string const message = tavro::profiles::vendor_error_text("Avatar upload", status, content_type, body);
    std::string const head = "Avatar upload failed (HTTP " + tavro::http::status_text(status) + ")";
    FUZZ_CHECK(message.rfind(head, 0) == 0, message);
    FUZZ_CHECK(tavro::unicode::is_valid_utf8(message), message);

    std::string const charset = named_charset(content_type);
    bool const latin1 =
        charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1" || charset == "windows-1252";
    // Any other charset, or none, is read as UTF-8 and repaired, which keeps the message valid
    // UTF-8 for arbitrary bytes. Trimming comes after decoding and before the cut to 300, so
    // surrounding blanks use up none of that limit and a body of blanks counts as empty.
    std::string const decoded =
        tavro::unicode::trim(latin1 ? latin1_as_utf8(body) : tavro::unicode::to_valid_utf8(body));
    std::string const expected = decoded.empty() ? head : head + ": " + tavro::unicode::cut_to_scalars(decoded, 300);
    FUZZ_CHECK(message == expected, message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const text = tavro::fuzz::bytes(data, size);
    // Parsed once and shared by the three reply checks, which keep pointers into it; it has to
    // outlive them. The error text check takes the same bytes as raw input and needs no document.
    auto const root = plain_document(text);
    check_account(text, root);
    check_profile_updated(text, root);
    check_workspaces(text, root);
    check_error_text(text);
    return 0;
}
