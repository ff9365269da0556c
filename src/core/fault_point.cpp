#include "core/fault_point.hpp"

#ifdef TAVRO_TEST_BUILD

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tavro {

namespace {

// One write with O_APPEND: several processes of a test may trace into the same file.
void trace_fault_point(std::string_view name) {
    char const* path = std::getenv("TAVRO_TEST_FAULT_TRACE");
    if (path == nullptr || *path == '\0') return;
    int const fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string const line = std::string(name) + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

// The action the variable gives `name`: "crash", "fail", or empty when it names it not.
std::string fault_action(std::string_view name) {
    char const* value = std::getenv("TAVRO_TEST_FAULTS");
    if (value == nullptr) return {};
    std::string_view rest(value);
    while (!rest.empty()) {
        auto const comma = rest.find(',');
        std::string_view entry = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        auto const equals = entry.find('=');
        std::string_view const point = entry.substr(0, equals);
        if (point != name) continue;
        if (equals == std::string_view::npos) return "crash";
        return std::string(entry.substr(equals + 1));
    }
    return {};
}

}  // namespace

Result<void> fault_point(std::string_view name) {
    trace_fault_point(name);
    std::string const action = fault_action(name);
    if (action.empty()) return {};
    if (action == "fail") return fail(ErrorKind::Internal, std::string(kInjectedFault) + std::string(name));
    ::raise(SIGKILL);
    return {};
}

}  // namespace tavro

#endif
