// Terminals and shell commands: the commands of this subsystem.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "terminals/agent_descriptors.hpp"
#include "terminals/claude_version.hpp"
#include "terminals/terminal_buffers.hpp"

namespace tavro::commands {
namespace {

using terminals::TerminalState;

// A version query ends at once; a program that hangs is killed after this.
constexpr std::chrono::seconds kClaudeVersionLimit{5};

nlohmann::ordered_json terminal_claude_version() {
    auto version = terminals::claude_version(terminals::augmented_path_for_terminal(), kClaudeVersionLimit);
    if (!version) return nullptr;
    return *version;
}

Result<nlohmann::ordered_json> terminal_create_buffer(State<TerminalState> state, std::string const& profile_id,
                                                      terminals::CreateTerminalBufferRequest request) {
    request.profile_id = profile_id;
    auto info = TRY(state->spawn_buffer(std::move(request)));
    return terminals::terminal_buffer_info_json(info);
}

Result<void> terminal_write(State<TerminalState> state, std::string const& profile_id, std::string const& buffer_id,
                            std::string const& data) {
    return state->write(profile_id, buffer_id, data);
}

Result<nlohmann::ordered_json> terminal_resize(State<TerminalState> state, std::string const& profile_id,
                                               std::string const& buffer_id, std::uint16_t cols, std::uint16_t rows) {
    auto info = TRY(state->resize(profile_id, buffer_id, cols, rows));
    return terminals::terminal_buffer_info_json(info);
}

Result<void> terminal_signal(State<TerminalState> state, std::string const& profile_id, std::string const& buffer_id,
                             terminals::TerminalSignal signal) {
    return state->signal(profile_id, buffer_id, signal);
}

Result<void> terminal_kill(State<TerminalState> state, std::string const& profile_id, std::string const& buffer_id) {
    return state->kill(profile_id, buffer_id);
}

Result<nlohmann::ordered_json> terminal_list_buffers(State<TerminalState> state, std::string const& profile_id) {
    auto infos = TRY(state->list(profile_id));
    auto out = nlohmann::ordered_json::array();
    for (auto const& info : infos) {
        out.push_back(terminals::terminal_buffer_info_json(info));
    }
    return out;
}

Result<nlohmann::ordered_json> terminal_grid_snapshot(State<TerminalState> state, std::string const& profile_id,
                                                      std::string const& buffer_id) {
    auto [seq, snapshot] = TRY(state->snapshot(profile_id, buffer_id));
    return terminals::terminal_snapshot_json(seq, snapshot);
}

Result<nlohmann::ordered_json> terminal_grid_scrollback(State<TerminalState> state, std::string const& profile_id,
                                                        std::string const& buffer_id, std::uint32_t start,
                                                        std::uint32_t count) {
    auto window = TRY(state->scrollback(profile_id, buffer_id, start, count));
    return terminals::scrollback_window_json(window);
}

Result<nlohmann::ordered_json> terminal_restart_buffer(State<TerminalState> state, std::string const& profile_id,
                                                       std::string const& buffer_id,
                                                       terminals::RestartTerminalBufferRequest request) {
    auto info = TRY(state->restart(profile_id, buffer_id, std::move(request)));
    return terminals::terminal_buffer_info_json(info);
}

nlohmann::ordered_json terminal_capture_session_id(State<TerminalState> state, std::string const& profile_id,
                                                   std::string const& buffer_id) {
    auto session_id = state->capture_session_id(profile_id, buffer_id);
    if (!session_id) return nullptr;
    return *session_id;
}

nlohmann::ordered_json terminal_list_agent_descriptors(State<TerminalState> state, std::string const& profile_id) {
    return terminals::agent_descriptor_list_json(state->list_agent_descriptors(profile_id));
}

Result<void> terminal_forget_agent(State<TerminalState> state, std::string const& profile_id,
                                   std::string const& buffer_id) {
    state->forget_agent(profile_id, buffer_id);
    return {};
}

}  // namespace

void register_terminal_commands(CommandRegistrar& reg) {
    reg.direct("terminal_claude_version", &terminal_claude_version);
    reg.direct("terminal_signal", &terminal_signal, "state profile_id buffer_id signal");
    reg.direct("terminal_grid_scrollback", &terminal_grid_scrollback, "state profile_id buffer_id start count");
    reg.direct("terminal_grid_snapshot", &terminal_grid_snapshot, "state profile_id buffer_id");
    reg.direct("terminal_kill", &terminal_kill, "state profile_id buffer_id");
    reg.direct("terminal_resize", &terminal_resize, "state profile_id buffer_id cols rows");
    reg.direct("terminal_write", &terminal_write, "state profile_id buffer_id data");
    reg.direct("terminal_capture_session_id", &terminal_capture_session_id, "state profile_id buffer_id");
    reg.direct("terminal_forget_agent", &terminal_forget_agent, "state profile_id buffer_id");
    reg.direct("terminal_list_agent_descriptors", &terminal_list_agent_descriptors, "state profile_id");
    reg.direct("terminal_restart_buffer", &terminal_restart_buffer, "state profile_id buffer_id request");
    reg.direct("terminal_list_buffers", &terminal_list_buffers, "state profile_id");
    reg.direct("terminal_create_buffer", &terminal_create_buffer, "state profile_id request");
}

}  // namespace tavro::commands
