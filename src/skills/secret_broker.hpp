#pragma once
// The skill secret broker's store: one SecretBrokerState per profile under "state:{profile id}"
// of "skill-keys.json", the values of local_store bindings in the credential store (one entry per
// profile, binding and variable), the one lock that serialises every change, and the rules the
// command layer shares (sources, values, vault references, sessions, audit, money, times).
//
// Threads: the Result functions block (file and keyring); call them on the blocking pool with
// `secret_broker_write_lock` held when they change anything. Lock order: this lock, then the
// credential store's (taken inside each credential call).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async_mutex.hpp"
#include "core/result.hpp"
#include "core/time_format.hpp"
#include "skills/secret_broker_records.hpp"
#include "skills/secrets_reference.hpp"

namespace tavro {

class AppHandle;

namespace secret_broker {

inline constexpr std::string_view kStoreName = "skill-keys.json";
inline constexpr std::string_view kLegacyStateKey = "state";
// Where a stored state that no longer reads is kept ("{prefix}{profile id}:{time}"), so that the
// next write cannot lose it.
inline constexpr std::string_view kUnreadablePrefix = "state-unreadable:";

// Held by every read-modify-write cycle of any profile's state; created on first use.
AsyncMutex& secret_broker_write_lock();

// "state:" + the id as given; "profile id must be a UUID" unless it parses as one.
Result<std::string> profile_state_key(std::string_view profile_id);

// What read_state found besides the state.
struct LoadedState {
    SecretBrokerState state;
    // Plaintext values of local_store bindings are still in the file (the caller must hold the
    // lock to move them; read_state with MovePlaintext::Yes does).
    bool plaintext_in_file = false;
};
enum class MovePlaintext { No, Yes };

// The profile's state with every value filled in (local_store ones from the credential store).
// No entry, or one that does not read, is the empty state. Its `audit` holds only the events not
// yet in the profile's audit log (skills/secret_audit_log.hpp): none, unless the file is from
// before the log; read_audit_for_listing reads the whole audit.
Result<LoadedState> load_state(AppHandle const& app, std::string_view profile_id, MovePlaintext move);
// load_state with the move, for a caller holding the lock.
Result<SecretBrokerState> read_state(AppHandle const& app, std::string_view profile_id);

// Replaces the profile's state: keyring values first, then the state's `audit` appended to the
// audit log, then the file (committing those events), then the entries the new state no longer has. `before` is the
// state this cycle read (values included); without it the stored one is read again. A value that does not read is moved
// aside first.
Result<void> write_state(AppHandle const& app, std::string_view profile_id, SecretBrokerState const& state,
                         SecretBrokerState const* before = nullptr);

// The read for listings: without the lock, unless plaintext values must be moved.
boost::asio::awaitable<Result<SecretBrokerState>> read_state_for_listing(AppHandle& app, std::string profile_id);

// Every audit event of the profile, oldest first (the log's, then any the file still holds). Moves
// values left in the file first, as the listing read does.
boost::asio::awaitable<Result<std::vector<SecretAccessAuditEvent>>> read_audit_for_listing(AppHandle& app,
                                                                                           std::string profile_id);

// The start-up move of the pre-profile state "state" under the profile's key (never merged with
// a state the profile already has), plaintext values into the credential store. Takes the lock.
boost::asio::awaitable<Result<void>> migrate_legacy_profile_state(AppHandle& app, std::string profile_id);
// Profile removal: the state, the copies kept aside and every credential entry of the profile's
// skill secrets (also those only the index still lists). Takes the lock.
boost::asio::awaitable<Result<void>> delete_profile_state(AppHandle& app, std::string profile_id);
// The same two without the lock, for a caller already holding it.
Result<void> migrate_legacy_profile_state_locked(AppHandle const& app, std::string_view profile_id);
Result<void> delete_profile_state_locked(AppHandle const& app, std::string_view profile_id);

std::string_view default_binding_source();
// Trimmed; "" gives local_store; else exactly one of the two or "Unsupported secret binding source".
Result<std::string> normalize_binding_source(std::string_view source);
// Names trimmed and ASCII upper-cased, values trimmed; the map is visited in ascending key order,
// so of two names that normalize alike the later one wins.
Result<std::map<std::string, std::string>> normalize_secret_values(std::map<std::string, std::string> const& values,
                                                                   std::string_view source);

// ---- Money: compared in whole micro-dollars, so 0.1 + 0.2 fits a cap of 0.3 ----
std::int64_t to_micros(double usd);
double from_micros(std::int64_t micros);
// The cap as the audit shows it: whole dollars, halves away from zero.
std::string whole_dollars(double usd);

// ---- Sessions, summaries, audit ----
// Same binding, not ended, `expires_at` strictly after `now` (unreadable counts as expired) and,
// with an amount, spent + amount within the cap.
bool is_active_session(SecretAccessSession const& session, std::string_view binding_id,
                       std::optional<double> amount_usd, UnixTime now);
// The binding's newest active session (with the amount), as an index into state.sessions.
std::optional<std::size_t> newest_active_session(SecretBrokerState const& state, std::string_view binding_id,
                                                 std::optional<double> amount_usd, UnixTime now);
SecretBindingSummary to_summary(SecretBrokerState const& state, StoredSecretBinding const& binding, UnixTime now);
void push_audit(SecretBrokerState& state, StoredSecretBinding const& binding, std::string operation,
                std::string decision, std::string detail, std::optional<double> amount_usd);

// ---- Times ----
UnixTime current_time();
std::string now_iso();
std::string iso(UnixTime time);
// `from` plus the minutes; `from` itself when the sum leaves the range of time stamps.
std::string add_minutes_iso(std::uint32_t minutes, UnixTime from);
std::string add_minutes_iso(std::uint32_t minutes);

// ~/.config/tavro/skills (no directory overrides); nothing without a home folder.
std::optional<std::filesystem::path> default_skills_root();

}  // namespace secret_broker
}  // namespace tavro
