#pragma once
// The identity audit log: an append-only file of JSON lines, "identity-audit.jsonl" in the data
// folder, recording what happened to the identities on this device (profiles created and
// removed, credentials stored and deleted, leases, revocations). Nothing in it is secret: writers
// pass event names and fixed details, never a token, key or provider id.
//
// Thread-safe. Appends from the whole process are serialised by one write lock, held for the few
// small writes of one record; a caller holding the credential-store mutation lock may append
// (that lock always comes first). Reading takes no lock and skips a record being written.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace tavro {

class AppHandle;

namespace identity_audit {

inline constexpr std::string_view kFileName = "identity-audit.jsonl";
// The most records read_recent answers.
inline constexpr std::size_t kRecentLimit = 200;

struct IdentityAuditEntry {
    std::string ts;  // RFC 3339, UTC, "Z"
    std::string profile_id;
    std::string event;
    std::string detail;

    bool operator==(IdentityAuditEntry const&) const = default;
};

// {"ts","profileId","event","detail"} in that order, as the file and the page have them.
nlohmann::ordered_json to_json(IdentityAuditEntry const& entry);
nlohmann::ordered_json to_json(std::vector<IdentityAuditEntry> const& entries);

// The data folder joined with kFileName; "could not resolve identity audit path: {}".
Result<std::filesystem::path> audit_path(AppHandle const& app);

// Appends one record stamped with the clock's time. The folder is created 0700 and the file 0600
// when missing. Errors (Io unless said): "could not resolve identity audit path: {}",
// "identity audit writer is unavailable" (Unavailable: an earlier append ended abnormally),
// "could not create identity audit directory: {}", "could not open identity audit log: {}",
// "could not encode identity audit entry: {}", "could not append identity audit entry: {}".
Result<void> append(AppHandle const& app, std::string_view profile_id, std::string_view event, std::string_view detail,
                    Clock const& clock = system_clock());

// The newest kRecentLimit valid records (of `profile_id` only, compared byte for byte, when
// given), oldest first. A missing file is an empty list; lines that are not whole records are
// skipped. Errors: the path error, "could not read identity audit log: {}" (Io).
Result<std::vector<IdentityAuditEntry>> read_recent(AppHandle const& app,
                                                    std::optional<std::string_view> profile_id = std::nullopt);

// Records "publisher_selection_blocked" / "stale saved connection" for the active profile.
// Errors: the active-profile lookup's, "No active account profile" (NotFound), the append's.
Result<void> audit_stale_publisher_selection(AppHandle const& app);

// ---- Commands ----
Result<void> audit_stale_publisher_selection_command(AppHandle& app);
Result<nlohmann::ordered_json> list_identity_audit_command(AppHandle& app,
                                                           std::optional<std::string> const& profile_id);

}  // namespace identity_audit
}  // namespace tavro
