#pragma once
// Collects the log records of every module while alive, with nothing written to standard output.
// Records buffered before it started (by earlier tests too) are dropped, so what it holds is the
// test's own. One at a time: it takes over the page sink.
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging.hpp"

namespace tavro::test {

class LogCapture {
public:
    explicit LogCapture(log::Level level = log::Level::Debug);
    ~LogCapture();
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    // Each flushes the loggers first.
    std::vector<std::string> messages() const;      // "message"
    std::vector<std::string> lines() const;         // "LEVEL message"
    std::vector<std::string> module_lines() const;  // "module message"
    std::vector<std::string> lines_containing(std::string_view text) const;
    // Waits until `count` of lines() contain `text`. The deadline only guards a hung test.
    bool wait_for(std::string_view text, std::size_t count = 1) const;

private:
    std::vector<log::PageRecord> records() const;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<log::PageRecord> m_records;
};

}  // namespace tavro::test
