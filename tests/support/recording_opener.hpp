#pragma once
// A UrlOpener for tests: records every URL it is asked to open, or fails when told to.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/url_opener.hpp"

namespace tavro::test {

class RecordingOpener final : public UrlOpener {
public:
    ~RecordingOpener() override;
    Result<void> open_url(std::string const& url) override;

    std::vector<std::string> opened() const;
    // From now on open_url fails with this message; nullopt heals it.
    void fail_with(std::optional<std::string> message);

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_opened;
    std::optional<std::string> m_failure;
};

}  // namespace tavro::test
