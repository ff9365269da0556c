#pragma once
// Logging: one logger per module (`log::get("database")`), each line "[UTC time][module][LEVEL]
// message" to standard output, to one rotating file in the log folder and to the page. Message
// texts start with the area tag ("[Database] ..."). Formatting happens only for enabled levels.
// Only <fmt/core.h> here; spdlog stays in logging.cpp.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/result.hpp"

namespace tavro::log {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

char const* level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "OFF"

// One module's logger. Obtained from get(); lives for the process. Thread-safe.
class Logger {
public:
    Logger(Logger const&) = delete;
    Logger& operator=(Logger const&) = delete;

    std::string const& module() const { return m_module; }
    bool enabled(Level level) const;

    template <class... Args>
    void trace(fmt::format_string<Args...> format, Args&&... args) {
        log(Level::Trace, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void debug(fmt::format_string<Args...> format, Args&&... args) {
        log(Level::Debug, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) {
        log(Level::Info, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void warn(fmt::format_string<Args...> format, Args&&... args) {
        log(Level::Warn, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) {
        log(Level::Error, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void log(Level level, fmt::format_string<Args...> format, Args&&... args) {
        if (!enabled(level)) return;
        write(level, fmt::vformat(format, fmt::make_format_args(args...)));
    }

    // An already formatted message.
    void write(Level level, std::string_view message);

private:
    friend struct Registry;
    explicit Logger(std::string module, Level level);
    std::string m_module;
    std::atomic<Level> m_level;  // kept in step with the configured levels by the registry
};

// The logger of `module`, made on first use. Cache the reference: `static auto& log = get("x")`.
Logger& get(std::string_view module);

// What the page sink hands to the shell.
struct PageRecord {
    std::int64_t time_ms = 0;
    Level level = Level::Info;
    std::string module;
    std::string message;
};
using PageCallback = std::function<void(PageRecord const& record)>;

struct Options {
    bool to_stdout = true;
    std::optional<std::filesystem::path> file;  // usually AppPaths::log_file()
    // Past this size the file starts over empty: only the newest file is kept.
    std::size_t max_file_bytes = 5'000'000;
    Level level = Level::Info;
    // Per-module levels. A name covers its dotted sub-modules ("postgres" covers
    // "postgres.config"); the longest matching name wins.
    std::vector<std::pair<std::string, Level>> module_levels;
    // Records kept for the page until its callback is attached; older ones are dropped.
    std::size_t page_buffer_records = 1000;
};

// The application's levels: Info everywhere, the HTTP client and the PostgreSQL client at
// Info, the PostgreSQL configuration messages held back to warnings.
Options default_options(std::filesystem::path log_file);

// (Re)configures every sink and level, for existing loggers too. Before the first call,
// loggers write Info and above to standard output only. Fails (Io) when the log file cannot be
// opened; the other sinks are installed regardless.
Result<void> configure(Options const& options);

// Sets one module's level (and its sub-modules') at run time.
void set_level(std::string_view module, Level level);

// The shell's page delivery. Records buffered before it was attached are handed over first, in
// order. The callback runs on the logging thread while the page sink's lock is held: it must
// only queue the record (for the GTK main loop), never log. Pass an empty callback to detach
// (records are buffered again).
void attach_page(PageCallback callback);

void flush();

// `url` with the value of every query parameter replaced by "[REDACTED]" (keys kept, order
// kept). A fragment of key=value pairs is treated the same way, since OAuth answers may carry
// tokens there. Text without a URL scheme is returned unchanged.
std::string redact_url(std::string_view url);

}  // namespace tavro::log
