/*
 * Reads and writes the phone bridge's keys in one shared settings store and normalises the relay
 * address and folder lists. Readers turn a store that will not open, a missing key or a value of
 * the wrong type into a default, while writers pass the error on through TRY and end with a save.
 * Folder lists and chat sharing sit under a base key joined to a profile id. An older list under
 * the bare base key is moved to the owner's own key on the way to reading the owner's folders.
 */
#include "phone_bridge/bridge_settings.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/logging.hpp"
#include "core/service_urls.hpp"
#include "core/store_file.hpp"
#include "core/unicode.hpp"
#include "profiles/profile_ownership.hpp"

namespace tavro::phone_bridge {

namespace {

log::Logger& settings_log() {
    static log::Logger& logger = log::get("dadod_bridge");
    return logger;
}

Result<std::shared_ptr<StoreFile>> open_settings(AppHandle const& app) { return app.stores().open(kSettingsStore); }

// Elements that are not strings are skipped instead of spoiling the list: [1, "a", null] gives
// just "a". An empty array gives an empty list, which callers can tell from nullopt.
std::optional<std::vector<std::string>> strings_of(nlohmann::json const& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (auto const& item : value)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

}  // namespace

// For profile "p1" this is "dadod_bridge_advertised_roots:p1". The colon keeps it distinct from
// the bare legacy key even for an empty id.
std::string roots_key(std::string_view profile_id) { return std::string(kRootsKey) + ":" + std::string(profile_id); }

std::string chats_shared_key(std::string_view profile_id) {
    return std::string(kChatsSharedKey) + ":" + std::string(profile_id);
}

bool is_enabled(AppHandle const& app) {
    auto store = open_settings(app);
    if (!store) return false;
    auto value = (*store)->get(kEnabledKey);
    return value && value->is_boolean() && value->get<bool>();
}

Result<void> set_enabled(AppHandle const& app, bool enabled) {
    auto store = TRY(open_settings(app));
    store->set(std::string(kEnabledKey), enabled);
    return store->save();
}

std::optional<std::string> stored_owner_profile_id(AppHandle const& app) {
    auto store = open_settings(app);
    if (!store) return std::nullopt;
    auto value = (*store)->get(kOwnerKey);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

Result<std::string> owner_profile_id(AppHandle const& app) {
    if (auto owner = stored_owner_profile_id(app)) {
        // Runs on each call, so a move that failed earlier is tried again here.
        TRY(adopt_legacy_advertised_roots(app, *owner));
        return *owner;
    }
    auto active = TRY(profiles::active_profile_id(app));
    if (!active) return fail(ErrorKind::NotFound, std::string(kNoActiveProfile));
    auto store = TRY(open_settings(app));
    store->set(std::string(kOwnerKey), *active);
    // The claim is saved before the legacy list moves. If the move then fails, the next call finds
    // the stored owner and repeats only the move.
    TRY(store->save());
    TRY(adopt_legacy_advertised_roots(app, *active));
    return *active;
}

Result<void> clear_owner_profile_id(AppHandle const& app) {
    auto store = TRY(open_settings(app));
    store->remove(kOwnerKey);
    return store->save();
}

std::optional<std::vector<std::string>> stored_roots_list(AppHandle const& app, std::string_view key) {
    auto store = open_settings(app);
    if (!store) return std::nullopt;
    auto value = (*store)->get(key);
    if (!value) return std::nullopt;
    return strings_of(*value);
}

Result<void> adopt_legacy_advertised_roots(AppHandle const& app, std::string_view profile_id) {
    auto store = TRY(open_settings(app));
    auto const key = roots_key(profile_id);
    auto legacy = store->get(kRootsKey);
    // Without a legacy list nothing is written, so repeated calls cost no save.
    if (!legacy) return {};
    // The profile's own list wins; the device-global one is discarded either way.
    if (!store->contains(key)) store->set(key, *legacy);
    store->remove(kRootsKey);
    return store->save();
}

std::vector<std::string> saved_advertised_roots(AppHandle const& app) {
    auto owner = stored_owner_profile_id(app);
    if (!owner) return {};
    // A failed move is only logged; the profile's own list is still read below.
    if (auto adopted = adopt_legacy_advertised_roots(app, *owner); !adopted)
        settings_log().warn("[DadodBridge] Failed adopting device-global consent: {}", adopted.error().message);
    return stored_roots_list(app, roots_key(*owner)).value_or(std::vector<std::string>{});
}

// A saved folder that was not discovered is left out of the result but stays in the store, so it
// counts again once it is rediscovered.
std::vector<std::string> effective_advertised_roots(AppHandle const& app, std::vector<std::string> const& discovered) {
    std::vector<std::string> out;
    for (auto& root : saved_advertised_roots(app))
        if (std::ranges::find(discovered, root) != discovered.end()) out.push_back(std::move(root));
    return out;
}

Result<void> save_advertised_roots(AppHandle const& app, std::string_view profile_id,
                                   std::vector<std::string> const& roots) {
    auto store = TRY(open_settings(app));
    store->set(roots_key(profile_id), nlohmann::json(roots));
    return store->save();
}

bool stored_chats_shared(AppHandle const& app, std::string_view profile_id) {
    auto store = open_settings(app);
    if (!store) return false;  // unknown consent is no consent
    auto value = (*store)->get(chats_shared_key(profile_id));
    // A missing key or a value that is not a boolean counts as shared; only a stored false
    // switches it off.
    return !value || !value->is_boolean() || value->get<bool>();
}

Result<void> set_chats_shared(AppHandle const& app, std::string_view profile_id, bool shared) {
    auto store = TRY(open_settings(app));
    store->set(chats_shared_key(profile_id), shared);
    return store->save();
}

Result<void> clear_shared_consent(AppHandle const& app) {
    auto store = TRY(open_settings(app));
    auto owner = store->get(kOwnerKey);
    if (owner && owner->is_string()) {
        store->remove(roots_key(owner->get<std::string>()));
        store->remove(chats_shared_key(owner->get<std::string>()));
    }
    // Were the legacy list left behind, the next read of the owner's folders would copy it back
    // under the key removed above.
    store->remove(kRootsKey);
    return store->save();
}

Result<std::string> normalize_relay_url(std::string_view text) {
    std::string const trimmed = unicode::trim(text);
    if (trimmed.empty()) return std::string{};
    if (trimmed.size() > kRelayUrlLimit) return fail(ErrorKind::InvalidInput, std::string(kRelayInvalid));
    // Only printable ASCII passes, so an inner space, a control character or a non-ASCII host name
    // is refused.
    for (unsigned char c : trimmed)
        if (c <= 0x20 || c >= 0x7f) return fail(ErrorKind::InvalidInput, std::string(kRelayInvalid));
    // Used to match the scheme in any case. Lowering changes no lengths, so the scheme's length
    // also fits the trimmed text.
    std::string lowered = trimmed;
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::size_t scheme = 0;
    if (lowered.starts_with("https://")) {
        scheme = 8;
    }
#ifdef TAVRO_TEST_BUILD
    // The loopback stand-ins speak plain HTTP.
    else if (lowered.starts_with("http://127.0.0.1:") || lowered.starts_with("http://localhost:")) {
        scheme = 7;
    }
#endif
    if (scheme == 0) return fail(ErrorKind::InvalidInput, std::string(kRelayNotHttps));
    std::string out = lowered.substr(0, scheme) + trimmed.substr(scheme);
    // The authority ends at the first slash, question mark or hash, so an @ later in the path is
    // not taken for user info.
    auto const authority_end = out.find_first_of("/?#", scheme);
    auto const authority = std::string_view(out).substr(
        scheme, authority_end == std::string::npos ? std::string::npos : authority_end - scheme);
    if (authority.find('@') != std::string_view::npos)
        return fail(ErrorKind::InvalidInput, std::string(kRelayHasUserInfo));
    if (authority.empty() || authority.starts_with(':') || out.find_first_of("?#") != std::string::npos)
        return fail(ErrorKind::InvalidInput, std::string(kRelayInvalid));
    // The authority is not empty and holds no slash, so this stops at its last character at the
    // latest.
    while (out.size() > scheme && out.ends_with('/'))
        out.pop_back();
    return out;
}

std::optional<std::string> stored_relay_url(AppHandle const& app) {
    auto store = open_settings(app);
    if (!store) return std::nullopt;
    auto value = (*store)->get(kRelayUrlKey);
    if (!value || !value->is_string()) return std::nullopt;
    // Normalised again on reading, so a value edited by hand or stored under other rules cannot
    // get past the checks.
    auto normal = normalize_relay_url(value->get<std::string>());
    if (!normal || normal->empty()) return std::nullopt;
    return *normal;
}

// Stores the text unchecked, so the caller must pass what normalize_relay_url returned.
Result<void> set_relay_url(AppHandle const& app, std::string const& normal) {
    auto store = TRY(open_settings(app));
    if (normal.empty()) {
        store->remove(kRelayUrlKey);
    } else {
        store->set(std::string(kRelayUrlKey), normal);
    }
    return store->save();
}

std::string relay_address(AppHandle const& app) {
    if (auto stored = stored_relay_url(app)) return *stored;
#ifdef TAVRO_TEST_BUILD
    if (test_service_origin()) return dadod_relay_url();
#endif
    return {};
}

std::vector<std::string> normalize_roots(std::vector<std::string> const& roots) {
    std::vector<std::string> out;
    for (auto const& root : roots) {
        auto trimmed = unicode::trim(root);
        // Compared after trimming, so "/a" and " /a " count as one folder. The search is linear in
        // the entries kept so far.
        if (trimmed.empty() || std::ranges::find(out, trimmed) != out.end()) continue;
        out.push_back(std::move(trimmed));
    }
    return out;
}

}  // namespace tavro::phone_bridge
