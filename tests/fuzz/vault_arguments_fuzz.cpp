// The page's arguments to the vault commands, as the dispatcher hands them over (a value the strict
// reader took, so 127 levels deep at most): each record is taken exactly when a reader of the
// target's own takes it (object or array form, unknown members ignored, an optional member absent or
// null, fields a list of name and value texts), with the value's texts; a refusal is one of the
// reader's forms. An id argument is taken exactly when its trimmed text, the URN prefix in any case,
// is one of the four UUID spellings, and gives those digits; its canonical and URN forms read the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "uuid_forms.hpp"
#include "vault/delegation_commands.hpp"
#include "vault/item_commands.hpp"
#include "vault/vault_commands.hpp"

namespace {

using namespace tavro;
using namespace tavro::vault;
using nlohmann::json;

// Text must be a string. OptionalText may also be null, and is the one kind that may be absent.
// Fields is an array whose elements each go through read_field.
enum class Kind { Text, OptionalText, Fields };
// The order of a record's members matters as much as their keys: the object form is looked up by
// key, but the array form is matched by position.
struct Member {
    char const* key;
    Kind kind;
};

std::optional<json> read_member(json const& value, Kind kind);

// A field: {"name", "value"} as an object, or a [name, value] array.
std::optional<json> read_field(json const& value) {
    static std::vector<Member> const kField{{"name", Kind::Text}, {"value", Kind::Text}};
    std::vector<json> out;
    for (std::size_t i = 0; i < kField.size(); ++i) {
        json const* member = nullptr;
        if (value.is_object()) {
            auto found = value.find(kField[i].key);
            // This points into the caller's value and copies nothing, so null can stand for an
            // absent member.
            if (found != value.end()) member = &*found;
        } else if (value.is_array()) {
            // An array that is too long is refused here. One that is too short leaves member null
            // and is refused below, so ["a"] fails at the second member.
            if (value.size() > kField.size()) return std::nullopt;
            if (i < value.size()) member = &value[i];
        } else {
            return std::nullopt;
        }
        if (member == nullptr || !member->is_string()) return std::nullopt;
        out.push_back(*member);
    }
    // Both spellings come out as one array form, the one fields_json writes: {"value": "b",
    // "name": "a"} and ["a", "b"] both give ["a", "b"].
    return json::array({out[0], out[1]});
}

// Gives the member in the form it is compared in, or nothing when its type is wrong for the kind.
// Texts come back unchanged and a list of fields is rebuilt element by element.
std::optional<json> read_member(json const& value, Kind kind) {
    switch (kind) {
        case Kind::Text:
            if (!value.is_string()) return std::nullopt;
            return value;
        case Kind::OptionalText:
            if (!value.is_string() && !value.is_null()) return std::nullopt;
            return value;
        case Kind::Fields: {
            if (!value.is_array()) return std::nullopt;
            // Made an array from the start, so that an empty list compares as [] and not as null.
            json fields = json::array();
            for (auto const& element : value) {
                auto field = read_field(element);
                // One bad element refuses the whole list, and with it the record.
                if (!field) return std::nullopt;
                fields.push_back(std::move(*field));
            }
            return fields;
        }
    }
    // Each kind returns inside the switch, so this is reached only by a value outside the enum.
    return std::nullopt;
}

// The record's members by key, or nothing when the reference refuses it.
std::optional<json> reference(json const& value, std::vector<Member> const& members) {
    json out = json::object();
    // Surplus array elements are a refusal, while surplus object members go unnoticed because the
    // loop looks up only the keys it wants.
    if (value.is_array() && value.size() > members.size()) return std::nullopt;
    if (!value.is_object() && !value.is_array()) return std::nullopt;
    for (std::size_t i = 0; i < members.size(); ++i) {
        json const* member = nullptr;
        if (value.is_object()) {
            auto found = value.find(members[i].key);
            if (found != value.end()) member = &*found;
        } else if (i < value.size()) {
            member = &value[i];
        }
        if (member == nullptr) {
            // An absent optional member is written as null, the same as an explicit null and as
            // optional_json gives for an empty optional. With kCreateVault, ["a"] gives {"name":
            // "a", "description": null}.
            if (members[i].kind != Kind::OptionalText) return std::nullopt;
            out[members[i].key] = nullptr;
            continue;
        }
        auto read = read_member(*member, members[i].kind);
        if (!read) return std::nullopt;
        out[members[i].key] = std::move(*read);
    }
    return out;
}

// Builds each value's text from its pointer and length, so a zero byte inside it does not cut it
// short. The pairs have the same shape as read_field's result.
json fields_json(SecretFieldList const& fields) {
    json out = json::array();
    for (auto const& field : fields)
        out.push_back(json::array({field.name, std::string(field.value.data(), field.value.size())}));
    return out;
}

json optional_json(std::optional<std::string> const& text) { return text ? json(*text) : json(nullptr); }

// Reads the value with the product's reader and with reference, and fails when one takes it and
// the other does not. to_json turns the record back into JSON under the same keys as the member
// table, so that the two results can be compared whole.
template <class Record, class Members>
void check(json const& value, std::vector<Member> const& members, Members&& to_json) {
    auto read = read_value<Record>(value);
    auto const expected = reference(value, members);
    if (!read) {
        auto const& message = read.error().message;
        FUZZ_CHECK(!expected, value.dump());
        FUZZ_CHECK(message.starts_with("missing field `") || message.starts_with("invalid type: ") ||
                       message.starts_with("invalid length "),
                   message);
        if (message.starts_with("missing field `")) {
            bool named = false;
            // The missing member must be one of this record's own. "name" and "value" are let
            // through for every record, because an element of a fields list can lack them too.
            for (auto const& member : members)
                named = named || message == std::string("missing field `") + member.key + "`" ||
                        message == "missing field `name`" || message == "missing field `value`";
            FUZZ_CHECK(named, message);
        }
        return;
    }
    FUZZ_CHECK(expected.has_value(), value.dump());
    // Objects compare by key and value, so the order in which to_json lists the members does not
    // matter.
    FUZZ_CHECK(to_json(*read) == *expected, value.dump());
}

// In this table and those below, the order is the array form's order and the keys are those the
// matching lambda writes in LLVMFuzzerTestOneInput. A change to one needs the same change to the
// other.
std::vector<Member> const kSecretField{{"name", Kind::Text}, {"value", Kind::Text}};
// The array form needs a null to skip the item id: ["v", null, "t", "s", []] is taken, while ["v",
// "t", "s", []] puts the list where serviceName belongs and is refused.
std::vector<Member> const kSaveApi{{"vaultId", Kind::Text},
                                   {"itemId", Kind::OptionalText},
                                   {"title", Kind::Text},
                                   {"serviceName", Kind::Text},
                                   {"fields", Kind::Fields}};
std::vector<Member> const kCreateApi{
    {"masterPassword", Kind::Text}, {"title", Kind::Text}, {"serviceName", Kind::Text}, {"fields", Kind::Fields}};
std::vector<Member> const kSaveEmployee{
    {"deploymentId", Kind::Text}, {"title", Kind::Text}, {"serviceName", Kind::Text}, {"fields", Kind::Fields}};
std::vector<Member> const kListDelegations{{"deploymentId", Kind::Text}};
std::vector<Member> const kGetDelegation{{"requestId", Kind::Text}};
std::vector<Member> const kUnlock{{"masterPassword", Kind::Text}};
std::vector<Member> const kSetup{
    {"masterPassword", Kind::Text}, {"displayName", Kind::Text}, {"vaultName", Kind::Text}};
std::vector<Member> const kCreateVault{{"name", Kind::Text}, {"description", Kind::OptionalText}};

// Changes ASCII letters only, which is enough for the hex digits it is given.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Normalises the text the way the argument reader is expected to, then lets uuid_digits decide
// whether it is a UUID. Both must agree on taking it and on the digits.
void check_id(std::string_view text) {
    auto const read = read_id_argument(text, "vault_id");
    std::string trimmed = unicode::trim(text);
    // uuid_digits knows the prefix in lower case only, so any other case of it is rewritten first.
    // The size test leaves out a prefix with nothing after it.
    if (trimmed.size() > 9 && ascii_iequals(std::string_view(trimmed).substr(0, 9), "urn:uuid:"))
        trimmed.replace(0, 9, "urn:uuid:");
    auto const digits = fuzz::uuid_digits(trimmed);
    if (!read) {
        FUZZ_CHECK(!digits, text);
        FUZZ_CHECK(read.error().message.starts_with("Invalid vault_id: "), read.error().message);
        return;
    }
    // uuid_digits gives lower-case digits, so this also requires to_string to write lower case.
    FUZZ_CHECK(digits && *digits == fuzz::without_hyphens(read->to_string()), text);
    auto const canonical = read_id_argument(read->to_string(), "vault_id");
    FUZZ_CHECK(canonical && *canonical == *read, text);
    // One text tries everything the reader should overlook: a leading space, a trailing tab, a
    // prefix in mixed case and upper-case digits.
    auto const urn = read_id_argument(" URN:uuid:" + upper(read->to_string()) + "\t", "vault_id");
    FUZZ_CHECK(urn && *urn == *read, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const input = fuzz::bytes(data, size);
    // The raw input is tried as an id before it is parsed, so texts that are not JSON reach
    // check_id as well.
    if (unicode::is_valid_utf8(input)) check_id(input);
    auto const parsed = parse_strict(input);
    if (!parsed) return 0;
    // This refers into parsed, which has to outlive the checks below.
    auto const& value = parsed->root();

    // The same value is put to every record type, whichever it suits, so a value that fits one
    // record also tests the refusals of the others.
    check<PasswordsSecretFieldInput>(value, kSecretField, [](PasswordsSecretFieldInput const& field) {
        return json{{"name", field.name}, {"value", std::string(field.value.data(), field.value.size())}};
    });
    check<SavePasswordsApiCredentialRequest>(value, kSaveApi, [](SavePasswordsApiCredentialRequest const& request) {
        return json{{"vaultId", request.vault_id},
                    {"itemId", optional_json(request.item_id)},
                    {"title", request.title},
                    {"serviceName", request.service_name},
                    {"fields", fields_json(request.fields)}};
    });
    check<CreatePasswordsApiCredentialRequest>(
        value, kCreateApi, [](CreatePasswordsApiCredentialRequest const& request) {
            // The password is copied out as plain text so that it can be compared with the JSON
            // string.
            return json{{"masterPassword", std::string(request.master_password.expose())},
                        {"title", request.title},
                        {"serviceName", request.service_name},
                        {"fields", fields_json(request.fields)}};
        });
    check<SavePasswordsEmployeeCredentialRequest>(value, kSaveEmployee,
                                                  [](SavePasswordsEmployeeCredentialRequest const& request) {
                                                      return json{{"deploymentId", request.deployment_id},
                                                                  {"title", request.title},
                                                                  {"serviceName", request.service_name},
                                                                  {"fields", fields_json(request.fields)}};
                                                  });
    check<ListPasswordsAgentDelegationsRequest>(value, kListDelegations,
                                                [](ListPasswordsAgentDelegationsRequest const& request) {
                                                    return json{{"deploymentId", request.deployment_id}};
                                                });
    check<GetPasswordsAgentDelegationRequest>(
        value, kGetDelegation,
        [](GetPasswordsAgentDelegationRequest const& request) { return json{{"requestId", request.request_id}}; });
    check<UnlockPasswordsVaultRequest>(value, kUnlock, [](UnlockPasswordsVaultRequest const& request) {
        return json{{"masterPassword", std::string(request.master_password.expose())}};
    });
    check<SetupPasswordsVaultRequest>(value, kSetup, [](SetupPasswordsVaultRequest const& request) {
        return json{{"masterPassword", std::string(request.master_password.expose())},
                    {"displayName", request.display_name},
                    {"vaultName", request.vault_name}};
    });
    check<CreatePasswordsVaultRequest>(value, kCreateVault, [](CreatePasswordsVaultRequest const& request) {
        return json{{"name", request.name}, {"description", optional_json(request.description)}};
    });

    // Every text the arguments hold as an id.
    if (value.is_string()) check_id(value.get_ref<std::string const&>());
    // Iterating an object gives its member values, not its keys. Only the top level is looked at,
    // so texts inside a fields list are not tried as ids.
    if (value.is_object() || value.is_array()) {
        for (auto const& member : value)
            if (member.is_string()) check_id(member.get_ref<std::string const&>());
    }
    return 0;
}
