/*
 * Carries out the page's vault commands: set up an account, unlock, lock, create a vault, report
 * state and forget the agent's pinned key. Unlocking fetches the account secrets and identity,
 * opens the keys, decrypts the vaults, shares owned ones with the desktop agent, and stores the
 * session only if account, profile and epoch are unchanged at the end. Setup uploads a new account
 * and then runs that same unlock. Creating a vault copies what it needs from the session, works
 * without the mutex and compares again before adding its result. Failures around the agent are
 * logged and never undo the vault work.
 */
#include "vault/vault_commands.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/ascii.hpp"
#include "core/encoding.hpp"
#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "vault/crypto/vault_encryption.hpp"
#include "vault/desktop_agent.hpp"
#include "vault/master_password.hpp"
#include "vault/passwords_client.hpp"

namespace tavro::vault {

namespace asio = boost::asio;
using nlohmann::ordered_json;

namespace {

// The level signed into the grant that a vault's creator makes to its own identity.
constexpr std::uint8_t kAdminAccessLevel = 3;
// Both limits count Unicode scalars and apply after trimming.
constexpr std::size_t kNameCharacters = 120;
constexpr std::size_t kDescriptionCharacters = 512;

auto& vault_log() {
    static auto& log = log::get("vault");
    return log;
}

// A buffer that held a sealed key, a signature or a ciphertext: zeroed whichever way the scope ends.
struct WipedBytes {
    Bytes bytes;
    // Runs on early co_return as well, which is why each sealed buffer is put into this holder as
    // soon as its step has succeeded.
    ~WipedBytes() { wipe_memory(bytes.data(), bytes.size()); }
};

std::string b64(ByteView bytes) { return base64_encode(bytes); }

// A cryptography failure as the page is shown it.
Error crypto_failure(CryptoError const& error) { return error.to_error(); }

// "  Work  " gives "Work", a blank name gives the fallback, and a name of 130 scalars keeps its
// first 120.
std::string cleaned_name(std::string_view raw, std::string_view fallback) {
    std::string trimmed = unicode::trim(raw);
    if (trimmed.empty()) return std::string(fallback);
    return unicode::cut_to_scalars(trimmed, kNameCharacters);
}

// An empty list gives [], never null, and the entries keep the order of the summaries.
ordered_json summaries_json(std::vector<PasswordsVaultSummary> const& summaries) {
    ordered_json list = ordered_json::array();
    for (auto const& summary : summaries) {
        ordered_json entry;
        entry["vaultId"] = summary.vault_id;
        entry["name"] = summary.name;
        entry["writable"] = summary.writable;
        entry["itemCount"] = summary.item_count;
        list.push_back(std::move(entry));
    }
    return list;
}

// The agent's part of a reply: its identity id when vaults are shared with it, the refusal when
// its key was refused, nothing when it could not be reached.
void put_agent_state(ordered_json& reply, std::optional<Uuid> const& agent,
                     std::optional<AgentRefusal> const& refusal) {
    if (agent) reply["mcpAgentIdentityId"] = agent->to_string();
    // The agent wins over a refusal, so a reply never carries both; with neither, no agent member
    // is written.
    if (!agent && refusal) {
        ordered_json refused;
        refused["message"] = refusal->message;
        refused["keyChanged"] = refusal->key_changed;
        reply["mcpAgentRefusal"] = std::move(refused);
    }
}

ordered_json unlock_response(std::vector<PasswordsVaultSummary> const& summaries, std::optional<Uuid> const& agent,
                             std::optional<AgentRefusal> const& refusal = std::nullopt) {
    ordered_json reply;
    reply["vaults"] = summaries_json(summaries);
    put_agent_state(reply, agent, refusal);
    return reply;
}

// The recovery key's display text: wiped whichever way the setup ends.
struct WipedDisplay {
    // Copying is deleted so that the one buffer wiped by the destructor is the only one this type
    // ever holds.
    ZeroingString text;
    WipedDisplay() = default;
    WipedDisplay(WipedDisplay const&) = delete;
    WipedDisplay& operator=(WipedDisplay const&) = delete;
    ~WipedDisplay() { wipe(text); }
};

// A record without a wrapped key counts in neither member. Of three records, one opened, one
// undecryptable and one without a key, the result is one vault and failed = 1.
struct VaultUnlock {
    std::map<Uuid, UnlockedVault> vaults;
    std::size_t failed = 0;
};

// Opens what it can and skips the rest, so one damaged record does not keep the other vaults
// closed. The caller decides whether the number of failures is fatal.
VaultUnlock unlock_vaults(std::vector<VaultRecord> const& records, IdentityKemPrivateKey const& kem_private,
                          std::optional<std::set<Uuid>> const& write_set) {
    VaultUnlock out;
    for (auto const& record : records) {
        // No key was wrapped for this account, so there is nothing to try and nothing to count as
        // failed.
        if (!record.wrapped_vault_key) continue;
        auto wrapped = decode_b64(*record.wrapped_vault_key, "wrapped_vault_key");
        // A wrap that is not valid base64 is turned into a cryptography error, so both kinds of
        // failure take the one skip path below.
        auto key = wrapped ? unwrap_vault_key(kem_private.bytes(), *wrapped)
                           : CryptoResult<VaultKey>(std::unexpected(CryptoError::invalid_ciphertext()));
        if (!key) {
            vault_log().warn("[passwords] Skipping Tavro Passwords vault {}: vault key failed to decrypt",
                             record.vault_id.to_string());
            ++out.failed;
            continue;
        }
        // Stands in until a name decrypts: an id starting 3f2a9c10 shows as "Vault 3f2a9c10". A
        // name that cannot be decoded or decrypted keeps this text and the vault still opens.
        std::string name = "Vault " + record.vault_id.to_string().substr(0, 8);
        if (record.name_ciphertext) {
            if (auto blob = decode_b64(*record.name_ciphertext, "name_ciphertext")) {
                if (auto decrypted = decrypt_vault_name(*key, record.vault_id, *blob)) name = std::move(*decrypted);
            }
        }
        // No set means the service sent no membership list, and every vault then counts as
        // writable. An empty set makes every vault read-only.
        bool const writable = !write_set || write_set->contains(record.vault_id);
        // The key is moved out here, so the name has to be decrypted before this. If the service
        // lists an id twice, the later record replaces the earlier. The item count stays 0 until
        // the unlock asks for the items.
        out.vaults.insert_or_assign(record.vault_id, UnlockedVault{.name = std::move(name),
                                                                   .vault_id = record.vault_id,
                                                                   .vault_key = std::move(*key),
                                                                   .item_count = 0,
                                                                   .vault_key_version = record.vault_key_version,
                                                                   .writable = writable});
    }
    return out;
}

}  // namespace

// Case does not matter: "Admin" and "WRITE" pass, while any other text, the empty one included,
// means no write access.
bool access_level_allows_write(std::string_view level) {
    return ascii_iequals(level, "write") || ascii_iequals(level, "admin");
}

// One single membership must match on all three points; write access of another identity to the
// same vault does not count.
bool membership_allows_write(std::vector<MembershipRecord> const& memberships, Uuid const& identity_id,
                             Uuid const& vault_id) {
    return std::any_of(memberships.begin(), memberships.end(), [&](MembershipRecord const& membership) {
        return membership.identity_id == identity_id && membership.vault_id == vault_id &&
               access_level_allows_write(membership.access_level);
    });
}

// Takes the first match in the service's order. Without a membership list, any vault with a
// wrapped key will do; with an empty list none will, and the call fails.
Result<VaultRecord> select_writable_vault(SyncResponse const& sync, Uuid const& identity_id) {
    for (auto const& record : sync.vaults) {
        if (!record.wrapped_vault_key) continue;
        if (sync.memberships && !membership_allows_write(*sync.memberships, identity_id, record.vault_id)) continue;
        return record;
    }
    return fail(ErrorKind::InvalidInput, "No writable Tavro Passwords vault is available");
}

// Accepts the record either directly as the data or nested under one of three names, and reads it
// strictly once the place is settled.
Result<AccountSecretsRecord> parse_account_secrets_data(nlohmann::json const& data) {
    nlohmann::json const* candidate = &data;
    if (data.is_object()) {
        // The first name present wins, whatever its value, and the others are then not looked at.
        for (char const* key : {"secrets", "account_secrets", "accountSecrets"}) {
            auto found = data.find(key);
            if (found != data.end()) {
                candidate = &*found;
                break;
            }
        }
    }
    auto record = read_value<AccountSecretsRecord>(*candidate);
    if (record) return record;
    std::string shape;
    // The error names only the members or the JSON type, never a value, because the values are key
    // wraps. An object with "id" and "wraps" is described as "id, wraps", a list as "array".
    if (data.is_object()) {
        std::vector<std::string> names;
        for (auto const& item : data.items())
            names.push_back(item.key());
        shape = fmt::format("{}", fmt::join(names, ", "));
    } else {
        shape = data.type_name();
    }
    return fail(ErrorKind::InvalidInput,
                fmt::format("could not read account secrets from response ({}): {}", shape, record.error().message));
}

// Joins two replies: the public keys come from the identity record, the wraps and derivation
// parameters from the secrets record. The first member that fails to decode ends the build with an
// error under its own label.
Result<AccountSecrets> build_account_secrets(AccountSecretsRecord const& record, IdentityRecord const& identity) {
    AccountSecrets secrets;
    auto kem = TRY(decode_b64(identity.kem_public_key, "kem_public_key"));
    // The typed key checks the decoded bytes before they are copied into the fixed-size array
    // below.
    auto kem_key = IdentityKemPublicKey::from_slice(kem);
    if (!kem_key) return fail(kem_key.error().to_error());
    auto signing = TRY(decode_b64(identity.signing_public_key, "signing_public_key"));
    auto signing_key = IdentitySigningPublicKey::from_slice(signing);
    if (!signing_key) return fail(signing_key.error().to_error());
    std::copy(kem_key->bytes().begin(), kem_key->bytes().end(), secrets.kem_public_key.begin());
    std::copy(signing_key->bytes().begin(), signing_key->bytes().end(), secrets.signing_public_key.begin());
    secrets.account_key_wrap = TRY(decode_b64(record.account_key_wrap, "account_key_wrap"));
    secrets.account_kem_private_wrap = TRY(decode_b64(record.account_kem_private_wrap, "account_kem_private_wrap"));
    secrets.account_signing_private_wrap =
        TRY(decode_b64(record.account_signing_private_wrap, "account_signing_private_wrap"));
    secrets.recovery_key_wrap = TRY(decode_b64(record.recovery_key_wrap, "recovery_key_wrap"));
    secrets.kdf_params = record.kdf_params;
    secrets.recovery_kdf_params = record.recovery_kdf_params;
    return secrets;
}

// Everything that needs the network is fetched first; only then is the password used, on this
// machine. No request here is given the password.
asio::awaitable<Result<OpenedAccount>> open_passwords_account(AppHandle& app, http::HttpClient& client,
                                                              std::string const& profile, Secret const& password) {
    auto secrets_read = co_await get_data<nlohmann::json>(app, client, profile, "/account/secrets");
    auto const secrets_data = CO_TRY(std::move(secrets_read));
    auto const secrets_record = CO_TRY(parse_account_secrets_data(secrets_data));
    auto identity_read = co_await get_data<IdentityRecord>(app, client, profile, "/identities/me");
    auto identity = CO_TRY(std::move(identity_read));
    auto secrets = CO_TRY(build_account_secrets(secrets_record, identity));

    // Key derivation is slow by design, so it is handed to run_blocking and not run inside the
    // coroutine. The lambda refers to the password and secrets in this coroutine's frame, which
    // stays alive because the result is awaited before anything returns.
    auto unlocking = run_blocking(app.runtime(), [&]() -> Result<UnlockedAccount> {
        auto unlocked = unlock_account(password.expose(), secrets);
        if (unlocked) return std::move(*unlocked);
        // Only an authentication failure is reported as a wrong password. Other failures, such as
        // a malformed wrap, keep their own error, so the user is not sent to retype a correct
        // password.
        if (unlocked.error().kind() == CryptoErrorKind::AuthFailure)
            return fail(ErrorKind::InvalidInput, std::string(kIncorrectVaultPassword));
        return fail(unlocked.error().to_error());
    });
    auto unlocked = co_await std::move(unlocking);
    auto account = CO_TRY(std::move(unlocked));
    co_return OpenedAccount{
        .identity = std::move(identity), .secrets = std::move(secrets), .account = std::move(account)};
}

// Until the last block the new session exists only in this coroutine, so any earlier failure drops
// it and leaves the session already open, if there is one, untouched.
asio::awaitable<Result<UnlockOutcome>> unlock_passwords_vault_inner(AppHandle& app, Secret const& password,
                                                                    std::optional<std::string> profile_id) {
    auto* state = CO_TRY(passwords_state(app));
    // Read before the first request, because the final check compares against this value to notice
    // a lock or sign-out during the unlock.
    std::uint64_t const started_epoch = state->PASSWORDS_SESSION_EPOCH.load();
    // The profile active now speaks for every request of this unlock and labels its session.
    if (!profile_id) profile_id = CO_TRY(active_profile_or_fail(app));
    std::string const profile = *profile_id;
    auto client = CO_TRY(new_passwords_client(app));

    auto opening = co_await open_passwords_account(app, *client, profile, password);
    auto [identity, secrets, account] = CO_TRY(std::move(opening));

    auto sync_read = co_await get_data<SyncResponse>(app, *client, profile, "/sync");
    auto sync = CO_TRY(std::move(sync_read));

    // Three states matter: no set when the service sent no list, an empty set when it sent one
    // without write access for this identity, and otherwise the ids this identity may write.
    std::optional<std::set<Uuid>> write_set;
    if (sync.memberships) {
        write_set.emplace();
        for (auto const& membership : *sync.memberships) {
            if (membership.identity_id == identity.identity_id && access_level_allows_write(membership.access_level))
                write_set->insert(membership.vault_id);
        }
    }
    // Ownership needs an owner id on both the identity and the vault, and they must be equal. If
    // either is absent the vault counts as not owned and is not shared with the agent.
    std::set<Uuid> owned;
    if (identity.owner_user_id) {
        for (auto const& record : sync.vaults) {
            if (record.owner_user_id && *record.owner_user_id == *identity.owner_user_id) owned.insert(record.vault_id);
        }
    }

    auto opened = unlock_vaults(sync.vaults, account->kem_private, write_set);
    // Fails only when something was tried and nothing opened. An account with no vaults unlocks to
    // an empty session, and with one of three opened the unlock goes on with that one.
    if (opened.failed > 0 && opened.vaults.empty()) {
        co_return fail(ErrorKind::InvalidInput,
                       fmt::format("No Tavro Passwords vault could be unlocked; {} vault key(s) failed to decrypt",
                                   opened.failed));
    }

    std::optional<DesktopMcpAgent> agent;
    std::optional<AgentRefusal> refusal;
    // The agent is contacted only when an opened vault is owned; otherwise there would be nothing
    // to grant.
    bool const owns_one = std::any_of(opened.vaults.begin(), opened.vaults.end(),
                                      [&](auto const& entry) { return owned.contains(entry.first); });
    if (owns_one) {
        // Whatever goes wrong with the agent is logged and the unlock continues, since the user's
        // own vaults do not depend on it.
        auto ensured = co_await ensure_desktop_mcp_agent(app, *client, profile, account->signing_private);
        if (!ensured) {
            vault_log().warn("[passwords] Failed to provision Tavro Passwords Desktop MCP agent: {}",
                             ensured.error().message);
        } else if (!ensured->agent) {
            // The agent answered but its key was refused. The reason is kept for the reply and the
            // session so the page can show it.
            refusal = ensured->refusal;
            vault_log().warn("[passwords] Failed to provision Tavro Passwords Desktop MCP agent: {}",
                             refusal ? refusal->message : std::string());
        } else {
            agent = ensured->agent;
            // A key pinned just now gets a grant for every owned vault, even where the membership
            // list already shows the agent as a writer. With an older pin, such vaults are
            // skipped; without a list, all owned ones are granted.
            bool const fresh = ensured->newly_pinned;
            for (auto const& [vault_id, vault] : opened.vaults) {
                if (!owned.contains(vault_id)) continue;
                if (!fresh && sync.memberships &&
                    membership_allows_write(*sync.memberships, agent->identity_id, vault_id))
                    continue;
                auto granted = co_await grant_desktop_mcp_agent_vault_access(
                    app, *client, profile, account->signing_private, *agent, vault.copy());
                // A failed grant affects this vault only; the loop goes on to the next one.
                if (!granted) {
                    vault_log().warn(
                        "[passwords] Failed to grant Tavro Passwords Desktop MCP agent {} access to "
                        "vault {}: {}",
                        agent->identity_id.to_string(), vault_id.to_string(), granted.error().message);
                } else {
                    vault_log().info("[passwords] Tavro Passwords Desktop MCP agent {} may write vault {}",
                                     agent->identity_id.to_string(), vault_id.to_string());
                }
            }
        }
    }

    // The session carries the epoch from the start of the unlock, not the current one. It is
    // stored only if the two are still equal, so a stored session begins in step with the counter.
    PasswordsSession session{.profile_id = profile,
                             .identity_id = identity.identity_id,
                             .epoch = started_epoch,
                             .kem_public_key = secrets.kem_public_key,
                             .signing_private_key = std::move(account->signing_private),
                             .vaults = std::move(opened.vaults),
                             .desktop_agent = agent,
                             .agent_refusal = refusal};
    account.reset();  // the account key and the key-agreement key go now

    for (auto& [vault_id, vault] : session.vaults) {
        auto listed = co_await list_item_summaries(app, *client, profile, vault_id);
        // A listing that fails leaves the count at 0 and does not stop the unlock.
        if (listed) vault.item_count = listed->size();
    }
    // Built here because the session is moved into the shared state below and must not be read
    // afterwards.
    UnlockOutcome outcome{.vaults = session_vault_summaries(session),
                          .agent_identity_id = agent ? std::optional<Uuid>(agent->identity_id) : std::nullopt,
                          .agent_refusal = refusal};

    // The identity is asked for a second time because the sign-in may have changed during the
    // requests above, and keys of one account must not be stored as the session of another.
    auto again_read = co_await get_data<IdentityRecord>(app, *client, profile, "/identities/me");
    auto again = CO_TRY(std::move(again_read));
    auto const active_now = CO_TRY(active_profile_or_fail(app));

    // Outlives the locked block, so a session being replaced is wiped after the mutex is released.
    std::optional<PasswordsSession> replaced;
    {
        std::lock_guard lock(state->PASSWORDS_SESSION.mutex);
        std::uint64_t const now = state->PASSWORDS_SESSION_EPOCH.load();
        // If the unlock began at 4 and the user locked meanwhile, the counter is 5 and the new
        // session is discarded, so a lock is not undone by an unlock that finishes late.
        if (active_now != profile || again.identity_id != identity.identity_id || now != started_epoch)
            co_return fail(ErrorKind::InvalidInput, std::string(kChangedWhileUnlocking));
        // Replacing a session does not raise the counter: a binding taken from the previous one
        // stays current as long as profile and identity are the same.
        replaced = std::move(state->PASSWORDS_SESSION.session);
        state->PASSWORDS_SESSION.session = std::move(session);
        keep_session_out_of_core_dumps(true);
    }
    co_return outcome;
}

// The password moves from the request into a Secret before any work starts. No profile is passed,
// so the inner unlock takes the active one.
asio::awaitable<Result<ordered_json>> unlock_passwords_vault(AppHandle& app, UnlockPasswordsVaultRequest request) {
    Secret const password = std::move(request.master_password);
    auto unlocked = co_await unlock_passwords_vault_inner(app, password, std::nullopt);
    auto outcome = CO_TRY(std::move(unlocked));
    co_return unlock_response(outcome.vaults, outcome.agent_identity_id, outcome.agent_refusal);
}

asio::awaitable<Result<void>> lock_passwords_vault(AppHandle& app) {
    // Silent because the page itself asked for the lock and needs no event. Where the vault state
    // is not available there is nothing to lock, and that counts as success.
    if (auto state = passwords_state(app)) (*state)->clear_passwords_session(ClearNotice::Silent);
    co_return Result<void>{};
}

// Runs in a fixed order: check the password, derive the keys, upload the account with its first
// vault, then unlock it like any other. Once the upload has been accepted, a failing unlock no
// longer fails the command.
asio::awaitable<Result<ordered_json>> setup_passwords_vault(AppHandle& app, SetupPasswordsVaultRequest request) {
    Secret const password = std::move(request.master_password);
    std::string const display_name = cleaned_name(request.display_name, "Desktop");
    std::string const vault_name = cleaned_name(request.vault_name, "Personal");
    // Checked before the derivation and before any request, so a rejected password leaves nothing
    // behind on the service.
    CO_TRY(validate_master_password(password.expose()));
    // Resolved once: the upload and the unlock after it speak for the same profile.
    std::string const profile = CO_TRY(active_profile_or_fail(app));
    auto client = CO_TRY(new_passwords_client(app));

    auto deriving = run_blocking(app.runtime(), [&]() -> Result<AccountSetupBundle> {
        auto bundle = account_setup(password.expose());
        if (!bundle) return fail(bundle.error().to_error());
        return std::move(*bundle);
    });
    auto derived = co_await std::move(deriving);
    // Held in an optional so that it can be destroyed early, before the upload is awaited.
    std::optional<AccountSetupBundle> bundle(CO_TRY(std::move(derived)));
    WipedDisplay recovery_display;
    // Taken now because the bundle, and the recovery key with it, is gone before the reply is
    // built.
    recovery_display.text = bundle->recovery_key.to_display_string();

    // The id is chosen here and not by the service, because encrypting the vault's name already
    // needs it.
    Uuid const vault_id = uuid_v4();
    std::optional<AccountSetupResponse> created;
    {
        // The vault key and the sealed buffers live only in this block. The unlock further down
        // gets the key back from the service's copy.
        auto generated = generate_vault_key();
        if (!generated) co_return fail(crypto_failure(generated.error()));
        VaultKey const vault_key = std::move(*generated);
        // Sealed to the account's new public key, so the private key recovered from the password
        // can open it at the next unlock.
        auto sealed = wrap_vault_key_for_identity(vault_key, bundle->kem.public_key.bytes());
        if (!sealed) co_return fail(crypto_failure(sealed.error()));
        WipedBytes wrapped{std::move(*sealed)};
        auto named = encrypt_vault_name(vault_key, vault_id, vault_name);
        if (!named) co_return fail(crypto_failure(named.error()));
        WipedBytes name_ciphertext{std::move(*named)};
        AccountSetupRequest upload{
            .kdf_params = bundle->secrets.kdf_params,
            .recovery_kdf_params = bundle->secrets.recovery_kdf_params,
            .account_key_wrap = b64(bundle->secrets.account_key_wrap),
            .account_kem_private_wrap = b64(bundle->secrets.account_kem_private_wrap),
            .account_signing_private_wrap = b64(bundle->secrets.account_signing_private_wrap),
            .recovery_key_wrap = b64(bundle->secrets.recovery_key_wrap),
            .display_name = display_name,
            .kem_public_key = b64(bundle->kem.public_key.bytes()),
            .signing_public_key = b64(bundle->signing.public_key.bytes()),
            .personal_vault_wrapped_key = b64(wrapped.bytes),
            .personal_vault_id = vault_id,
            .personal_vault_name_ciphertext = b64(name_ciphertext.bytes),
        };
        // From here on the upload has all it needs as base64 text.
        bundle.reset();  // the private keys and the recovery key; its display text stays
        auto sent = co_await passwords_request(app, *client, profile, "PUT", "/account",
                                               account_setup_request_value(upload).dump());
        auto response = CO_TRY(std::move(sent));
        created = CO_TRY(parse_data_response<AccountSetupResponse>(response));
    }

    ordered_json reply;
    reply["recoveryKeyDisplay"] = std::string_view(recovery_display.text);
    reply["personalVaultId"] = created->personal_vault_id.to_string();
    auto unlocked = co_await unlock_passwords_vault_inner(app, password, profile);
    if (!unlocked) {
        // The account exists now and this reply holds the recovery key's only copy: keep it.
        vault_log().warn("[passwords] The new vault account was created but could not be unlocked: {}",
                         unlocked.error().message);
        // An empty list tells the page that the account was made but no session is open; the
        // recovery key and vault id are still in the reply.
        reply["vaults"] = ordered_json::array();
    } else {
        reply["vaults"] = summaries_json(unlocked->vaults);
        put_agent_state(reply, unlocked->agent_identity_id, unlocked->agent_refusal);
    }
    co_return reply;
}

// Creates the vault on the service first and adds it to the session afterwards. If the session
// ended or changed meanwhile, the command still succeeds but answers with no vaults, since the
// service already has the new one.
asio::awaitable<Result<ordered_json>> create_passwords_vault_with_id_inner(AppHandle& app, Uuid vault_id,
                                                                           std::string name,
                                                                           std::optional<std::string> description) {
    auto* state = CO_TRY(passwords_state(app));
    auto client = CO_TRY(new_passwords_client(app));
    auto checked = co_await assert_passwords_session_principal(app, *client);
    // Records which profile, identity and epoch this work belongs to, for the comparison at the
    // end.
    auto const binding = CO_TRY(std::move(checked));

    std::array<std::uint8_t, 32> own_kem{};
    std::optional<IdentitySigningPrivateKey> signing;
    std::optional<DesktopMcpAgent> agent;
    std::optional<AgentRefusal> refusal;
    {
        // Everything needed from the session is copied in this one locked section, because the
        // mutex may not be held across the requests that follow.
        std::lock_guard lock(state->PASSWORDS_SESSION.mutex);
        auto const& session = state->PASSWORDS_SESSION.session;
        // The check above has released the mutex, so the session can have been cleared since.
        if (!session) co_return fail(ErrorKind::InvalidInput, std::string(kUnlockFirst));
        own_kem = session->kem_public_key;
        signing.emplace(session->signing_private_key.bytes());
        agent = session->desktop_agent;
    }

    auto generated = generate_vault_key();
    if (!generated) co_return fail(crypto_failure(generated.error()));
    VaultKey vault_key = std::move(*generated);
    std::optional<VaultRecord> created;
    {
        auto sealed = wrap_vault_key_for_identity(vault_key, KeyView(own_kem));
        if (!sealed) co_return fail(crypto_failure(sealed.error()));
        WipedBytes wrapped{std::move(*sealed)};
        auto named = encrypt_vault_name(vault_key, vault_id, name);
        if (!named) co_return fail(crypto_failure(named.error()));
        WipedBytes name_ciphertext{std::move(*named)};
        // Stays empty when there is no description, and the request then leaves that member out.
        WipedBytes description_ciphertext;
        if (description) {
            auto described = encrypt_vault_description(vault_key, vault_id, *description);
            if (!described) co_return fail(crypto_failure(described.error()));
            description_ciphertext.bytes = std::move(*described);
        }
        // The signature covers the wrapped key's bytes, so wrapping comes first and the very same
        // bytes must go into the request.
        auto signed_grant =
            sign_membership_grant(signing->bytes(), vault_id, binding.identity_id, kAdminAccessLevel, wrapped.bytes);
        if (!signed_grant) co_return fail(crypto_failure(signed_grant.error()));
        WipedBytes signature{std::move(*signed_grant)};
        CreateVaultRequest request{
            .vault_id = vault_id,
            .name_ciphertext = b64(name_ciphertext.bytes),
            .description_ciphertext =
                description ? std::optional<std::string>(b64(description_ciphertext.bytes)) : std::nullopt,
            .initial_wrapped_vault_key = b64(wrapped.bytes),
            .granted_signature = b64(signature.bytes),
        };
        auto sent = co_await passwords_request(app, *client, std::nullopt, "POST", "/vaults",
                                               create_vault_request_value(request).dump());
        auto response = CO_TRY(std::move(sent));
        // The HTTP status is checked before the body is read, so a refusal is not reported as an
        // unreadable record.
        CO_TRY(check_passwords_status(response));
        created = CO_TRY(parse_data_body<VaultRecord>(unicode::to_valid_utf8(response.body)));
    }
    // The key moves into the entry only now, after its last use for encryption. The version comes
    // from the service's reply, and the creator may always write.
    UnlockedVault entry{.name = name,
                        .vault_id = vault_id,
                        .vault_key = std::move(vault_key),
                        .item_count = 0,
                        .vault_key_version = created->vault_key_version,
                        .writable = true};

    // The session had no agent, perhaps because it could not be reached or was refused at unlock,
    // so it is tried again here with the copied signing key.
    if (!agent) {
        auto resolved = co_await passwords_request_profile_id(app);
        if (!resolved) {
            vault_log().warn("[passwords] Failed to provision Tavro Passwords Desktop MCP agent: {}",
                             resolved.error().message);
        } else {
            auto ensured = co_await ensure_desktop_mcp_agent(app, *client, *resolved, *signing);
            if (ensured && ensured->agent) {
                agent = ensured->agent;
            } else if (ensured) {
                refusal = ensured->refusal;
                vault_log().warn("[passwords] Failed to provision Tavro Passwords Desktop MCP agent: {}",
                                 refusal ? refusal->message : std::string());
            } else {
                vault_log().warn("[passwords] Failed to provision Tavro Passwords Desktop MCP agent: {}",
                                 ensured.error().message);
            }
        }
    }
    // The grant uses its own copy of the entry, which is still needed for the session. If it fails
    // the vault stays, just not shared with the agent.
    if (agent) {
        auto granted =
            co_await grant_desktop_mcp_agent_vault_access(app, *client, std::nullopt, *signing, *agent, entry.copy());
        if (!granted) {
            vault_log().warn(
                "[passwords] Failed to grant Tavro Passwords Desktop MCP agent {} access to new vault {}: {}",
                agent->identity_id.to_string(), vault_id.to_string(), granted.error().message);
        } else {
            vault_log().info("[passwords] Tavro Passwords Desktop MCP agent {} may write vault {}",
                             agent->identity_id.to_string(), vault_id.to_string());
        }
    }

    // Declared before the lock on purpose: locals are destroyed in reverse order, so a replaced
    // entry and its key go after the mutex is released.
    std::optional<UnlockedVault> replaced;
    // Held to the end of the function, so nothing below may co_await.
    std::lock_guard lock(state->PASSWORDS_SESSION.mutex);
    auto& session = state->PASSWORDS_SESSION.session;
    std::uint64_t const now = state->PASSWORDS_SESSION_EPOCH.load();
    if (!session) {
        // Locked meanwhile: the service keeps the vault, this process does not.
        co_return unlock_response({}, agent ? std::optional<Uuid>(agent->identity_id) : std::nullopt, refusal);
    }
    // The session now open is not the one this work began with. Neither its vaults nor this agent
    // are reported, and the new entry is dropped with its key.
    if (session->profile_id != binding.profile_id || session->identity_id != binding.identity_id ||
        session->epoch != binding.epoch || now != binding.epoch) {
        co_return unlock_response({}, std::nullopt);
    }
    // An agent the session already has is kept. Storing one clears the refusal, which keeps the
    // rule that a refusal is set only while there is no agent.
    if (!session->desktop_agent && agent) {
        session->desktop_agent = agent;
        session->agent_refusal.reset();
    }
    if (!session->desktop_agent && refusal) session->agent_refusal = refusal;
    // emplace does not overwrite, so an entry under the same id has to be taken out first or the
    // new key would be lost.
    if (auto found = session->vaults.find(vault_id); found != session->vaults.end()) {
        replaced = std::move(found->second);
        session->vaults.erase(found);
    }
    session->vaults.emplace(vault_id, std::move(entry));
    auto const known = session->desktop_agent;
    co_return unlock_response(session_vault_summaries(*session),
                              known ? std::optional<Uuid>(known->identity_id) : std::nullopt, session->agent_refusal);
}

namespace {

// Call with the session mutex held when passing the shared session. The locked and unlocked
// replies have the same three members, with a null profile and an empty list when locked, so the
// page can read both alike.
ordered_json session_state_json(std::optional<PasswordsSession> const& session) {
    if (!session) {
        ordered_json reply;
        reply["unlocked"] = false;
        reply["profileId"] = nullptr;
        reply["vaults"] = ordered_json::array();
        return reply;
    }
    auto const agent = session->desktop_agent;
    ordered_json reply;
    reply["unlocked"] = true;
    reply["profileId"] = session->profile_id;
    reply["vaults"] = summaries_json(session_vault_summaries(*session));
    put_agent_state(reply, agent ? std::optional<Uuid>(agent->identity_id) : std::nullopt, session->agent_refusal);
    return reply;
}

}  // namespace

// Answers from memory without a request, so it tells what this process holds and not whether the
// sign-in is still valid.
asio::awaitable<Result<ordered_json>> get_passwords_session_state(AppHandle& app) {
    auto* state = CO_TRY(passwords_state(app));
    std::lock_guard lock(state->PASSWORDS_SESSION.mutex);
    co_return session_state_json(state->PASSWORDS_SESSION.session);
}

// Asks whether the account exists without needing a password. Only a clear yes or no is returned
// as a state; every doubtful answer becomes an error, so the page is not led to offer setup for an
// account that may exist.
asio::awaitable<Result<ordered_json>> get_passwords_account_state(AppHandle& app) {
    auto const profile = CO_TRY(active_profile_or_fail(app));
    auto client = CO_TRY(new_passwords_client(app));
    auto sent = co_await passwords_request(app, *client, profile, "GET", "/account/secrets", std::nullopt);
    if (!sent) {
        vault_log().warn("[passwords] The account check did not reach the service: {}", sent.error().message);
        // Being signed out is kept apart from an unreachable service, because the user has to act
        // differently on each.
        if (sent.error().kind == ErrorKind::Unauthorized)
            co_return fail(ErrorKind::Unauthorized, std::string(kAccountCheckSignedOut));
        co_return fail(ErrorKind::Network, std::string(kAccountCheckUnreachable));
    }
    // The body parser expects valid UTF-8, and the same cleaned text is used for the log line
    // below.
    auto const body = unicode::to_valid_utf8(sent->body);
    switch (vault_account_of(sent->status, body)) {
        case VaultAccount::Exists:
            co_return ordered_json{{"account", "exists"}};
        case VaultAccount::None:
            co_return ordered_json{{"account", "none"}};
        case VaultAccount::Unknown:
            // Leaves the switch for the log line and the error after it.
            break;
    }
    vault_log().warn("[passwords] The account check was answered HTTP {}: {}", sent->status, truncate_error_body(body));
    co_return fail(ErrorKind::Network, std::string(kAccountCheckFailed));
}

// Removes the pinned key of the unlocked profile. It does not contact the agent or accept a key
// itself; it only drops what later keys were compared with.
asio::awaitable<Result<ordered_json>> trust_new_passwords_agent_key(AppHandle& app) {
    auto* state = CO_TRY(passwords_state(app));
    std::string profile;
    {
        std::lock_guard lock(state->PASSWORDS_SESSION.mutex);
        auto const& session = state->PASSWORDS_SESSION.session;
        if (!session) co_return fail(ErrorKind::InvalidInput, std::string(kUnlockFirst));
        profile = session->profile_id;
    }
    // The profile is captured by value, so the blocking work does not depend on the session, which
    // may be cleared while it runs.
    auto removing = run_blocking(app.runtime(), [&app, profile] { return remove_desktop_mcp_agent_pin(app, profile); });
    auto removed = co_await std::move(removing);
    // A result of false means there was no pin to remove, which is reported to the user and not
    // passed over as success.
    if (!CO_TRY(std::move(removed))) co_return fail(ErrorKind::InvalidInput, std::string(kNoAgentKeyPinned));
    vault_log().info("[passwords] The Desktop MCP agent key kept for profile {} was forgotten at the user's request",
                     profile);
    // The mutex was free during the removal, so the session is looked up again and may by now be
    // closed or belong to another profile; the reply then describes that state. A refusal for an
    // invalid key is left standing, because forgetting the pin does not cure it.
    std::lock_guard lock(state->PASSWORDS_SESSION.mutex);
    auto& session = state->PASSWORDS_SESSION.session;
    // The refusal was about the key just forgotten; the next unlock meets the agent afresh.
    if (session && session->profile_id == profile && session->agent_refusal && session->agent_refusal->key_changed)
        session->agent_refusal.reset();
    co_return session_state_json(session);
}

asio::awaitable<Result<ordered_json>> create_passwords_vault(AppHandle& app, CreatePasswordsVaultRequest request) {
    std::string const name = cleaned_name(request.name, "Personal");
    std::optional<std::string> description;
    if (request.description) {
        std::string trimmed = unicode::trim(*request.description);
        // A description of only white space counts as none. A longer one is cut to its first 512
        // scalars after trimming.
        if (!trimmed.empty()) description = unicode::cut_to_scalars(trimmed, kDescriptionCharacters);
    }
    // A fresh random id for each call, so repeating the command with the same name makes a second
    // vault.
    auto created = co_await create_passwords_vault_with_id_inner(app, uuid_v4(), name, description);
    co_return created;
}

}  // namespace tavro::vault
