/*
 * Hands real bytes to posix_file_writer and keeps an atomic count of injected failures, which
 * decides whether a call fails or passes straight through.
 */
#include "support/failing_writer.hpp"

#include <algorithm>

namespace tavro::test {

FailingWriter::FailingWriter(std::size_t fail_after_bytes, std::size_t failures)
    : m_fail_after_bytes(fail_after_bytes), m_failures(failures) {}

FailingWriter::~FailingWriter() = default;

Result<void> FailingWriter::write_all(int fd, std::string_view bytes) const {
    if (m_failed.load() >= m_failures) return posix_file_writer().write_all(fd, bytes);
    // With a limit of 4, ten bytes leave four in the file; three bytes are written whole and the
    // call still fails.
    auto head = bytes.substr(0, std::min(bytes.size(), m_fail_after_bytes));
    TRY(posix_file_writer().write_all(fd, head));
    m_failed.fetch_add(1);
    return fail(ErrorKind::Io, "No space left on device");
}

}  // namespace tavro::test
