/*
 * Asks the service for its hosted agent, checks and pins the key it names, and seals vault keys to
 * that key. The contact function signs and posts the request, validates the key, then runs the pin
 * check off the coroutine; its answer holds either an agent or a refusal. That agent is what the
 * grant function takes, one vault per call. The pins live in the credential store, and a mutex per
 * profile orders the checks and removals of a pin.
 */
#include "vault/desktop_agent.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/secret.hpp"
#include "core/unicode.hpp"
#include "credentials/credential_descriptors.hpp"
#include "credentials/credential_store.hpp"
#include "gateway/vendor_envelope.hpp"
#include "vault/crypto/blob.hpp"
#include "vault/crypto/vault_encryption.hpp"
#include "vault/passwords_client.hpp"

namespace tavro::vault {

namespace asio = boost::asio;

namespace {

// The grant signature covers this number while the request body carries the word "write" for the
// same level, so the two have to be changed together.
constexpr std::uint8_t kWriteAccessLevel = 2;

auto& agent_log() {
    static auto& log = log::get("vault");
    return log;
}

// The account name contains the profile id, so profiles do not share a pin: profile "p1" is stored
// as "tavro.passwords.desktop-agent.p1". With another name format the existing pins would no
// longer be found, and the next contact would pin whatever key it is given.
CredentialDescriptor agent_pin_descriptor(std::string_view profile_id) {
    std::string account = fmt::format("tavro.passwords.desktop-agent.{}", profile_id);
    return CredentialDescriptor{
        .account = account,
        .label = "Tavro Passwords desktop agent",
        .legacy_store = {},
        .legacy_key = {},
        .index_category = std::string(kProfileFixedCredentials),
        .index_entry = account,
        .legacy_fallback = LegacyFallback::No,
    };
}

// Pins are compared as text, so the same agent must give the same bytes each time. nlohmann::json
// keeps its keys sorted and dump() adds no spaces, which ensures that. Renaming a key or adding a
// field would make the stored pins differ and be reported as a changed key.
std::string pin_text(DesktopMcpAgent const& agent) {
    return nlohmann::json{{"identity_id", agent.identity_id.to_string()},
                          {"kem_public_key", base64_encode(std::span<std::uint8_t const>(agent.kem_public_key))}}
        .dump();
}

// The inner guard protects the map alone and is released on return. The returned reference stays
// valid after that because entries are not erased and the mutex is a heap object of its own. The
// transparent comparator lets the lookup use the string_view without building a string.
std::mutex& pin_mutex(std::string_view profile_id) {
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> by_profile;
    std::lock_guard const lock(guard);
    auto found = by_profile.find(profile_id);
    if (found == by_profile.end())
        found = by_profile.emplace(std::string(profile_id), std::make_unique<std::mutex>()).first;
    return *found->second;
}

// Wiped on every path, whichever way the grant ends.
struct WipedGrantBytes {
    Bytes bytes;
    ~WipedGrantBytes() { wipe_memory(bytes.data(), bytes.size()); }
};

}  // namespace

Result<EnsureHostedAgentIdentityRequest> signed_desktop_mcp_agent_request_at(IdentitySigningPrivateKey const& key,
                                                                             std::int64_t seconds) {
    if (seconds < 0) return fail(fmt::format("system clock is before unix epoch: {} seconds before it", -seconds));
    EnsureHostedAgentIdentityRequest request;
    request.issued_at = seconds;
    // The nonce makes two requests signed within the same second differ.
    request.nonce = new_uuid_v4_string();
    // The signature is made over this dumped text, so the time and the nonce must both be set
    // before it; changing either one afterwards would leave a signature that no longer matches the
    // request.
    std::string const payload = ensure_payload_value(request.issued_at, request.nonce).dump();
    auto signature = sign(key.bytes(), as_bytes(payload));
    if (!signature) return fail(signature.error().to_error());
    request.signature = base64_encode(std::span<std::uint8_t const>(*signature));
    return request;
}

Result<EnsureHostedAgentIdentityRequest> signed_desktop_mcp_agent_request(IdentitySigningPrivateKey const& key) {
    // duration_cast drops the fraction, so a clock at 1700000000.9 seconds is sent as 1700000000.
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    return signed_desktop_mcp_agent_request_at(key, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

Result<bool> check_desktop_mcp_agent_pin(AppHandle& app, std::string_view profile_id, DesktopMcpAgent const& agent) {
    // Two first contacts at once (an unlock and a create) must not each find no pin and store
    // their own key: the read, the comparison and the store are one step per profile.
    std::lock_guard const one_step(pin_mutex(profile_id));
    auto const descriptor = agent_pin_descriptor(profile_id);
    auto stored = TRY(credential_store::read(app, descriptor));
    std::string const seen = pin_text(agent);
    // An empty result means that no pin exists. A store that could not be read has already
    // returned its error above, so a read failure is not taken for a first contact.
    if (!stored) {
        TRY(credential_store::store(app, descriptor, Secret(seen)));
        return true;
    }
    // The stored pin is left untouched on a mismatch, so later checks with the other key keep
    // failing until the pin is removed. After a removal the next check finds nothing and pins the
    // agent it is given.
    if (stored->expose() != seen) return fail(ErrorKind::Unauthorized, std::string(kAgentKeyChanged));
    return false;
}

Result<bool> remove_desktop_mcp_agent_pin(AppHandle& app, std::string_view profile_id) {
    std::lock_guard const one_step(pin_mutex(profile_id));
    auto const descriptor = agent_pin_descriptor(profile_id);
    auto stored = TRY(credential_store::read(app, descriptor));
    if (!stored) return false;
    TRY(credential_store::remove(app, descriptor));
    return true;
}

asio::awaitable<Result<AgentContact>> ensure_desktop_mcp_agent(AppHandle& app, http::HttpClient& client,
                                                               std::string profile_id,
                                                               IdentitySigningPrivateKey const& key) {
    auto request = CO_TRY(signed_desktop_mcp_agent_request(key));
    auto sent = co_await passwords_request(app, client, profile_id, "POST", "/identities/agents/hosted/ensure",
                                           ensure_request_value(request).dump());
    auto response = CO_TRY(std::move(sent));
    auto record = CO_TRY(parse_data_response<IdentityRecord>(response));
    auto key_bytes = CO_TRY(decode_b64(record.kem_public_key, "agent kem_public_key"));
    // Checked before the pin is read or written: a key nothing can be sealed to safely is never pinned.
    auto checked = IdentityKemPublicKey::from_peer(key_bytes);
    if (!checked) {
        // An invalid key becomes a refusal inside a successful result. Other crypto errors say
        // nothing about the key itself and are returned as errors.
        if (checked.error().kind() != CryptoErrorKind::InvalidKey) co_return fail(checked.error().to_error());
        agent_log().warn("[passwords] Refused the Tavro Passwords Desktop MCP agent key: {}",
                         checked.error().message());
        co_return AgentContact{.agent = std::nullopt,
                               .refusal = AgentRefusal{.message = std::string(kAgentKeyInvalid), .key_changed = false},
                               .newly_pinned = false};
    }
    DesktopMcpAgent agent{.identity_id = record.identity_id, .kem_public_key = {}};
    std::copy(checked->bytes().begin(), checked->bytes().end(), agent.kem_public_key.begin());
    // Waiting for the profile's mutex and using the credential store can block, so the check is
    // handed to run_blocking. The lambda owns copies of the profile id and the agent but holds app
    // by reference, so app must outlive the task.
    auto pinning = run_blocking(
        app.runtime(), [&app, profile_id, agent] { return check_desktop_mcp_agent_pin(app, profile_id, agent); });
    auto pinned = co_await std::move(pinning);
    if (!pinned) {
        // The changed key is told apart from store errors by its message, not by its error kind.
        // The check must therefore go on failing with exactly this constant, or a refusal would
        // come out as an ordinary error.
        if (pinned.error().message != kAgentKeyChanged) co_return fail(std::move(pinned).error());
        co_return AgentContact{.agent = std::nullopt,
                               .refusal = AgentRefusal{.message = std::string(kAgentKeyChanged), .key_changed = true},
                               .newly_pinned = false};
    }
    co_return AgentContact{.agent = agent, .refusal = std::nullopt, .newly_pinned = *pinned};
}

// Looks for a status inside the body, since a reply that passed the HTTP check can still carry an
// upstream failure. A data object with "status": 409 gives AlreadyGranted, 422 gives a network
// error, and 201 goes on to the payload check below.
Result<GrantOutcome> membership_grant_outcome_from_body(std::string_view body) {
    auto parsed = parse_strict(body);
    if (!parsed) return fail(std::move(parsed).error());
    nlohmann::json const& whole = parsed->root();
    nlohmann::json const& data = gateway_envelope::unwrap_data_response(whole);
    if (data.is_object()) {
        auto const found = data.find("status");
        std::optional<std::uint64_t> status;
        if (found != data.end() && found->is_number_unsigned()) status = found->get<std::uint64_t>();
        // A non-negative number held as a signed integer is accepted too. A negative or
        // non-numeric status leaves the optional empty, and an empty optional matches neither test
        // below.
        if (found != data.end() && found->is_number_integer() && !found->is_number_unsigned() &&
            found->get<std::int64_t>() >= 0)
            status = static_cast<std::uint64_t>(found->get<std::int64_t>());
        if (status == 409u) return GrantOutcome::AlreadyGranted;
        if (status && *status >= 400) {
            return fail(ErrorKind::Network,
                        fmt::format("Tavro Passwords request failed with upstream HTTP {}: {}", *status,
                                    truncate_error_body(gateway_envelope::unwrap_publisher_body(whole).dump())));
        }
    }
    auto payload = parse_publisher_payload(gateway_envelope::unwrap_publisher_body(whole));
    if (!payload) return fail(std::move(payload).error());
    ReadContext context;
    // The "data" member is required but its value is discarded; an error from finish() turns the
    // outcome into a failure.
    ObjectReader object(*payload, context, "struct DataResponse");
    (void)object.required<nlohmann::json>("data");
    TRY(object.finish());
    return GrantOutcome::Granted;
}

asio::awaitable<Result<void>> grant_desktop_mcp_agent_vault_access(AppHandle& app, http::HttpClient& client,
                                                                   std::optional<std::string> profile_id,
                                                                   IdentitySigningPrivateKey const& key,
                                                                   DesktopMcpAgent agent, UnlockedVault vault) {
    // The key is sealed first because the signature covers the sealed bytes. It also covers the
    // vault id, the agent's id and the level, so the path and body of the request must name those
    // same values.
    auto sealed = wrap_vault_key_for_identity(vault.vault_key, KeyView(agent.kem_public_key));
    if (!sealed) co_return fail(sealed.error().to_error());
    WipedGrantBytes wrapped{std::move(*sealed)};
    auto signed_grant =
        sign_membership_grant(key.bytes(), vault.vault_id, agent.identity_id, kWriteAccessLevel, wrapped.bytes);
    if (!signed_grant) co_return fail(signed_grant.error().to_error());
    WipedGrantBytes signature{std::move(*signed_grant)};
    MembershipGrantRequest request{.identity_id = agent.identity_id,
                                   .wrapped_vault_key = base64_encode(std::span<std::uint8_t const>(wrapped.bytes)),
                                   .access_level = "write",
                                   .granted_signature = base64_encode(std::span<std::uint8_t const>(signature.bytes))};
    auto sent = co_await passwords_request(app, client, std::move(profile_id), "POST",
                                           fmt::format("/vaults/{}/memberships", vault.vault_id.to_string()),
                                           membership_grant_request_value(request).dump());
    auto response = CO_TRY(std::move(sent));
    // Tested before the general status check so that an existing membership ends as success
    // whatever that check makes of a 409.
    if (response.status == 409) co_return Result<void>{};
    CO_TRY(check_passwords_status(response));
    // The body is made valid UTF-8 before it is parsed. Granted and AlreadyGranted both end as
    // success here, so granting the same vault twice is harmless to the caller.
    auto outcome = membership_grant_outcome_from_body(unicode::to_valid_utf8(response.body));
    if (!outcome) co_return fail(std::move(outcome).error());
    co_return Result<void>{};
}

}  // namespace tavro::vault
