#pragma once
// What the vendor's account API answers, read strictly (the JSON reader's texts, with their
// position), and the wording of an unsuccessful reply. Nothing here sends anything: the callers in
// profile_verification.cpp and profile_avatars.cpp do, so these readers can be driven on their own.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tavro {

namespace profiles {

// The vendor wraps every account reply in {"data": ...}; the wire records inside are the
// callers' own (named "struct ..." in the JSON reader's type errors).
template <class T>
struct DataEnvelope {
    T data;
};

// Characters (not bytes) of a failing reply's body kept in its message.
inline constexpr std::size_t kVendorErrorBodyLimit = 300;

struct VerifiedUserWire {
    std::string id;
    std::string email;
    std::string name;
    std::optional<std::string> avatar_url;
    bool operator==(VerifiedUserWire const&) const = default;
};

struct VerifiedOrganizationWire {
    std::string id;
    std::string name;
    bool is_personal = false;
    bool operator==(VerifiedOrganizationWire const&) const = default;
};

// GET /auth/me: {"data": {id, email, name, avatar_url}}.
Result<VerifiedUserWire> read_account_reply(std::string_view body);
// GET /users/me/organizations: {"data": [{id, name, is_personal}]}, in the vendor's order.
Result<std::vector<VerifiedOrganizationWire>> read_workspaces_reply(std::string_view body);
// PATCH /users/me: {"data": {"user": {id, email, name, avatar_url}}}.
Result<VerifiedUserWire> read_profile_updated_reply(std::string_view body);

// "{label} failed (HTTP {status})", followed by ": " and the first 300 characters of the trimmed
// body when there is one. The body is decoded by the charset its Content-Type names (UTF-8 when
// none); bytes that do not decode become U+FFFD.
std::string vendor_error_text(std::string_view label, int status, std::string_view content_type, std::string_view body);

}  // namespace profiles

template <class T>
struct JsonRead<profiles::DataEnvelope<T>> {
    static Result<profiles::DataEnvelope<T>> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct DataEnvelope");
        profiles::DataEnvelope<T> envelope{.data = object.template required<T>("data")};
        return object.finish(std::move(envelope));
    }
};

}  // namespace tavro
