#include "skills/secret_broker.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/ascii.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/secret.hpp"
#include "core/store_file.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "credentials/credential_descriptors.hpp"
#include "credentials/credential_store.hpp"
#include "skills/secret_audit_log.hpp"
#include "skills/skill_paths.hpp"

namespace tavro::secret_broker {

namespace {

using nlohmann::json;

Result<std::shared_ptr<StoreFile>> open_store(AppHandle const& app) { return app.stores().open(kStoreName); }

Result<CredentialDescriptor> value_slot(std::string_view profile_id, std::string_view binding_id,
                                        std::string_view variable) {
    return CredentialDescriptor::profile_skill_secret(profile_id, binding_id, variable);
}

// What the store holds under a profile's key: the state (its `audit` the events not yet in the
// audit log) and how many bytes of the log are committed.
struct StoredState {
    SecretBrokerState state;
    std::optional<std::uint64_t> audit_log_bytes;
};

std::optional<std::uint64_t> committed_log_bytes(json const& value) {
    if (!value.is_object()) return std::nullopt;
    auto found = value.find(kAuditLogBytesKey);
    if (found == value.end() || !found->is_number_unsigned()) return std::nullopt;
    return found->get<std::uint64_t>();
}

// The stored value under `key` as a state; nothing when absent or when it does not read.
std::optional<StoredState> stored_state(StoreFile const& store, std::string const& key, bool& unreadable) {
    unreadable = false;
    std::optional<StoredState> stored;
    bool const found = store.visit(key, [&](json const& value, std::uint64_t) {
        auto read = read_value<SecretBrokerState>(value);
        if (read) stored = StoredState{.state = std::move(*read), .audit_log_bytes = committed_log_bytes(value)};
    });
    if (!found) return std::nullopt;
    unreadable = !stored;
    return stored;
}

// The value the store keeps: the state's events not yet in the log, and the log's committed length.
json stored_value(SecretBrokerState const& state, std::optional<std::uint64_t> audit_log_bytes) {
    json value = state_json(state);
    if (audit_log_bytes) value[kAuditLogBytesKey] = *audit_log_bytes;
    return value;
}

std::filesystem::path audit_log_of(StoreFile const& store, std::string_view profile_id) {
    return audit_log_path(store.path().parent_path(), profile_id);
}

bool has_plaintext(StoredSecretBinding const& binding) {
    return binding.is_local_store() && std::any_of(binding.secret_values.begin(), binding.secret_values.end(),
                                                   [](auto const& member) { return !member.second.empty(); });
}

// Sets `key` and saves; a failed save puts memory back as it was, so the next reader sees the file.
Result<void> save_entries(StoreFile& store, std::vector<std::pair<std::string, std::optional<json>>> changes) {
    std::vector<std::pair<std::string, std::optional<json>>> previous;
    previous.reserve(changes.size());
    for (auto& [key, value] : changes) {
        auto before = store.exchange(key, std::move(value));
        previous.emplace_back(key, std::move(before));
    }
    auto saved = store.save();
    if (!saved) {
        for (auto it = previous.rbegin(); it != previous.rend(); ++it) {
            if (it->second) {
                store.set(it->first, std::move(*it->second));
            } else {
                store.remove(it->first);
            }
        }
        return fail(std::move(saved).error());
    }
    return {};
}

// Moves the non-empty local_store texts of the file into the credential store, then writes the
// entry back with them emptied.
Result<void> move_plaintext(AppHandle const& app, StoreFile& store, std::string const& key, std::string_view profile_id,
                            StoredState const& stored) {
    auto const& state = stored.state;
    for (auto const& binding : state.bindings) {
        if (!has_plaintext(binding)) continue;
        for (auto const& [name, value] : binding.secret_values) {
            if (value.empty()) continue;
            auto slot = TRY(value_slot(profile_id, binding.id, name));
            TRY(credential_store::store(app, slot, Secret(value)));
        }
    }
    return save_entries(store, {{key, stored_value(state, stored.audit_log_bytes)}});
}

// Every value of the local_store bindings, from the credential store.
Result<void> fill_values(AppHandle const& app, std::string_view profile_id, SecretBrokerState& state) {
    for (auto& binding : state.bindings) {
        if (!binding.is_local_store()) continue;
        binding.secret_values.clear();
        for (auto const& name : binding.variable_names) {
            auto slot = TRY(value_slot(profile_id, binding.id, name));
            auto value = TRY(credential_store::read(app, slot));
            if (value) binding.secret_values.emplace(name, std::string(value->expose()));
        }
    }
    return {};
}

// The local_store names of a state's bindings: binding id to names.
std::map<std::string, std::set<std::string>> local_names(SecretBrokerState const& state, bool values_only) {
    std::map<std::string, std::set<std::string>> names;
    for (auto const& binding : state.bindings) {
        if (!binding.is_local_store()) continue;
        auto& set = names[binding.id];
        for (auto const& [name, value] : binding.secret_values)
            set.insert(name);
        if (!values_only) set.insert(binding.variable_names.begin(), binding.variable_names.end());
    }
    return names;
}

StoredSecretBinding const* find_binding(SecretBrokerState const& state, std::string_view id) {
    for (auto const& binding : state.bindings) {
        if (binding.id == id) return &binding;
    }
    return nullptr;
}

std::string aside_key(StoreFile const& store, std::string_view profile_id) {
    std::string base = fmt::format("{}{}:{}", kUnreadablePrefix, profile_id, now_iso());
    std::string key = base;
    for (int n = 2; store.contains(key); ++n)
        key = fmt::format("{}#{}", base, n);
    return key;
}

}  // namespace

AsyncMutex& secret_broker_write_lock() {
    static AsyncMutex lock;
    return lock;
}

Result<std::string> profile_state_key(std::string_view profile_id) {
    if (!is_uuid(profile_id)) return fail(ErrorKind::InvalidInput, std::string(kProfileIdNotUuid));
    return "state:" + std::string(profile_id);
}

Result<LoadedState> load_state(AppHandle const& app, std::string_view profile_id, MovePlaintext move) {
    auto store = TRY(open_store(app));
    auto const key = TRY(profile_state_key(profile_id));
    bool unreadable = false;
    LoadedState loaded;
    auto stored = stored_state(*store, key, unreadable);
    if (stored) loaded.state = stored->state;
    loaded.plaintext_in_file = std::any_of(loaded.state.bindings.begin(), loaded.state.bindings.end(), has_plaintext);
    if (loaded.plaintext_in_file && move == MovePlaintext::Yes) {
        TRY(move_plaintext(app, *store, key, profile_id, *stored));
        loaded.plaintext_in_file = false;
    }
    TRY(fill_values(app, profile_id, loaded.state));
    return loaded;
}

Result<SecretBrokerState> read_state(AppHandle const& app, std::string_view profile_id) {
    auto loaded = TRY(load_state(app, profile_id, MovePlaintext::Yes));
    return std::move(loaded.state);
}

Result<void> write_state(AppHandle const& app, std::string_view profile_id, SecretBrokerState const& state,
                         SecretBrokerState const* before) {
    auto store = TRY(open_store(app));
    auto const key = TRY(profile_state_key(profile_id));
    SecretBrokerState reread;
    if (before == nullptr) {
        reread = TRY(load_state(app, profile_id, MovePlaintext::No)).state;
        before = &reread;
    }
    // Keyring first: a file that names a value never comes before the value.
    for (auto const& binding : state.bindings) {
        if (!binding.is_local_store()) continue;
        auto const* previous = find_binding(*before, binding.id);
        for (auto const& [name, value] : binding.secret_values) {
            if (previous != nullptr && previous->is_local_store()) {
                auto const found = previous->secret_values.find(name);
                if (found != previous->secret_values.end() && found->second == value) continue;
            }
            auto slot = TRY(value_slot(profile_id, binding.id, name));
            TRY(credential_store::store(app, slot, Secret(value)));
        }
    }
    // Then the audit: its new events appended to the log, which the stored state commits.
    bool unreadable = false;
    auto const stored = stored_state(*store, key, unreadable);
    auto const log = audit_log_of(*store, profile_id);
    std::uint64_t committed = stored ? stored->audit_log_bytes.value_or(0) : 0;
    std::vector<std::pair<std::string, std::optional<json>>> changes;
    if (unreadable) {
        auto const aside = aside_key(*store, profile_id);
        TRY(set_audit_log_aside(log, "unreadable-" + aside.substr(kUnreadablePrefix.size() + profile_id.size() + 1)));
        changes.emplace_back(aside, store->get(key));
    }
    if (!state.audit.empty()) committed = TRY(append_audit_events(log, committed, state.audit));
    changes.emplace_back(
        key, stored_value(SecretBrokerState{.bindings = state.bindings, .sessions = state.sessions, .audit = {}},
                          committed));
    TRY(save_entries(*store, std::move(changes)));
    // Then the entries the new state dropped: names, bindings, bindings now holding references.
    auto const kept = local_names(state, true);
    for (auto const& [binding_id, names] : local_names(*before, false)) {
        auto const still = kept.find(binding_id);
        for (auto const& name : names) {
            if (still != kept.end() && still->second.contains(name)) continue;
            auto slot = TRY(value_slot(profile_id, binding_id, name));
            TRY(credential_store::remove(app, slot));
        }
    }
    return {};
}

boost::asio::awaitable<Result<SecretBrokerState>> read_state_for_listing(AppHandle& app, std::string profile_id) {
    auto pool = app.runtime().blocking_executor();
    auto loading = run_blocking(pool, [&app, &profile_id] { return load_state(app, profile_id, MovePlaintext::No); });
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return fail(std::move(loaded).error());
    if (!loaded->plaintext_in_file) co_return std::move(loaded->state);
    auto guard = co_await secret_broker_write_lock().lock();
    auto moving = run_blocking(pool, [&app, &profile_id] { return read_state(app, profile_id); });
    co_return co_await std::move(moving);
}

boost::asio::awaitable<Result<std::vector<SecretAccessAuditEvent>>> read_audit_for_listing(AppHandle& app,
                                                                                           std::string profile_id) {
    // The listing's read first: it moves values left in the file, as every listing does.
    auto state = co_await read_state_for_listing(app, profile_id);
    if (!state) co_return fail(std::move(state).error());
    auto reading = run_blocking(
        app.runtime().blocking_executor(), [&app, &profile_id]() -> Result<std::vector<SecretAccessAuditEvent>> {
            auto store = TRY(open_store(app));
            auto const key = TRY(profile_state_key(profile_id));
            bool unreadable = false;
            auto stored = stored_state(*store, key, unreadable);
            if (!stored) return std::vector<SecretAccessAuditEvent>();
            auto events = TRY(read_audit_log(audit_log_of(*store, profile_id), stored->audit_log_bytes.value_or(0)));
            // Events a file from before the log still holds, or another writer added.
            events.insert(events.end(), stored->state.audit.begin(), stored->state.audit.end());
            return events;
        });
    co_return co_await std::move(reading);
}

Result<void> migrate_legacy_profile_state_locked(AppHandle const& app, std::string_view profile_id) {
    auto store = TRY(open_store(app));
    auto const key = TRY(profile_state_key(profile_id));
    std::vector<std::pair<std::string, std::optional<json>>> changes;
    bool const has_own = store->contains(key);
    auto legacy = store->get(kLegacyStateKey);
    if (!has_own && legacy) changes.emplace_back(key, std::move(*legacy));
    if ((has_own || !changes.empty()) && store->contains(kLegacyStateKey))
        changes.emplace_back(std::string(kLegacyStateKey), std::nullopt);
    // One save: the file never holds the state under both keys, nor under neither.
    if (!changes.empty()) TRY(save_entries(*store, std::move(changes)));
    TRY(load_state(app, profile_id, MovePlaintext::Yes));
    return {};
}

Result<void> delete_profile_state_locked(AppHandle const& app, std::string_view profile_id) {
    auto store = TRY(open_store(app));
    auto const key = TRY(profile_state_key(profile_id));
    bool unreadable = false;
    std::map<std::string, std::set<std::string>> names;
    if (auto stored = stored_state(*store, key, unreadable)) names = local_names(stored->state, false);
    // The index also lists entries that only a state kept aside, or none, still names.
    auto const indexed = TRY(credential_store::configured_profile_providers(app, profile_id, kSkillSecretValues));
    for (auto const& entry : indexed) {
        auto pair = read_value<std::pair<std::string, std::string>>(json::parse(entry, nullptr, false));
        if (pair) names[pair->first].insert(pair->second);
    }
    for (auto const& [binding_id, variables] : names) {
        for (auto const& name : variables) {
            auto slot = TRY(value_slot(profile_id, binding_id, name));
            TRY(credential_store::remove(app, slot));
        }
    }
    std::vector<std::pair<std::string, std::optional<json>>> changes;
    if (store->contains(key)) changes.emplace_back(key, std::nullopt);
    std::string const aside = fmt::format("{}{}:", kUnreadablePrefix, profile_id);
    for (auto const& stored : store->keys()) {
        if (stored.starts_with(aside)) changes.emplace_back(stored, std::nullopt);
    }
    if (!changes.empty()) TRY(save_entries(*store, std::move(changes)));
    // Last, so a removal cut short and run again still finds what the state named.
    TRY(remove_audit_logs(store->path().parent_path(), profile_id));
    return {};
}

boost::asio::awaitable<Result<void>> migrate_legacy_profile_state(AppHandle& app, std::string profile_id) {
    auto guard = co_await secret_broker_write_lock().lock();
    auto moving = run_blocking(app.runtime().blocking_executor(),
                               [&app, &profile_id] { return migrate_legacy_profile_state_locked(app, profile_id); });
    co_return co_await std::move(moving);
}

boost::asio::awaitable<Result<void>> delete_profile_state(AppHandle& app, std::string profile_id) {
    auto guard = co_await secret_broker_write_lock().lock();
    auto deleting = run_blocking(app.runtime().blocking_executor(),
                                 [&app, &profile_id] { return delete_profile_state_locked(app, profile_id); });
    co_return co_await std::move(deleting);
}

std::string_view default_binding_source() { return kLocalStore; }

Result<std::string> normalize_binding_source(std::string_view source) {
    auto trimmed = unicode::trim(source);
    if (trimmed.empty()) return std::string(kLocalStore);
    if (trimmed == kLocalStore || trimmed == kTavroPasswords) return trimmed;
    return fail(ErrorKind::InvalidInput, "Unsupported secret binding source");
}

Result<std::map<std::string, std::string>> normalize_secret_values(std::map<std::string, std::string> const& values,
                                                                   std::string_view source) {
    std::map<std::string, std::string> out;
    for (auto const& [raw_name, raw_value] : values) {
        std::string name = unicode::trim(raw_name);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
        std::string value = unicode::trim(raw_value);
        if (name.empty()) {
            return fail(ErrorKind::InvalidInput, "Each secret value must have an environment variable name");
        }
        if (value.empty()) return fail(ErrorKind::InvalidInput, fmt::format("{} is empty", name));
        if (source == kTavroPasswords && !is_tavro_secrets_reference(value)) {
            return fail(ErrorKind::InvalidInput,
                        "Each Tavro Passwords value must be a valid tavro-secrets:// reference");
        }
        out.insert_or_assign(std::move(name), std::move(value));
    }
    return out;
}

std::int64_t to_micros(double usd) {
    // Beyond any real amount; keeps sums of two inside the integer range.
    constexpr double kLimit = 4e18;
    double const micros = std::round(usd * 1e6);
    if (std::isnan(micros)) return 0;
    return static_cast<std::int64_t>(std::clamp(micros, -kLimit, kLimit));
}

double from_micros(std::int64_t micros) { return static_cast<double>(micros) / 1e6; }

std::string whole_dollars(double usd) { return fmt::format("{:.0f}", std::round(usd)); }

bool is_active_session(SecretAccessSession const& session, std::string_view binding_id,
                       std::optional<double> amount_usd, UnixTime now) {
    if (session.binding_id != binding_id || session.ended_at) return false;
    auto expires = parse_rfc3339(session.expires_at);
    if (!expires || !(*expires > now)) return false;
    if (amount_usd) return to_micros(session.spent_usd) + to_micros(*amount_usd) <= to_micros(session.cap_usd);
    return true;
}

std::optional<std::size_t> newest_active_session(SecretBrokerState const& state, std::string_view binding_id,
                                                 std::optional<double> amount_usd, UnixTime now) {
    for (std::size_t i = state.sessions.size(); i > 0; --i) {
        if (is_active_session(state.sessions[i - 1], binding_id, amount_usd, now)) return i - 1;
    }
    return std::nullopt;
}

SecretBindingSummary to_summary(SecretBrokerState const& state, StoredSecretBinding const& binding, UnixTime now) {
    SecretBindingSummary summary{.binding = &binding, .active_session = std::nullopt};
    if (auto index = newest_active_session(state, binding.id, std::nullopt, now))
        summary.active_session = state.sessions[*index];
    return summary;
}

void push_audit(SecretBrokerState& state, StoredSecretBinding const& binding, std::string operation,
                std::string decision, std::string detail, std::optional<double> amount_usd) {
    state.audit.push_back(SecretAccessAuditEvent{
        .id = new_uuid_v4_string(),
        .binding_id = binding.id,
        .service_id = binding.service_id,
        .service_name = binding.service_name,
        .skill_id = binding.skill_id,
        .skill_name = binding.skill_name,
        .operation = std::move(operation),
        .amount_usd = amount_usd,
        .decision = std::move(decision),
        .created_at = now_iso(),
        .detail = std::move(detail),
    });
}

UnixTime current_time() {
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    auto const seconds = std::chrono::floor<std::chrono::seconds>(since);
    auto const nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    return UnixTime{.seconds = seconds.count(), .nanoseconds = static_cast<std::uint32_t>(nanos.count())};
}

std::string iso(UnixTime time) { return format_rfc3339(time, SubSecond::Trimmed); }

std::string now_iso() { return iso(current_time()); }

std::string add_minutes_iso(std::uint32_t minutes, UnixTime from) {
    // The last second that still prints as a four-digit year.
    constexpr std::int64_t kLastSecond = 253'402'300'799;
    std::int64_t const add = static_cast<std::int64_t>(minutes) * 60;
    if (from.seconds > kLastSecond - add) return iso(from);
    return iso(UnixTime{.seconds = from.seconds + add, .nanoseconds = from.nanoseconds});
}

std::string add_minutes_iso(std::uint32_t minutes) { return add_minutes_iso(minutes, current_time()); }

std::optional<std::filesystem::path> default_skills_root() {
    auto home = skills::home_dir();
    if (!home) return std::nullopt;
    return *home / ".config" / "tavro" / "skills";
}

}  // namespace tavro::secret_broker
