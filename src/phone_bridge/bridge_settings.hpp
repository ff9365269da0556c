#pragma once
// The phone bridge's settings in "settings.json": whether remote access is on, which profile owns
// the bridge, each profile's advertised folders and chat-sharing consent, and the device-global
// folder list of older releases, which moves to the first owner that reads it.
//
// Readers fall back to their defaults when the store cannot be opened; writers fail with the
// store's text. No lock of its own: each call is one short read-modify-save of the shared store.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::phone_bridge {

inline constexpr std::string_view kSettingsStore = "settings.json";
inline constexpr std::string_view kEnabledKey = "dadod_bridge_enabled";
inline constexpr std::string_view kOwnerKey = "dadod_bridge_owner_profile_id";
inline constexpr std::string_view kRootsKey = "dadod_bridge_advertised_roots";
inline constexpr std::string_view kChatsSharedKey = "dadod_bridge_chats_shared";
inline constexpr std::string_view kNoActiveProfile = "No active profile for remote access";
inline constexpr std::string_view kRelayUrlKey = "dadod_bridge_relay_url";
inline constexpr std::size_t kRelayUrlLimit = 2048;
inline constexpr std::string_view kRelayNotHttps = "The relay address must start with https://.";
inline constexpr std::string_view kRelayHasUserInfo = "The relay address must not contain a user name or password.";
inline constexpr std::string_view kRelayInvalid = "The relay address is not a valid web address.";

std::string roots_key(std::string_view profile_id);

// The relay's address as the user gave it: trimmed, https (plain http to this machine in a test
// build), a host and no user info, no query or fragment, without a trailing slash. Empty: none.
Result<std::string> normalize_relay_url(std::string_view text);
// The stored address, if any (an unusable stored value counts as none).
std::optional<std::string> stored_relay_url(AppHandle const& app);
// Stores a normalised address, or removes it when empty.
Result<void> set_relay_url(AppHandle const& app, std::string const& normal);
// What the bridge links to: the stored address; in a test build without one, the stand-ins' origin.
std::string relay_address(AppHandle const& app);
std::string chats_shared_key(std::string_view profile_id);

bool is_enabled(AppHandle const& app);
Result<void> set_enabled(AppHandle const& app, bool enabled);

// The stored owner; never claims one.
std::optional<std::string> stored_owner_profile_id(AppHandle const& app);
// The owner, claiming the active profile when none is stored; moves the legacy list to it.
Result<std::string> owner_profile_id(AppHandle const& app);
Result<void> clear_owner_profile_id(AppHandle const& app);

// The string elements of the array under `key`; nothing when the value is not an array.
std::optional<std::vector<std::string>> stored_roots_list(AppHandle const& app, std::string_view key);
Result<void> adopt_legacy_advertised_roots(AppHandle const& app, std::string_view profile_id);
// The owner's saved list; empty without an owner.
std::vector<std::string> saved_advertised_roots(AppHandle const& app);
// The owner's saved entries that are among `discovered`, byte for byte, in the saved order.
std::vector<std::string> effective_advertised_roots(AppHandle const& app, std::vector<std::string> const& discovered);
Result<void> save_advertised_roots(AppHandle const& app, std::string_view profile_id,
                                   std::vector<std::string> const& roots);

// True unless the profile switched sharing off.
bool stored_chats_shared(AppHandle const& app, std::string_view profile_id);
Result<void> set_chats_shared(AppHandle const& app, std::string_view profile_id, bool shared);
// Deletes the owner's roots and chats keys and the legacy list; the owner key stays.
Result<void> clear_shared_consent(AppHandle const& app);

// Trimmed, blank and repeated entries dropped, first occurrence kept.
std::vector<std::string> normalize_roots(std::vector<std::string> const& roots);

}  // namespace tavro::phone_bridge
