// The page's arguments to the vault commands, read before any request or session is touched: the
// readers of that outside input, in a file of their own so a fuzz target links them alone.
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "vault/delegation_commands.hpp"
#include "vault/item_commands.hpp"
#include "vault/vault_commands.hpp"

namespace tavro::vault {

// Turns an id typed or pasted by the page into a Uuid: trims the text, brings a URN prefix to
// lower case, then leaves the verdict on the rest to parse_uuid. `name` is only used to say in the
// error which argument was bad, so one reader serves every id argument.
Result<Uuid> read_id_argument(std::string_view text, std::string_view name) {
    std::string trimmed = unicode::trim(text);
    // The URN prefix in either letter case, as the hex digits are.
    constexpr std::string_view kUrn = "urn:uuid:";
    // The size test is strict, so a bare "urn:uuid:" with nothing after it goes to parse_uuid as
    // it stands. Prefix and replacement are both 9 characters, so the digits keep their place:
    // "URN:UUID:6F9A..." becomes "urn:uuid:6F9A...", with the digits' own case untouched.
    if (trimmed.size() > kUrn.size() && ascii_iequals(std::string_view(trimmed).substr(0, kUrn.size()), kUrn))
        trimmed.replace(0, kUrn.size(), kUrn);
    auto parsed = parse_uuid(trimmed);
    if (!parsed) return fail(ErrorKind::InvalidInput, fmt::format("Invalid {}: {}", name, parsed.error().message));
    return *parsed;
}

}  // namespace tavro::vault

namespace tavro {

namespace {

// A request refused after its fields were read leaves none of their values behind.
template <class Request>
Result<Request> finish_wiping_fields(ObjectReader& object, Request request) {
    // The readers get plain values from `required` and `optional`, not Results, so a missing or
    // mistyped key is reported here. Every reader must therefore end in finish() before its
    // request is used.
    auto done = object.finish();
    if (!done) {
        // Only `fields` is wiped, and it must happen before the return destroys `request`. Any
        // Request passed in needs a member of that name which wipe_field_values accepts.
        vault::wipe_field_values(request.fields);
        return fail(std::move(done).error());
    }
    return request;
}

}  // namespace

// The value leaves the reader in zeroing storage; the reader's own text is wiped here.
Result<vault::PasswordsSecretFieldInput> JsonRead<vault::PasswordsSecretFieldInput>::read(nlohmann::json const& value,
                                                                                          ReadContext& context) {
    ObjectReader object(value, context, "struct PasswordsSecretFieldInput");
    vault::PasswordsSecretFieldInput field;
    field.name = object.required<std::string>("name");
    std::string plain = object.required<std::string>("value");
    // The copy into zeroing storage has to come before the wipe, and the wipe before finish(), so
    // that the plain text is gone on both the success and the failure path.
    field.value = vault::ZString(plain);
    wipe(plain);
    // The result is kept in `done` rather than returned at once, because a refusal must first wipe
    // the value already stored in `field`.
    auto done = object.finish();
    if (!done) {
        wipe(field.value);
        return fail(std::move(done).error());
    }
    return field;
}

Result<vault::SavePasswordsApiCredentialRequest> JsonRead<vault::SavePasswordsApiCredentialRequest>::read(
    nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct SavePasswordsApiCredentialRequest");
    vault::SavePasswordsApiCredentialRequest request;
    request.vault_id = object.required<std::string>("vaultId");
    // The one key of this request that may be left out; the others are required.
    request.item_id = object.optional<std::string>("itemId");
    request.title = object.required<std::string>("title");
    request.service_name = object.required<std::string>("serviceName");
    request.fields = object.required<vault::SecretFieldList>("fields");
    return finish_wiping_fields(object, std::move(request));
}

Result<vault::CreatePasswordsApiCredentialRequest> JsonRead<vault::CreatePasswordsApiCredentialRequest>::read(
    nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct CreatePasswordsApiCredentialRequest");
    vault::CreatePasswordsApiCredentialRequest request;
    // A named string is needed because Secret::take wipes the string it is given. Taking it before
    // the other keys are read means a later refusal finds no plain password left here.
    std::string password = object.required<std::string>("masterPassword");
    request.master_password = Secret::take(password);
    request.title = object.required<std::string>("title");
    request.service_name = object.required<std::string>("serviceName");
    request.fields = object.required<vault::SecretFieldList>("fields");
    return finish_wiping_fields(object, std::move(request));
}

Result<vault::SavePasswordsEmployeeCredentialRequest> JsonRead<vault::SavePasswordsEmployeeCredentialRequest>::read(
    nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct SavePasswordsEmployeeCredentialRequest");
    vault::SavePasswordsEmployeeCredentialRequest request;
    request.deployment_id = object.required<std::string>("deploymentId");
    request.title = object.required<std::string>("title");
    request.service_name = object.required<std::string>("serviceName");
    request.fields = object.required<vault::SecretFieldList>("fields");
    // Ends through the wiping helper, as every request carrying `fields` must; a plain
    // object.finish(std::move(request)) would skip the wipe on refusal.
    return finish_wiping_fields(object, std::move(request));
}

Result<vault::ListPasswordsAgentDelegationsRequest> JsonRead<vault::ListPasswordsAgentDelegationsRequest>::read(
    nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct ListPasswordsAgentDelegationsRequest");
    vault::ListPasswordsAgentDelegationsRequest request;
    request.deployment_id = object.required<std::string>("deploymentId");
    // Nothing secret was read, so finish() can take the request and give back either it or the
    // error.
    return object.finish(std::move(request));
}

Result<vault::GetPasswordsAgentDelegationRequest> JsonRead<vault::GetPasswordsAgentDelegationRequest>::read(
    nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct GetPasswordsAgentDelegationRequest");
    vault::GetPasswordsAgentDelegationRequest request;
    request.request_id = object.required<std::string>("requestId");
    return object.finish(std::move(request));
}

// The password leaves the reader in a Secret; the read's own std::string is wiped by Secret::take.
Result<vault::UnlockPasswordsVaultRequest> JsonRead<vault::UnlockPasswordsVaultRequest>::read(
    nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct UnlockPasswordsVaultRequest");
    std::string password = object.required<std::string>("masterPassword");
    // Must stay ahead of the TRY below, which returns early on a refused object and would
    // otherwise leave the password in the plain string.
    Secret secret = Secret::take(password);
    TRY(object.finish());
    return vault::UnlockPasswordsVaultRequest{.master_password = std::move(secret)};
}

Result<vault::SetupPasswordsVaultRequest> JsonRead<vault::SetupPasswordsVaultRequest>::read(nlohmann::json const& value,
                                                                                            ReadContext& context) {
    ObjectReader object(value, context, "struct SetupPasswordsVaultRequest");
    std::string password = object.required<std::string>("masterPassword");
    std::string display_name = object.required<std::string>("displayName");
    std::string vault_name = object.required<std::string>("vaultName");
    auto done = object.finish();
    // Runs between finish() and the test of its result, so the plain password is wiped whether or
    // not the object is accepted. Moving the test above this line would lose that on refusal.
    Secret secret = Secret::take(password);
    if (!done) return fail(std::move(done).error());
    return vault::SetupPasswordsVaultRequest{.master_password = std::move(secret),
                                             .display_name = std::move(display_name),
                                             .vault_name = std::move(vault_name)};
}

Result<vault::CreatePasswordsVaultRequest> JsonRead<vault::CreatePasswordsVaultRequest>::read(
    nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct CreatePasswordsVaultRequest");
    vault::CreatePasswordsVaultRequest request;
    request.name = object.required<std::string>("name");
    // May be absent, while a missing name makes finish() refuse the request.
    request.description = object.optional<std::string>("description");
    return object.finish(std::move(request));
}

}  // namespace tavro
