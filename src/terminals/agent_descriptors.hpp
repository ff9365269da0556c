#pragma once
// The remembered command-line agent terminals: "terminal_agents.json" in the app data folder,
// one descriptor per agent buffer, so the page can reopen them at the next start.
//
// A record this version cannot read (a newer field type, an unknown agent) is skipped by every
// reader but written back as it was, so that one foreign record never wipes the others.
//
// Threads: the functions here do no locking; TerminalState serialises its read-modify-write
// cycles with its descriptor lock.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "terminals/terminal_buffers.hpp"

namespace tavro::terminals {

struct TerminalAgentDescriptor {
    std::string id{};
    // Empty for a descriptor written before there were profiles.
    std::string profile_id{};
    std::string title{};
    TerminalCliKind cli_kind = TerminalCliKind::Claude;
    TerminalLaunchMode launch_mode = TerminalLaunchMode::Normal;
    std::optional<std::string> cwd{};
    std::optional<std::string> session_id{};
    bool session_resumable = false;
    bool auto_restore = true;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    bool operator==(TerminalAgentDescriptor const&) const = default;
};

// One element of the file's "agents" array: a descriptor, or the bytes of a record that could not
// be read, exactly as the file had them.
struct StoredAgentRecord {
    std::optional<TerminalAgentDescriptor> descriptor{};
    std::string unreadable_json{};
};

struct TerminalAgentStore {
    std::vector<StoredAgentRecord> agents{};
};

std::filesystem::path descriptors_path(std::filesystem::path const& data_dir);

// Never fails: a missing or invalid file, or no data folder, reads as an empty store.
TerminalAgentStore read_descriptor_store(std::filesystem::path const& data_dir);
TerminalAgentStore parse_descriptor_store(std::string_view text);
// The file's bytes: two-space indentation, keys in the descriptor's order, no final newline.
std::string descriptor_store_text(TerminalAgentStore const& store);
Result<void> write_descriptor_store(std::filesystem::path const& data_dir, TerminalAgentStore const& store);

// Every key, in the file's order, as the file and the list command carry it.
nlohmann::ordered_json agent_descriptor_json(TerminalAgentDescriptor const& descriptor);
nlohmann::ordered_json agent_descriptor_list_json(std::vector<TerminalAgentDescriptor> const& descriptors);

// None for a buffer without a CLI kind.
std::optional<TerminalAgentDescriptor> descriptor_from_info(TerminalBufferInfo const& info);

// Replaces the first record with the same id (keeping its profile, creation time and
// auto-restore) or appends.
void upsert_descriptor_in(TerminalAgentStore& store, TerminalAgentDescriptor descriptor);
// Drops every descriptor of `buffer_id` in `profile_id`; true when one went.
bool forget_descriptor_in(TerminalAgentStore& store, std::string_view profile_id, std::string_view buffer_id);
// Drops every descriptor of the profile.
void remove_profile_descriptors_in(TerminalAgentStore& store, std::string_view profile_id);

std::vector<TerminalAgentDescriptor> list_agent_descriptors(std::filesystem::path const& data_dir,
                                                            std::string_view profile_id);

// Once, at the first profile's migration: profile-less descriptors become that profile's.
Result<void> assign_legacy_agent_descriptors(std::filesystem::path const& data_dir, std::string_view profile_id);

// The distinct working folders of every profile's descriptors, in file order.
std::vector<std::string> dadod_terminal_project_roots(TerminalAgentStore const& store);

// Called with the exact text just written to a Claude Code buffer with a session id: the
// session becomes resumable once a line with some non-control character has been sent.
// `pending_input` persists between calls. True when this call made it resumable.
bool record_terminal_input_for_resume(TerminalBufferInfo& info, bool& pending_input, std::string_view text);

}  // namespace tavro::terminals
