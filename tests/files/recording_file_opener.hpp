#pragma once
// A FileOpener for tests: records what it is asked to open or show, or fails when told to.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/file_opener.hpp"

namespace tavro::test {

class RecordingFileOpener final : public FileOpener {
public:
    Result<void> open_with_default_app(std::string const& path) override { return record(m_opened, path); }
    Result<void> reveal(std::string const& path) override { return record(m_revealed, path); }

    std::vector<std::string> opened() const {
        std::lock_guard lock(m_mutex);
        return m_opened;
    }
    std::vector<std::string> revealed() const {
        std::lock_guard lock(m_mutex);
        return m_revealed;
    }
    // From now on both calls fail with this message; nullopt heals them.
    void fail_with(std::optional<std::string> message) {
        std::lock_guard lock(m_mutex);
        m_failure = std::move(message);
    }

private:
    Result<void> record(std::vector<std::string>& into, std::string const& path) {
        std::lock_guard lock(m_mutex);
        if (m_failure) return fail(ErrorKind::Unavailable, *m_failure);
        into.push_back(path);
        return {};
    }

    mutable std::mutex m_mutex;
    std::vector<std::string> m_opened;
    std::vector<std::string> m_revealed;
    std::optional<std::string> m_failure;
};

}  // namespace tavro::test
