#pragma once
// A child process on a pseudo-terminal: the child is a session leader with the terminal's slave
// side as its controlling terminal and its three standard streams, so a signal to its group
// reaches everything it starts there. Only the child keeps the slave side; we keep the master.
//
// Like Process, a PtyChild is reaped exactly once; after that its pid and group are never
// signalled again. Dropping it kills the group and reaps it.
//
// Threads: kill, wait and resize may come from several threads (the reap-once rule takes an
// internal lock); descriptors handed out belong to whoever reads or writes them.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"
#include "core/result.hpp"

namespace tavro {

struct PtySize {
    std::uint16_t rows = 24;
    std::uint16_t cols = 80;
};

struct PtySpawnOptions {
    // A path, or a bare name looked up on the PATH of `environment`.
    std::string program;
    std::vector<std::string> args;  // after argv[0]
    // The child's whole environment, as given.
    Environment environment;
    // Empty: the HOME of `environment` (ours when it has none); a home that cannot be entered
    // leaves the child in our folder rather than failing.
    std::filesystem::path working_directory;
    PtySize size;
};

class PtyChild {
public:
    // Two kinds of failure, told apart so callers can word them: `Stage::Open` when no
    // pseudo-terminal could be had, `Stage::Spawn` when the program could not be started (a
    // missing program or working folder, a failed exec); the message is the system's reason.
    enum class Stage { Open, Spawn };
    struct SpawnError {
        Stage stage;
        Error error;
    };
    static std::expected<std::unique_ptr<PtyChild>, SpawnError> spawn(PtySpawnOptions options);

    PtyChild(PtyChild const&) = delete;
    PtyChild& operator=(PtyChild const&) = delete;
    ~PtyChild();

    // Also the session and process group id.
    int pid() const { return m_pid; }
    // Borrowed; open for the child object's whole life.
    int master_fd() const { return m_master.get(); }

    // A second descriptor of the master (close-on-exec), for a reader thread of its own. Reads
    // end with EIO once every holder of the slave side has closed it.
    Result<UniqueFd> clone_master() const;

    Result<void> resize(PtySize size);

    // SIGHUP and then SIGKILL to every group of the child's session while any of it runs, even
    // once the child itself is reaped (then only while a member that started before the reap
    // lives: after that the id may be another session's); SIGKILL to the child's own group until
    // then. Does not wait for the child.
    Result<void> kill();
    // Blocks until the child exits and reaps it; later calls return the same status.
    Result<ExitStatus> wait();
    // Non-blocking: the status once the child has exited (reaping it), else nullopt.
    Result<std::optional<ExitStatus>> try_wait();

#ifdef TAVRO_TEST_BUILD
    // Test builds only: the id a reaped child's session is signalled by, standing in for a reused id.
    void set_pid_for_testing(int pid) {
        std::lock_guard lock(m_status_lock);
        m_pid = pid;
    }
#endif

private:
    PtyChild(int pid, UniqueFd master) : m_pid(pid), m_master(std::move(master)) {}

    int m_pid;
    UniqueFd m_master;
    std::mutex m_status_lock;
    std::optional<ExitStatus> m_status;
    std::uint64_t m_reaped_at_ticks = 0;  // boot_clock_ticks() at the reap
};

// Writes every byte to a terminal's master (retrying short writes and interrupts).
Result<void> write_to_terminal(int fd, std::string_view bytes);

}  // namespace tavro
