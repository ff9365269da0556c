/*
 * Holds the open vault session and decides whether an operation may still use it. Each guard reads
 * the epoch counter, asks the service who is signed in without holding the mutex, then compares
 * profile, identity and counter again under it. The clearing methods raise that counter and take
 * the session out, which makes operations begun earlier fail their comparison. Key material leaves
 * the session as copies made under the mutex, so no caller keeps a reference into it.
 */
#include "vault/passwords_session.hpp"

#include <sys/prctl.h>

#include <cerrno>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/event_emitter.hpp"
#include "core/logging.hpp"
#include "core/state_registry.hpp"
#include "database/active_profile.hpp"
#include "vault/passwords_client.hpp"

namespace tavro::vault {

namespace asio = boost::asio;

namespace {

auto& session_log() {
    static auto& log = log::get("vault");
    return log;
}

// Call with the session mutex held. The epoch passed in is the counter's current value, so a
// session stamped 4 stops matching as soon as a clear raises the counter to 5, even before that
// clear has the mutex.
bool matches(PasswordsSession const& session, std::string_view profile_id, Uuid const& identity_id,
             std::uint64_t epoch) {
    return session.profile_id == profile_id && session.epoch == epoch && session.identity_id == identity_id;
}

}  // namespace

// The key is rebuilt from its bytes, so the copy stays usable after the session it came from is
// cleared.
UnlockedVault UnlockedVault::copy() const {
    return UnlockedVault{.name = name,
                         .vault_id = vault_id,
                         .vault_key = VaultKey(vault_key.bytes()),
                         .item_count = item_count,
                         .vault_key_version = vault_key_version,
                         .writable = writable};
}

// The summaries follow the map's order, by vault id, and carry no key.
std::vector<PasswordsVaultSummary> session_vault_summaries(PasswordsSession const& session) {
    std::vector<PasswordsVaultSummary> summaries;
    summaries.reserve(session.vaults.size());
    for (auto const& [id, vault] : session.vaults) {
        summaries.push_back({.vault_id = id.to_string(),
                             .name = vault.name,
                             .writable = vault.writable,
                             .item_count = vault.item_count});
    }
    return summaries;
}

PasswordsSessionState::PasswordsSessionState(EventEmitter& events) : m_events(events) {}
// The dump setting belongs to the process and would outlast this object, so it is turned back if a
// session is still open.
PasswordsSessionState::~PasswordsSessionState() {
    std::lock_guard lock(PASSWORDS_SESSION.mutex);
    if (PASSWORDS_SESSION.session) keep_session_out_of_core_dumps(false);
}

void keep_session_out_of_core_dumps(bool session_open) noexcept {
    // The flag is inverted: an open session sets 0, a closed one 1. A failure is only logged, so
    // opening or clearing a session goes on regardless.
    if (::prctl(PR_SET_DUMPABLE, session_open ? 0 : 1, 0, 0, 0) != 0)
        session_log().warn("[passwords] Could not change whether the process may be dumped: errno {}", errno);
}

void PasswordsSessionState::notify_cleared(std::string_view profile_id) {
    // The session is already gone here, so a lost event changes nothing but what the page knows.
    auto sent = m_events.emit(kSessionClearedEvent, nlohmann::json{{"profileId", std::string(profile_id)}});
    if (!sent) session_log().debug("[passwords] Session-cleared event not delivered: {}", sent.error().message);
}

// The counter rises even with no session open. That also stops an unlock still in progress, which
// compares the counter with its starting value before it stores its session.
void PasswordsSessionState::clear_passwords_session(ClearNotice notice) {
    // Before the mutex: an operation comparing the counter sees the lock at once.
    PASSWORDS_SESSION_EPOCH.fetch_add(1);
    // Declared outside the locked block: the session is destroyed after the mutex is released, and
    // its profile id is still needed for the event.
    std::optional<PasswordsSession> dropped;
    {
        std::lock_guard lock(PASSWORDS_SESSION.mutex);
        dropped.swap(PASSWORDS_SESSION.session);
        if (dropped) keep_session_out_of_core_dumps(false);
    }
    if (dropped && notice == ClearNotice::Emit) notify_cleared(dropped->profile_id);
}

void PasswordsSessionState::clear_passwords_session_for_profile(std::string_view profile_id) {
    std::optional<PasswordsSession> dropped;
    {
        std::lock_guard lock(PASSWORDS_SESSION.mutex);
        auto& session = PASSWORDS_SESSION.session;
        if (!session || session->profile_id != profile_id) return;
        // Whether this is a clear at all is known only after the profile comparison, so here the
        // counter rises under the mutex. A call for another profile leaves it unmoved.
        PASSWORDS_SESSION_EPOCH.fetch_add(1);
        dropped.swap(session);
        keep_session_out_of_core_dumps(false);
    }
    notify_cleared(dropped->profile_id);
}

asio::awaitable<void> PasswordsSessionState::clear_session(std::optional<std::string> profile_id) {
    if (profile_id) {
        clear_passwords_session_for_profile(*profile_id);
    } else {
        clear_passwords_session(ClearNotice::Emit);
    }
    co_return;
}

Result<PasswordsSessionState*> passwords_state(AppHandle& app) {
    if (!app.has_states()) return fail("Tavro Passwords is not available");
    return app.states().get<PasswordsSessionState>();
}

// A failed read of the settings and a successful read that finds no active profile stay separate
// errors.
Result<std::string> active_profile_or_fail(AppHandle& app) {
    auto active = TRY(database::active_profile_id(app.stores()));
    if (!active) return fail(ErrorKind::InvalidInput, std::string(kNoActiveProfile));
    return *active;
}

asio::awaitable<Result<std::string>> passwords_request_profile_id(AppHandle& app) {
    auto state = CO_TRY(passwords_state(app));
    {
        // The lock ends with this block, before the settings store is read.
        std::lock_guard lock(state->PASSWORDS_SESSION.mutex);
        if (state->PASSWORDS_SESSION.session) co_return state->PASSWORDS_SESSION.session->profile_id;
    }
    co_return active_profile_or_fail(app);
}

// A locked session and a vault id the session does not hold give the same message. The caller gets
// a copy, so it can await requests without the mutex.
Result<UnlockedVault> unlocked_vault(AppHandle& app, Uuid const& vault_id) {
    auto* state = TRY(passwords_state(app));
    std::lock_guard lock(state->PASSWORDS_SESSION.mutex);
    auto const& session = state->PASSWORDS_SESSION.session;
    if (!session) return fail(ErrorKind::InvalidInput, std::string(kUnlockFirst));
    auto found = session->vaults.find(vault_id);
    if (found == session->vaults.end()) return fail(ErrorKind::InvalidInput, std::string(kUnlockFirst));
    return found->second.copy();
}

asio::awaitable<Result<PasswordsSessionBinding>> assert_passwords_session_principal(AppHandle& app,
                                                                                    http::HttpClient& client) {
    auto* state = CO_TRY(passwords_state(app));
    // Read before the first co_await, so any clear from here on shows as a difference.
    std::uint64_t const before = state->PASSWORDS_SESSION_EPOCH.load();
    auto resolved = co_await passwords_request_profile_id(app);
    std::string profile_id = CO_TRY(std::move(resolved));
    auto read = co_await get_data<IdentityRecord>(app, client, profile_id, "/identities/me");
    auto identity = CO_TRY(std::move(read));
    if (state->PASSWORDS_SESSION_EPOCH.load() != before)
        co_return fail(ErrorKind::InvalidInput, std::string(kAccountChangedUnlockAgain));

    std::optional<PasswordsSession> dropped;
    {
        std::lock_guard lock(state->PASSWORDS_SESSION.mutex);
        // Compared a second time because a clear can still come between the check above and taking
        // the mutex.
        std::uint64_t const now = state->PASSWORDS_SESSION_EPOCH.load();
        auto& session = state->PASSWORDS_SESSION.session;
        if (!session) co_return fail(ErrorKind::InvalidInput, std::string(kUnlockFirst));
        if (matches(*session, profile_id, identity.identity_id, now) && now == before)
            co_return PasswordsSessionBinding{profile_id, identity.identity_id, now};
        // Nothing moved meanwhile, so the mismatch is a real change of profile or account.
        if (now == before && session->epoch == before) {
            // For example, counter and session both at 7 but another identity answered: the
            // counter becomes 8 and the session is dropped. Had the counter already moved to 8,
            // the session would be left alone and the call would only fail.
            state->PASSWORDS_SESSION_EPOCH.fetch_add(1);
            dropped.swap(session);
            keep_session_out_of_core_dumps(false);
        }
    }
    // Sent after the mutex is released, since emitting runs code outside this class.
    if (dropped) state->notify_cleared(dropped->profile_id);
    co_return fail(ErrorKind::InvalidInput, std::string(kAccountChangedUnlockAgain));
}

asio::awaitable<Result<void>> assert_passwords_read_principal(AppHandle& app, http::HttpClient& client) {
    auto* state = CO_TRY(passwords_state(app));
    {
        std::lock_guard lock(state->PASSWORDS_SESSION.mutex);
        // With nothing unlocked there is no session to contradict, so the read passes without a
        // request.
        if (!state->PASSWORDS_SESSION.session) co_return Result<void>{};
    }
    std::uint64_t const before = state->PASSWORDS_SESSION_EPOCH.load();
    auto resolved = co_await passwords_request_profile_id(app);
    std::string profile_id = CO_TRY(std::move(resolved));
    auto read = co_await get_data<IdentityRecord>(app, client, profile_id, "/identities/me");
    auto identity = CO_TRY(std::move(read));
    if (state->PASSWORDS_SESSION_EPOCH.load() != before)
        co_return fail(ErrorKind::InvalidInput, std::string(kAccountChangedRetry));
    std::lock_guard lock(state->PASSWORDS_SESSION.mutex);
    std::uint64_t const now = state->PASSWORDS_SESSION_EPOCH.load();
    auto const& session = state->PASSWORDS_SESSION.session;
    if (!session) co_return Result<void>{};
    // Unlike the session guard, a mismatch here only fails the read; the session stays in place.
    if (!matches(*session, profile_id, identity.identity_id, now))
        co_return fail(ErrorKind::InvalidInput, std::string(kAccountChangedUnlockAgain));
    co_return Result<void>{};
}

Result<void> assert_passwords_session_binding_current(AppHandle& app, PasswordsSessionBinding const& binding) {
    auto* state = TRY(passwords_state(app));
    std::lock_guard lock(state->PASSWORDS_SESSION.mutex);
    std::uint64_t const now = state->PASSWORDS_SESSION_EPOCH.load();
    auto const& session = state->PASSWORDS_SESSION.session;
    if (!session) return fail(ErrorKind::InvalidInput, std::string(kLockedDuringOperation));
    // The binding's own epoch is compared too. After a lock and a new unlock, session and counter
    // may both be at 8 and match each other, while a binding taken at 7 must still fail.
    if (!matches(*session, binding.profile_id, binding.identity_id, now) || binding.epoch != now)
        return fail(ErrorKind::InvalidInput, std::string(kChangedWhileWorking));
    return {};
}

}  // namespace tavro::vault
