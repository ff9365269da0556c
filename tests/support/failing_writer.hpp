#pragma once
// A FileWriter that runs out of space: the first writes put `fail_after_bytes` bytes into the
// file for real and then fail, as a full disk does midway. After `failures` failed writes it
// behaves like the ordinary writer again.
#include <atomic>
#include <cstddef>
#include <limits>

#include "core/store_file.hpp"

namespace tavro::test {

class FailingWriter final : public FileWriter {
public:
    explicit FailingWriter(std::size_t fail_after_bytes,
                           std::size_t failures = std::numeric_limits<std::size_t>::max());
    ~FailingWriter() override;

    Result<void> write_all(int fd, std::string_view bytes) const override;
    std::size_t failed_writes() const { return m_failed.load(); }

private:
    std::size_t m_fail_after_bytes;
    std::size_t m_failures;
    mutable std::atomic<std::size_t> m_failed{0};
};

}  // namespace tavro::test
