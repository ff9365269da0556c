/*
 * Sends the log lines of all modules through one shared spdlog sink that fans out to standard
 * output, a file and a buffer for the page. A Logger tests its own atomic threshold, wraps the
 * text in an spdlog record and passes it to the sink owned by the process-wide Registry. That
 * Registry also keeps the loggers and configured levels, so reconfiguring reaches loggers whose
 * references callers have cached. Sinks have their own locks, and writing a line does not take the
 * Registry's mutex. Apart from this, redact_url blanks parameter values in URL text.
 */
#include "core/logging.hpp"

#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace tavro::log {

namespace {

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace:
            return spdlog::level::trace;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Error:
            return spdlog::level::err;
        case Level::Off:
            return spdlog::level::off;
    }
    return spdlog::level::info;
}

// Not a full inverse of to_spdlog: critical has no counterpart here and folds into Error, and an
// unknown value becomes Off.
Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return Level::Trace;
        case spdlog::level::debug:
            return Level::Debug;
        case spdlog::level::info:
            return Level::Info;
        case spdlog::level::warn:
            return Level::Warn;
        case spdlog::level::err:
        case spdlog::level::critical:
            return Level::Error;
        default:
            return Level::Off;
    }
}

// spdlog's own level names are lower case and fixed at its build; ours are upper case.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(spdlog::details::log_msg const& msg, std::tm const&, spdlog::memory_buf_t& dest) override {
        char const* name = level_name(from_spdlog(msg.level));
        dest.append(name, name + std::strlen(name));
    }
    // pattern_formatter calls this for its custom flags when it is cloned itself. The class has no
    // state, so a new object is a complete copy.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// Makes a new formatter on each call, because a sink takes ownership of the one it is given. The
// pattern's literal Z is true only while the time type stays utc.
std::unique_ptr<spdlog::formatter> line_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The flag has to be added before set_pattern, which compiles the pattern at once and would
    // otherwise not find a handler for %*.
    formatter->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ][%n][%*] %v");
    return formatter;
}

// Holds records for the page until the shell attaches its callback, then hands them over live.
class PageSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Holds the mutex that base_sink also holds around sink_it_, so no live record can overtake
    // the buffered ones during the handover.
    void attach(PageCallback callback) {
        std::lock_guard lock(mutex_);
        m_callback = std::move(callback);
        // Detached: what is buffered stays, and sink_it_ goes back to buffering.
        if (!m_callback) return;
        while (!m_buffer.empty()) {
            m_callback(m_buffer.front());
            m_buffer.pop_front();
        }
    }

    // Shrinking drops the oldest records at once: with five held and a capacity of 3, two go. This
    // keeps the size at or below the capacity, which the equality test in sink_it_ relies on.
    void set_capacity(std::size_t capacity) {
        std::lock_guard lock(mutex_);
        m_capacity = capacity;
        while (m_buffer.size() > m_capacity)
            m_buffer.pop_front();
    }

protected:
    void sink_it_(spdlog::details::log_msg const& msg) override {
        using namespace std::chrono;
        // The message holds views that end with this call, while a buffered record outlives it,
        // hence the string copies. The time is cut to whole milliseconds.
        PageRecord record{duration_cast<milliseconds>(msg.time.time_since_epoch()).count(), from_spdlog(msg.level),
                          std::string(msg.logger_name.data(), msg.logger_name.size()),
                          std::string(msg.payload.data(), msg.payload.size())};
        if (m_callback) {
            m_callback(record);
            return;
        }
        // Must come before the size test: at capacity 0 an empty buffer counts as full, and
        // pop_front on an empty deque is undefined.
        if (m_capacity == 0) return;
        if (m_buffer.size() == m_capacity) m_buffer.pop_front();
        m_buffer.push_back(std::move(record));
    }
    void flush_() override {}

private:
    PageCallback m_callback;
    std::deque<PageRecord> m_buffer;
    std::size_t m_capacity = 1000;
};

// Picks the longest entry that covers the module, whatever the order. With postgres at Info and
// postgres.config at Warn, "postgres.config" matches both (8 and 15 characters) and gets Warn,
// while "postgresql" matches neither, as no dot follows the prefix, and gets the fallback.
Level level_for(std::vector<std::pair<std::string, Level>> const& module_levels, Level fallback,
                std::string_view module) {
    std::size_t best_length = 0;
    bool found = false;
    Level level = fallback;
    for (auto const& [name, module_level] : module_levels) {
        bool covers =
            module == name || (module.size() > name.size() && module.starts_with(name) && module[name.size()] == '.');
        // Two covering names of equal length are the same name, since both are prefixes of the
        // module; >= then lets the later entry win.
        if (covers && (!found || name.size() >= best_length)) {
            found = true;
            best_length = name.size();
            level = module_level;
        }
    }
    return level;
}

}  // namespace

struct Registry {
    std::mutex mutex;  // guards loggers, level, module_levels
    // The unique_ptr keeps a Logger at one address, so references from get stay valid as the map
    // grows. std::less<> allows lookup by string_view without building a string.
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
    Level level = Level::Info;
    std::vector<std::pair<std::string, Level>> module_levels;

    std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    // Held apart from the sink list so that configure can put the same object back, with its
    // buffer and callback.
    std::shared_ptr<PageSink> page = std::make_shared<PageSink>();

    Registry() {
        auto out = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
        out->set_formatter(line_formatter());
        page->set_formatter(line_formatter());
        sink->set_sinks({out, page});
    }

    // The caller holds the mutex. Threads that are logging meanwhile read the atomic without it
    // and see either the old or the new level.
    void apply_levels() {
        for (auto& [module, logger] : loggers)
            logger->m_level.store(level_for(module_levels, level, module));
    }

    // Lookup and insertion share one lock, so two threads asking for a new name at once get the
    // same Logger.
    Logger& get(std::string_view module) {
        std::lock_guard lock(mutex);
        if (auto found = loggers.find(module); found != loggers.end()) return *found->second;
        auto logger = std::unique_ptr<Logger>(new Logger(std::string(module), level_for(module_levels, level, module)));
        auto& result = *logger;
        loggers.emplace(std::string(module), std::move(logger));
        return result;
    }

    static Registry& instance() {
        // Leaked on purpose: loggers are used from static destructors and detached threads.
        static Registry* registry = new Registry();
        return *registry;
    }
};

char const* level_name(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
        case Level::Off:
            return "OFF";
    }
    return "OFF";
}

Logger::Logger(std::string module, Level level) : m_module(std::move(module)), m_level(level) {}

// Off is the highest enumerator, so without the first test a message at Off would pass the
// comparison. With a threshold of Warn, Warn and Error pass and Info does not. Relaxed loading is
// enough because the level guards no other data.
bool Logger::enabled(Level level) const {
    auto threshold = m_level.load(std::memory_order_relaxed);
    return level != Level::Off && threshold != Level::Off && level >= threshold;
}

void Logger::write(Level level, std::string_view message) {
    // Tested again because write is public and can be called without going through log.
    if (!enabled(level)) return;
    auto& registry = Registry::instance();
    spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(m_module.data(), m_module.size()),
                                 to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
    registry.sink->log(msg);
    // Every line reaches the file at once: the last lines before a crash are the useful ones.
    registry.sink->flush();
}

Logger& get(std::string_view module) { return Registry::instance().get(module); }

Options default_options(std::filesystem::path log_file) {
    Options options;
    options.file = std::move(log_file);
    options.level = Level::Info;
    // The Info entries matter once the general level is lowered: with Debug there, http stays at
    // Info.
    options.module_levels = {{"http", Level::Info}, {"postgres", Level::Info}, {"postgres.config", Level::Warn}};
    return options;
}

// A log file that cannot be opened is remembered in the result while the remaining sinks and
// levels are still installed.
Result<void> configure(Options const& options) {
    auto& registry = Registry::instance();
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
    if (options.to_stdout) {
        auto out = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
        out->set_formatter(line_formatter());
        sinks.push_back(std::move(out));
    }
    Result<void> result;
    if (options.file) {
        try {
            // No rotated copies (max files 0): at the limit the file starts over empty.
            auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(options.file->string(),
                                                                               options.max_file_bytes, 0);
            file->set_formatter(line_formatter());
            sinks.push_back(std::move(file));
        } catch (spdlog::spdlog_ex const& error) {
            result = fail(ErrorKind::Io, "Failed to open log file " + options.file->string() + ": " + error.what());
        }
    }
    registry.page->set_capacity(options.page_buffer_records);
    sinks.push_back(registry.page);
    registry.sink->set_sinks(std::move(sinks));

    std::lock_guard lock(registry.mutex);
    registry.level = options.level;
    registry.module_levels = options.module_levels;
    registry.apply_levels();
    return result;
}

void set_level(std::string_view module, Level level) {
    auto& registry = Registry::instance();
    std::lock_guard lock(registry.mutex);
    bool replaced = false;
    // No break at the first match: level_for takes the last of several equal names, so every
    // duplicate has to change.
    for (auto& [name, module_level] : registry.module_levels) {
        if (name == module) {
            module_level = level;
            replaced = true;
        }
    }
    if (!replaced) registry.module_levels.emplace_back(std::string(module), level);
    registry.apply_levels();
}

void attach_page(PageCallback callback) { Registry::instance().page->attach(std::move(callback)); }

void flush() { Registry::instance().sink->flush(); }

namespace {

// Accepts a letter followed by letters, digits, '+', '-' or '.' up to the first colon. "10:30"
// fails on its first character, and "see x:y" fails on the space.
bool has_scheme(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!is_alpha(text[0])) return false;
    for (char c : text.substr(1, colon - 1)) {
        if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// Turns "a=1&&b" into "a=[REDACTED]&&b=[REDACTED]": empty pairs keep their '&', and a key without
// a value is marked as well. The key ends at the first '=', so later ones vanish with the value.
void append_redacted_pairs(std::string& out, std::string_view pairs) {
    for (;;) {
        auto amp = pairs.find('&');
        auto pair = pairs.substr(0, amp);
        if (!pair.empty()) {
            out.append(pair.substr(0, pair.find('=')));
            out.append("=[REDACTED]");
        }
        if (amp == std::string_view::npos) break;
        out.push_back('&');
        pairs.remove_prefix(amp + 1);
    }
}

}  // namespace

std::string redact_url(std::string_view url) {
    if (!has_scheme(url)) return std::string(url);
    // The fragment is split off first, because a '?' after the '#' belongs to the fragment and
    // does not start a query.
    auto hash = url.find('#');
    auto before_fragment = url.substr(0, hash);
    auto question = before_fragment.find('?');
    std::string out(before_fragment.substr(0, question));
    if (question != std::string_view::npos) {
        out.push_back('?');
        append_redacted_pairs(out, before_fragment.substr(question + 1));
    }
    if (hash != std::string_view::npos) {
        auto fragment = url.substr(hash + 1);
        out.push_back('#');
        // A plain anchor ("#section") says nothing; key=value fragments may carry tokens.
        if (fragment.find('=') != std::string_view::npos) {
            append_redacted_pairs(out, fragment);
        } else {
            out.append(fragment);
        }
    }
    return out;
}

}  // namespace tavro::log
