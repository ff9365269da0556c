#pragma once
// The one in-memory vault session and the guards every vault operation reaches it through.
//
// PASSWORDS_SESSION: a mutex over at most one PasswordsSession. It is a plain mutex held only for
// short synchronous sections, never across a co_await, so no holder ever waits on the network.
// PASSWORDS_SESSION_EPOCH: rises by one on every clear, before the mutex is waited for, so an
// operation that compares the value it read before a request with the one under the mutex after
// it notices a lock that happened meanwhile. Sequentially consistent loads and increments.
//
// A session ended other than by the lock command (sign-out, a final refresh rejection, a new or
// deleted token, profile removal, a changed account) emits "passwords://session-cleared" with
// {"profileId"} so the page's store learns it. Nothing of the session is ever written to disk.
// Lock order: the refresh lock, the credential store's lock, then this one.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/refresh.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "vault/crypto/account_keys.hpp"

namespace tavro {
class AppHandle;
class EventEmitter;
namespace http {
class HttpClient;
}
}  // namespace tavro

namespace tavro::vault {

inline constexpr std::string_view kSessionClearedEvent = "passwords://session-cleared";

inline constexpr std::string_view kNoActiveProfile = "No active account profile";
inline constexpr std::string_view kUnlockFirst = "Unlock Tavro Passwords first";
inline constexpr std::string_view kAccountChangedUnlockAgain =
    "The signed-in account changed; unlock Tavro Passwords again";
inline constexpr std::string_view kAccountChangedRetry = "The signed-in account changed; retry once the switch settles";
inline constexpr std::string_view kLockedDuringOperation =
    "Tavro Passwords was locked while the operation was in progress";
inline constexpr std::string_view kChangedWhileWorking =
    "The signed-in account changed while Tavro Passwords was working; unlock again";

struct UnlockedVault {
    std::string name;
    Uuid vault_id;
    VaultKey vault_key;  // wiped when dropped
    std::uint64_t item_count = 0;
    std::int32_t vault_key_version = 0;
    bool writable = false;

    // With its own copy of the key.
    UnlockedVault copy() const;
};

struct DesktopMcpAgent {
    Uuid identity_id;
    std::array<std::uint8_t, 32> kem_public_key{};
    bool operator==(DesktopMcpAgent const&) const = default;
};

// Why no vault is shared with the hosted agent, for the page.
struct AgentRefusal {
    std::string message;       // kAgentKeyChanged or kAgentKeyInvalid
    bool key_changed = false;  // a valid key other than the pinned one
    bool operator==(AgentRefusal const&) const = default;
};

struct PasswordsSession {
    std::string profile_id;
    Uuid identity_id;
    std::uint64_t epoch = 0;
    std::array<std::uint8_t, 32> kem_public_key{};
    IdentitySigningPrivateKey signing_private_key;  // wiped when dropped
    std::map<Uuid, UnlockedVault> vaults;           // by the 16 id bytes, the lower-case text's order
    std::optional<DesktopMcpAgent> desktop_agent;
    std::optional<AgentRefusal> agent_refusal;  // set only while desktop_agent is not
};

struct PasswordsSessionBinding {
    std::string profile_id;
    Uuid identity_id;
    std::uint64_t epoch = 0;
};

struct PasswordsVaultSummary {
    std::string vault_id;
    std::string name;
    bool writable = false;
    std::uint64_t item_count = 0;
};
std::vector<PasswordsVaultSummary> session_vault_summaries(PasswordsSession const& session);

// Whether a clear tells the page (every clear but the lock command's).
enum class ClearNotice { Silent, Emit };

// Registered once in the state registry, under its own type and as auth::VaultSessionClearing.
class PasswordsSessionState final : public auth::VaultSessionClearing {
public:
    explicit PasswordsSessionState(EventEmitter& events);
    ~PasswordsSessionState() override;

    struct Guarded {
        std::mutex mutex;
        std::optional<PasswordsSession> session;
    };
    // NOLINTBEGIN(readability-identifier-naming): the names the vault's design gives them
    Guarded PASSWORDS_SESSION;
    std::atomic<std::uint64_t> PASSWORDS_SESSION_EPOCH{0};
    // NOLINTEND(readability-identifier-naming)

    // The counter first, then the session wiped (also when already locked: the counter still rises).
    void clear_passwords_session(ClearNotice notice);
    // Only a session of exactly that profile id (byte for byte): counter +1, wiped; else nothing.
    void clear_passwords_session_for_profile(std::string_view profile_id);

    // From the sign-in code: with a profile, that profile's session only; without, any.
    boost::asio::awaitable<void> clear_session(std::optional<std::string> profile_id) override;

    // Emits the event for a session of `profile_id` that was just dropped.
    void notify_cleared(std::string_view profile_id);

private:
    EventEmitter& m_events;
};

// While a session is open the process is not dumpable (PR_SET_DUMPABLE 0): no core file holds the
// vault keys, the signing key or a decrypted entry, and no other process of the user may attach a
// debugger; a crash meanwhile leaves no core at all. Called under the session mutex after every
// change of the session, with whether one is held now.
void keep_session_out_of_core_dumps(bool session_open) noexcept;

Result<PasswordsSessionState*> passwords_state(AppHandle& app);

// The profile of the unlocked session, else the active profile ("No active account profile").
boost::asio::awaitable<Result<std::string>> passwords_request_profile_id(AppHandle& app);
// The active profile from the settings store ("No active account profile" when none).
Result<std::string> active_profile_or_fail(AppHandle& app);

Result<UnlockedVault> unlocked_vault(AppHandle& app, Uuid const& vault_id);
// Both ask GET /identities/me through `client` (the calling command's).
boost::asio::awaitable<Result<void>> assert_passwords_read_principal(AppHandle& app, http::HttpClient& client);
boost::asio::awaitable<Result<PasswordsSessionBinding>> assert_passwords_session_principal(AppHandle& app,
                                                                                           http::HttpClient& client);
Result<void> assert_passwords_session_binding_current(AppHandle& app, PasswordsSessionBinding const& binding);

}  // namespace tavro::vault
