/*
 * Takes over the log's page sink while the object lives and appends each delivered record to one
 * vector under a mutex. The readers flush the loggers, copy that vector and format the copy, while
 * wait_for watches the vector itself and is woken by the sink.
 */
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tavro::test {

namespace {
std::string level_line(log::PageRecord const& record) {
    return std::string(log::level_name(record.level)) + " " + record.message;
}
}  // namespace

LogCapture::LogCapture(log::Level level) {
    log::Options options;
    options.to_stdout = false;
    options.level = level;
    // ADD_FAILURE marks the test failed without leaving the constructor, so the sink is still
    // attached below.
    if (auto configured = log::configure(options); !configured) ADD_FAILURE() << configured.error().message;
    log::attach_page([](log::PageRecord const&) {});  // drops what earlier tests left buffered
    log::attach_page([this](log::PageRecord const& record) {
        std::lock_guard lock(m_mutex);
        m_records.push_back(record);
        m_changed.notify_all();
    });
}

// Flushing first delivers pending records while the sink is still attached. The sink holds this,
// so it must be detached before the members go.
LogCapture::~LogCapture() {
    log::flush();
    log::attach_page({});
    (void)log::configure(log::Options{});
}

std::vector<log::PageRecord> LogCapture::records() const {
    // Flushed before locking, because the sink takes m_mutex too and could not deliver while this
    // thread held it.
    log::flush();
    std::lock_guard lock(m_mutex);
    return m_records;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (auto const& record : records())
        out.push_back(record.message);
    return out;
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> out;
    for (auto const& record : records())
        out.push_back(level_line(record));
    return out;
}

std::vector<std::string> LogCapture::module_lines() const {
    std::vector<std::string> out;
    for (auto const& record : records())
        out.push_back(record.module + " " + record.message);
    return out;
}

std::vector<std::string> LogCapture::lines_containing(std::string_view text) const {
    std::vector<std::string> found;
    for (auto const& line : lines()) {
        if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
}

bool LogCapture::wait_for(std::string_view text, std::size_t count) const {
    // Does not flush. The predicate recounts from the first record under the lock, so earlier
    // matches count and a count of 0 returns true at once.
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(30), [&] {
        std::size_t seen = 0;
        for (auto const& record : m_records) {
            if (level_line(record).find(text) != std::string::npos) ++seen;
        }
        return seen >= count;
    });
}

}  // namespace tavro::test
