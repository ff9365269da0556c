#pragma once
// The table of live terminal buffers: one program on a pseudo-terminal per buffer, its screen
// model, and three threads per instance (a reader that feeds the output into the screen and
// queues the screen's replies, a writer that hands the queued input to the program, a publisher
// that sends the changed rows every 16 ms as "terminal://grid-diff"). A restart gives the same
// buffer id a new instance id; the threads of an old instance check it and never speak for the new one.
//
// Input (writes, control bytes, the phone bridge's prompts and answers, the screen's replies)
// goes into the buffer's queue in order and never waits for the program to read it; only the
// writer thread does. A queue holding 4 MiB the program has not read refuses more input whole
// ("Terminal input is backed up: ...").
//
// Threads: the table and each buffer's screen, input queue and child have their own lock. The only
// nesting is the table lock first, then one buffer's screen lock or child lock. The threads hold
// shared pieces of their buffer, never the state itself, and go quiet once the state is gone.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "terminals/terminal_grid.hpp"

namespace tavro {
class EventEmitter;
}

namespace tavro::terminals {

struct TerminalAgentDescriptor;

inline constexpr std::string_view kGridDiffEvent = "terminal://grid-diff";
inline constexpr std::string_view kExitEvent = "terminal://exit";

enum class TerminalCliKind { Claude, Codex };
enum class TerminalLaunchMode { Normal, Yolo };
enum class TerminalStatus { Running, Exited };
enum class TerminalSignal { Interrupt, Quit, Hangup, Terminate, Kill };

struct TerminalBufferInfo {
    std::string id{};
    std::string profile_id{};
    std::string instance_id{};
    std::string title{};
    std::optional<std::string> cwd{};
    std::optional<std::string> command{};
    std::optional<TerminalCliKind> cli_kind{};
    bool infer_cli_kind = true;
    TerminalLaunchMode launch_mode = TerminalLaunchMode::Normal;
    std::optional<std::string> session_id{};
    bool session_resumable = false;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
    TerminalStatus status = TerminalStatus::Running;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

nlohmann::ordered_json terminal_buffer_info_json(TerminalBufferInfo const& info);

struct CreateTerminalBufferRequest {
    std::optional<std::string> id{};
    std::optional<std::string> profile_id{};
    std::optional<std::string> title{};
    std::optional<std::string> cwd{};
    std::optional<std::string> command{};
    std::optional<TerminalCliKind> cli_kind{};
    std::optional<bool> infer_cli_kind{};
    std::optional<TerminalLaunchMode> launch_mode{};
    std::optional<bool> resume{};
    std::optional<std::string> session_id{};
    std::optional<bool> session_resumable{};
    std::optional<std::uint16_t> cols{};
    std::optional<std::uint16_t> rows{};
};

struct RestartTerminalBufferRequest {
    std::optional<std::string> title{};
    std::optional<std::string> cwd{};
    std::optional<std::string> command{};
    std::optional<TerminalCliKind> cli_kind{};
    std::optional<bool> infer_cli_kind{};
    std::optional<TerminalLaunchMode> launch_mode{};
    std::optional<std::string> session_id{};
    std::optional<std::string> expected_instance_id{};
};

struct ScrollbackWindow {
    std::uint32_t start = 0;
    std::uint64_t scrollback_base = 0;
    std::vector<GridRow> rows{};
    std::uint32_t scrollback_len = 0;
};
nlohmann::ordered_json scrollback_window_json(ScrollbackWindow const& window);
// {seq, kind "grid", payload}.
nlohmann::ordered_json terminal_snapshot_json(std::uint32_t seq, GridSnapshot const& snapshot);

// Lower-case hyphenated, or "invalid terminal session id: {}".
Result<std::string> canonical_session_uuid(std::string_view text);
// SHELL when set (even empty), else /bin/sh.
std::string default_shell();
// The embedded runtime's PATH when set, else ours with the usual tool folders.
std::string augmented_path_for_terminal();
std::int64_t unix_millis();

class TerminalState {
public:
    // Without a data folder no agent terminal is remembered (each write is refused and logged).
    explicit TerminalState(EventEmitter& events);
    // Agent terminals are remembered in `data_dir`/terminal_agents.json.
    TerminalState(EventEmitter& events, std::filesystem::path data_dir);
    // Silences the threads of every buffer: they may outlive the state, never its emitter.
    ~TerminalState();
    TerminalState(TerminalState const&) = delete;
    TerminalState& operator=(TerminalState const&) = delete;

    Result<TerminalBufferInfo> spawn_buffer(CreateTerminalBufferRequest request);

    Result<void> write(std::string_view profile_id, std::string_view buffer_id, std::string_view data);
    Result<TerminalBufferInfo> resize(std::string_view profile_id, std::string_view buffer_id, std::uint16_t cols,
                                      std::uint16_t rows);
    Result<void> signal(std::string_view profile_id, std::string_view buffer_id, TerminalSignal signal);
    Result<void> kill(std::string_view profile_id, std::string_view buffer_id);
    Result<std::vector<TerminalBufferInfo>> list(std::string_view profile_id);
    Result<std::pair<std::uint32_t, GridSnapshot>> snapshot(std::string_view profile_id, std::string_view buffer_id);
    Result<ScrollbackWindow> scrollback(std::string_view profile_id, std::string_view buffer_id, std::uint32_t start,
                                        std::uint32_t count);
    Result<TerminalBufferInfo> restart(std::string_view profile_id, std::string_view buffer_id,
                                       RestartTerminalBufferRequest request);

    // At exit and before an update installs: every running program is killed (not waited for),
    // the table is emptied, and no exit event goes out.
    void kill_all();
    // The profile's buffers are killed and waited for; no exit events.
    Result<void> remove_profile_agents(std::string_view profile_id);

    bool is_current_instance(std::string_view buffer_id, std::string_view instance_id) const;

    // Finds a Codex process's session id from its open files.
    using SessionDiscovery = std::function<std::optional<std::string>(int pid)>;
    // The buffer's agent session id, or none (on every failure, never an error). A Codex buffer
    // without one gets the id of the rollout file its process holds open, when the buffer is
    // still the same instance with the same process after the scan; either way a Codex buffer
    // with an id is made resumable and its descriptor rewritten.
    std::optional<std::string> capture_session_id(std::string_view profile_id, std::string_view buffer_id,
                                                  SessionDiscovery const& discover);
    std::optional<std::string> capture_session_id(std::string_view profile_id, std::string_view buffer_id);

    // For the phone bridge, which decides itself which buffers it drives: these look buffers up
    // in every profile. Every buffer's record; none when the table lock is broken.
    std::optional<std::vector<TerminalBufferInfo>> all_buffers() const;
    std::optional<TerminalBufferInfo> find_any(std::string_view buffer_id) const;
    // The screen of a running agent buffer; none for any other buffer.
    std::optional<GridSnapshot> running_agent_screen(std::string_view buffer_id) const;
    // Types `prompt` (already cleaned of controls) into a running agent buffer and presses Enter,
    // inside bracketed-paste marks when the agent asked for them, in one write; the bytes count
    // as input for making a Claude Code session resumable.
    Result<void> type_remote_prompt(std::string_view buffer_id, std::string_view prompt);
    // Writes `text` (an approval's option number) as it is, in one write.
    Result<void> write_approval_answer(std::string_view buffer_id, std::string_view text);

    // The remembered agent terminals. Each read-modify-write of the file holds the descriptor
    // lock, never together with the table lock. Write failures are logged, never answered.
    void upsert_descriptor(TerminalAgentDescriptor const& descriptor);
    void forget_agent(std::string_view profile_id, std::string_view buffer_id);
    std::vector<TerminalAgentDescriptor> list_agent_descriptors(std::string_view profile_id) const;
    std::filesystem::path const& data_dir() const;

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared{};
};

}  // namespace tavro::terminals

namespace tavro {

template <>
struct JsonEnum<terminals::TerminalCliKind> {
    static constexpr std::array<std::pair<terminals::TerminalCliKind, std::string_view>, 2> kTags{{
        {terminals::TerminalCliKind::Claude, "claude"},
        {terminals::TerminalCliKind::Codex, "codex"},
    }};
};

template <>
struct JsonEnum<terminals::TerminalLaunchMode> {
    static constexpr std::array<std::pair<terminals::TerminalLaunchMode, std::string_view>, 2> kTags{{
        {terminals::TerminalLaunchMode::Normal, "normal"},
        {terminals::TerminalLaunchMode::Yolo, "yolo"},
    }};
};

template <>
struct JsonEnum<terminals::TerminalSignal> {
    static constexpr std::array<std::pair<terminals::TerminalSignal, std::string_view>, 5> kTags{{
        {terminals::TerminalSignal::Interrupt, "interrupt"},
        {terminals::TerminalSignal::Quit, "quit"},
        {terminals::TerminalSignal::Hangup, "hangup"},
        {terminals::TerminalSignal::Terminate, "terminate"},
        {terminals::TerminalSignal::Kill, "kill"},
    }};
};

template <>
struct JsonRead<terminals::CreateTerminalBufferRequest> {
    static Result<terminals::CreateTerminalBufferRequest> read(nlohmann::json const& value, ReadContext& context);
};

template <>
struct JsonRead<terminals::RestartTerminalBufferRequest> {
    static Result<terminals::RestartTerminalBufferRequest> read(nlohmann::json const& value, ReadContext& context);
};

}  // namespace tavro
