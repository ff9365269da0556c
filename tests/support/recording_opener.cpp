/*
 * Keeps the opened URLs and the optional failure text behind one mutex, so another thread can read
 * the list or switch the outcome meanwhile. A failed open is not recorded.
 */
#include "support/recording_opener.hpp"

namespace tavro::test {

RecordingOpener::~RecordingOpener() = default;

Result<void> RecordingOpener::open_url(std::string const& url) {
    std::lock_guard lock(m_mutex);
    if (m_failure) return fail(ErrorKind::Unavailable, *m_failure);
    m_opened.push_back(url);
    return {};
}

std::vector<std::string> RecordingOpener::opened() const {
    std::lock_guard lock(m_mutex);
    return m_opened;
}

void RecordingOpener::fail_with(std::optional<std::string> message) {
    std::lock_guard lock(m_mutex);
    m_failure = std::move(message);
}

}  // namespace tavro::test
