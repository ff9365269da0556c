#pragma once
// What the phone bridge drives the agent terminals with: the agent buffers it may offer, typing a
// prompt into one, the numbered approval question on an agent's screen and its answer, and the
// agent's session transcript. The bridge checks which buffers it may drive (each session carries
// its buffer's profile for that); nothing here checks a profile. Everything is read afresh from the buffer table and
// the live screen on each call.
//
// Threads: the caller's; the locks are those of TerminalState.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "terminals/terminal_buffers.hpp"

namespace tavro::terminals {

struct DadodTerminalSession {
    std::string session_id{};  // the buffer's id
    std::string agent_type{};  // "claude-code" or "codex"
    std::string cwd{};
    std::string title{};
    std::optional<std::string> agent_session_id{};
    TerminalLaunchMode launch_mode = TerminalLaunchMode::Normal;
    std::int64_t created_at = 0;
    std::string profile_id{};  // the buffer's profile; not part of the wire form
};
nlohmann::ordered_json dadod_terminal_session_json(DadodTerminalSession const& session);

struct TerminalApprovalOption {
    std::string option_id{};  // its number in decimal
    std::string label{};
    bool operator==(TerminalApprovalOption const&) const = default;
};

struct TerminalApproval {
    std::string request_id{};  // the same question and options give the same id in every process
    std::string question{};
    std::vector<TerminalApprovalOption> options{};
    bool operator==(TerminalApproval const&) const = default;
};
nlohmann::ordered_json terminal_approval_json(TerminalApproval const& approval);

// Without the bracketed-paste end mark and without controls other than tab and line feed, so a
// remote text cannot end the paste early or steer the terminal; not trimmed.
std::string sanitize_remote_prompt(std::string_view text);

// For a trimmed line.
bool is_approval_question(std::string_view line);
// "❯ 1. Yes", "  2) No": the number (from 1) and the trimmed label.
std::optional<std::pair<std::uint32_t, std::string>> parse_approval_option(std::string_view line);
// "terminal-approval-" and SipHash-1-3 (zero key) of the question and options in hexadecimal.
std::string terminal_approval_request_id(std::string_view question, std::vector<TerminalApprovalOption> const& options);
// The lowest numbered menu on the screen's lines (top first) with a question above it; folder
// trust prompts are never reported.
std::optional<TerminalApproval> detect_terminal_approval(std::vector<std::string> const& lines);

// Running agent buffers with a working folder, of every profile.
std::vector<DadodTerminalSession> dadod_terminal_sessions(TerminalState& state);
// The cleaned prompt as typed, or the reason it was not.
Result<std::string> dadod_terminal_submit_prompt(TerminalState& state, std::string_view buffer_id,
                                                 std::string_view prompt);
std::optional<TerminalApproval> dadod_terminal_pending_approval(TerminalState& state, std::string_view buffer_id);
// Types the option's number, once the screen still shows the approval `request_id` names.
Result<void> dadod_terminal_respond_to_approval(TerminalState& state, std::string_view buffer_id,
                                                std::string_view request_id, std::string_view option_id);
// The Codex rollout file or the Claude Code transcript of the buffer's agent session, when it exists.
std::optional<std::filesystem::path> dadod_terminal_transcript_path(TerminalState& state, std::string_view buffer_id);

}  // namespace tavro::terminals
