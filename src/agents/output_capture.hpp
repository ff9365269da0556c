#pragma once
// The agent runtime's standard output and error, captured into our log: cut into lines with a
// hard bound on their length, each line stripped of secrets before it is written. Nothing of it
// is parsed. A small health record per stream tells the monitor when a stream ended while the
// runtime still runs, or when a partial line has been held back for a long time.
//
// Threads: one reader task per stream on the run-time, each owning its framer; they share only
// the health record, whose counters are atomics and whose end reason sits behind a small mutex.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/process.hpp"

namespace tavro {
class Clock;
}

namespace tavro::agents {

inline constexpr std::size_t kOutputLineBound = 65'536;
inline constexpr std::size_t kOutputReadChunk = 16'384;
inline constexpr std::uint64_t kHeldLineAnomalyMs = 59'999;

struct ChannelHealth {
    std::atomic<std::uint64_t> lines_emitted{0};
    std::atomic<std::uint64_t> pending_bytes{0};
    std::atomic<std::uint64_t> pending_since_ms{0};
    std::atomic<bool> ended{false};
    std::atomic<bool> anomaly_reported{false};

    std::optional<std::string> end_reason() const;
    void set_end_reason(std::string reason);

private:
    mutable std::mutex m_lock;
    std::optional<std::string> m_end_reason;
};

// One per runtime process, shared by its readers, its record and the supervisor.
class ChildOutputHealth {
public:
    // Time stamps count milliseconds after creation on `clock` (a steady one unless a test gives
    // its own; it must outlive the record).
    explicit ChildOutputHealth(Clock const& clock);
    ChildOutputHealth();

    std::uint64_t elapsed_ms() const;

    ChannelHealth stdout_health;
    ChannelHealth stderr_health;
    // Set once the supervisor itself stops or kills the process: a stream's end is then expected.
    std::atomic<bool> close_expected{false};

private:
    Clock const& m_clock;
    std::int64_t m_started_ms;
};

// Cuts one stream into lines of at most kOutputLineBound bytes; an oversized line is cut once,
// then counted (with a marker every 64 KiB dropped) until its line break.
class LineFramer {
public:
    // `bytes` holds no line feed.
    void absorb(std::string_view bytes, std::vector<std::string>& lines);
    void end_line(std::vector<std::string>& lines);
    // Splits at every line feed; the rest stays held.
    void feed(std::string_view bytes, std::vector<std::string>& lines);

    std::size_t held_bytes() const { return m_buffer.size(); }
    bool holds_something() const { return !m_buffer.empty() || m_discarding; }

private:
    std::string m_buffer;
    std::uint64_t m_dropped = 0;
    std::uint64_t m_last_reported = 0;
    bool m_discarding = false;
};

// True for TAVRO_…KEY, TAVRO_…TOKEN, TAVRO_…SECRET, in any letter case.
bool is_tavro_secret_env_name(std::string_view name);
// The non-empty values of such variables of our environment, rebuilt at most once a second.
std::shared_ptr<std::vector<std::string> const> provider_secret_env_snapshot();
#ifdef TAVRO_TEST_BUILD
// Drops the snapshot, so the next line reads the environment again.
void reset_secret_snapshot_for_testing();
#endif
// Every secret value, the token, and every vendor key replaced by "[REDACTED]".
std::string redact_provider_child_output(std::string_view line, std::string_view token);

// Redacts and logs each line ("[ProviderRuntime stdout] …" at info, stderr at warning), counting.
void emit_channel_lines(bool is_stderr, std::vector<std::string>& lines, ChildOutputHealth& health,
                        std::string_view token);

// The anomaly texts not reported yet (none once close_expected is set), stdout first.
std::vector<std::string> collect_output_channel_anomalies(ChildOutputHealth& health);

// Starts a detached reader task for each piped stream of `child`; returns at once.
std::shared_ptr<ChildOutputHealth> pipe_child_output(boost::asio::any_io_executor const& executor, Process& child,
                                                     std::string token);
// The same with the health record's time stamps on `clock` (which must outlive the readers).
std::shared_ptr<ChildOutputHealth> pipe_child_output(boost::asio::any_io_executor const& executor, Process& child,
                                                     std::string token, Clock const& clock);

}  // namespace tavro::agents
