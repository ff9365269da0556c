#pragma once
// A profile's access audit, kept out of the store file in an append-only log of its own beside it:
// "skill-audit/{profile id}.jsonl", one SecretAccessAuditEvent per line. The state in the store
// records how many bytes of the log are committed (`kAuditLogBytesKey`). Bytes past that come
// from a write whose state never saved (a crash, a failed save): readers never see them and the
// next append cuts them first, so an event is in the audit exactly when the change it records was
// stored, and a change costs the same however long the audit has grown.
//
// Threads: blocking file calls; appends and removals under `secret_broker_write_lock`, reads
// without it (they stop at the committed length, which an append never cuts below).
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "skills/secret_broker_records.hpp"

namespace tavro::secret_broker {

inline constexpr std::string_view kAuditFolder = "skill-audit";
inline constexpr std::string_view kAuditLogBytesKey = "auditLogBytes";
// A listing reads at most the newest this many committed bytes (about 300,000 events).
inline constexpr std::uint64_t kMaxAuditReadBytes = std::uint64_t{128} << 20;

// {store folder}/skill-audit/{profile id}.jsonl; the id must already be checked as a UUID.
std::filesystem::path audit_log_path(std::filesystem::path const& store_folder, std::string_view profile_id);

// One event as its line, with the line feed.
std::string audit_line(SecretAccessAuditEvent const& event);
// The events of whole lines, oldest first. Text after the last line feed is not a line yet; a
// line that does not read as an event is skipped and counted in `skipped`.
std::vector<SecretAccessAuditEvent> parse_audit_lines(std::string_view bytes, std::size_t& skipped);

// Cuts the log to `committed` bytes, appends the events and syncs them; answers the new committed
// length. A log shorter than `committed` was cut by something else: it is kept aside and a new
// one begun. The log must be a regular file; it is opened without following a link or blocking.
Result<std::uint64_t> append_audit_events(std::filesystem::path const& path, std::uint64_t committed,
                                          std::span<SecretAccessAuditEvent const> events);

// The committed events, oldest first (only the newest kMaxAuditReadBytes of them). A missing log
// is an empty audit.
Result<std::vector<SecretAccessAuditEvent>> read_audit_log(std::filesystem::path const& path, std::uint64_t committed);

// Renames the log to "{path}.{suffix}" when there is one: a state that no longer reads cannot say
// how much of it is committed, so its events are kept, not cut.
Result<void> set_audit_log_aside(std::filesystem::path const& path, std::string_view suffix);

// The log and every copy kept aside, for a removed profile.
Result<void> remove_audit_logs(std::filesystem::path const& store_folder, std::string_view profile_id);

}  // namespace tavro::secret_broker
