#pragma once
// The vault's session commands: setup, unlock, lock and vault creation. Each runs as one task of
// the run-time with its own HTTP client; the Argon2 derivations run on the blocking pool. The
// master password is moved into a core Secret as soon as it is read; the copies out of reach are
// the page's message text, the shell's payload string and the parsed payload the dispatcher keeps
// until the arguments are read. Every key buffer is wiped on every path (the key types and
// SecretBytes wipe themselves).
//
// Unlock and setup resolve their profile once, at the start: every request of theirs carries the
// token of the profile that was active then, and that profile labels the new session.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"
#include "core/uuid.hpp"
#include "vault/crypto/account_keys.hpp"
#include "vault/passwords_records.hpp"
#include "vault/passwords_session.hpp"

namespace tavro {
class AppHandle;
}
namespace tavro::http {
class HttpClient;
}

namespace tavro::vault {

struct UnlockPasswordsVaultRequest {
    Secret master_password;
};

struct SetupPasswordsVaultRequest {
    Secret master_password;  // used exactly as received
    std::string display_name;
    std::string vault_name;
};

struct CreatePasswordsVaultRequest {
    std::string name;
    std::optional<std::string> description;
};

struct UnlockOutcome {
    std::vector<PasswordsVaultSummary> vaults;
    std::optional<Uuid> agent_identity_id;
    std::optional<AgentRefusal> agent_refusal;
};

inline constexpr std::string_view kIncorrectVaultPassword = "Incorrect vault password.";
inline constexpr std::string_view kAccountCheckUnreachable =
    "Could not reach Tavro Passwords to check for your vault. Check your connection, then try again.";
inline constexpr std::string_view kAccountCheckSignedOut =
    "Could not check for your vault because you are signed out. Sign in again, then try again.";
inline constexpr std::string_view kAccountCheckFailed =
    "Tavro Passwords could not say whether you have a vault. Try again in a moment.";
inline constexpr std::string_view kChangedWhileUnlocking =
    "The signed-in account changed while Tavro Passwords was unlocking; unlock again";

// The data of GET /account/secrets: its "secrets", "account_secrets" or "accountSecrets" member
// (the first present, null included), else the data itself.
Result<AccountSecretsRecord> parse_account_secrets_data(nlohmann::json const& data);
Result<AccountSecrets> build_account_secrets(AccountSecretsRecord const& record, IdentityRecord const& identity);

// The account of `profile` opened with the master password: its secrets and identity read, the
// derivation on the blocking pool. A wrong password: kIncorrectVaultPassword.
struct OpenedAccount {
    IdentityRecord identity;
    AccountSecrets secrets;
    std::optional<UnlockedAccount> account;  // reset as soon as its keys are no longer needed
};
boost::asio::awaitable<Result<OpenedAccount>> open_passwords_account(AppHandle& app, http::HttpClient& client,
                                                                     std::string const& profile,
                                                                     Secret const& password);

// The write rule: "write" or "admin", ASCII case ignored.
bool access_level_allows_write(std::string_view level);
bool membership_allows_write(std::vector<MembershipRecord> const& memberships, Uuid const& identity_id,
                             Uuid const& vault_id);

// The first vault with a wrapped key that the identity may write (any such vault when /sync carried
// no memberships); "No writable Tavro Passwords vault is available".
Result<VaultRecord> select_writable_vault(SyncResponse const& sync, Uuid const& identity_id);

// `profile_id`: the profile read at the start of a setup; nullopt reads the active one now.
boost::asio::awaitable<Result<UnlockOutcome>> unlock_passwords_vault_inner(AppHandle& app, Secret const& password,
                                                                           std::optional<std::string> profile_id);

// The vault is named and described exactly as given. Cleared or changed meanwhile: success with
// an empty "vaults".
boost::asio::awaitable<Result<nlohmann::ordered_json>> create_passwords_vault_with_id_inner(
    AppHandle& app, Uuid vault_id, std::string name, std::optional<std::string> description);

// The commands.
boost::asio::awaitable<Result<nlohmann::ordered_json>> setup_passwords_vault(AppHandle& app,
                                                                             SetupPasswordsVaultRequest request);
boost::asio::awaitable<Result<nlohmann::ordered_json>> unlock_passwords_vault(AppHandle& app,
                                                                              UnlockPasswordsVaultRequest request);
boost::asio::awaitable<Result<void>> lock_passwords_vault(AppHandle& app);
boost::asio::awaitable<Result<nlohmann::ordered_json>> create_passwords_vault(AppHandle& app,
                                                                              CreatePasswordsVaultRequest request);
// Read-only, no request: {"unlocked", "profileId" (null when locked), "vaults", and the agent's
// "mcpAgentIdentityId" or "mcpAgentRefusal"}; never key material.
boost::asio::awaitable<Result<nlohmann::ordered_json>> get_passwords_session_state(AppHandle& app);

// Whether the active profile's account holds vault keys, read without a password, so the section
// can offer an unlock or the first setup (`vault_account_of`, passwords_reply.hpp):
// {"account": "exists" | "none"}; a failure is a plain sentence, the detail in the log.
boost::asio::awaitable<Result<nlohmann::ordered_json>> get_passwords_account_state(AppHandle& app);
// Forgets the pinned agent key of the unlocked session's profile (and only its), so the next unlock
// pins the key the service names then; answers the session state. Locked: kUnlockFirst; no pin:
// kNoAgentKeyPinned. Nothing else changes on a refusal.
inline constexpr std::string_view kNoAgentKeyPinned =
    "No Desktop MCP agent key is kept for this account, so there is nothing to reset";
boost::asio::awaitable<Result<nlohmann::ordered_json>> trust_new_passwords_agent_key(AppHandle& app);

}  // namespace tavro::vault

namespace tavro {

template <>
struct JsonRead<vault::UnlockPasswordsVaultRequest> {
    static Result<vault::UnlockPasswordsVaultRequest> read(nlohmann::json const& value, ReadContext& context);
};
template <>
struct JsonRead<vault::SetupPasswordsVaultRequest> {
    static Result<vault::SetupPasswordsVaultRequest> read(nlohmann::json const& value, ReadContext& context);
};
template <>
struct JsonRead<vault::CreatePasswordsVaultRequest> {
    static Result<vault::CreatePasswordsVaultRequest> read(nlohmann::json const& value, ReadContext& context);
};

}  // namespace tavro
