#pragma once
// The sandbox's modes run in the built executables (the spec in tavro-desktop, confined starts in
// tavro-launcher), as the agent runtime runs them: a child process per case, so the test process itself is never
// confined.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "support/must.hpp"

namespace tavro::test {

// tavro-desktop beside the test binary.
inline std::filesystem::path desktop_executable() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tavro-desktop";
}

// tavro-launcher beside the test binary, where the program finds it beside itself.
inline std::filesystem::path launcher_executable() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tavro-launcher";
}

// Our environment with HOME (already the test's own) kept and the agent state variable dropped,
// so the developer's CLAUDE_CONFIG_DIR never leaks in.
inline Environment sandbox_child_environment() {
    auto environment = Environment::current();
    environment.unset("CLAUDE_CONFIG_DIR");
    return environment;
}

inline CapturedOutput run_desktop_mode(std::vector<std::string> arguments,
                                       Environment environment = sandbox_child_environment()) {
    SpawnOptions options;
    options.program = desktop_executable().string();
    options.args = std::move(arguments);
    options.environment = std::move(environment);
    return must(run_and_capture(std::move(options)));
}

inline CapturedOutput run_launcher_mode(std::vector<std::string> arguments,
                                        Environment environment = sandbox_child_environment()) {
    SpawnOptions options;
    options.program = launcher_executable().string();
    options.args = std::move(arguments);
    options.environment = std::move(environment);
    return must(run_and_capture(std::move(options)));
}

// The "name=value" lines a probe prints, by name.
inline std::map<std::string, std::string> probe_lines(std::string const& out) {
    std::map<std::string, std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        auto const equals = line.find('=');
        if (equals != std::string::npos) lines[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return lines;
}

// Each answer of a probe against the expected ones, name by name, so a failure names the rows.
inline std::vector<std::string> probe_differences(std::map<std::string, std::string> const& seen,
                                                  std::map<std::string, std::string> const& expected) {
    std::vector<std::string> differences;
    for (auto const& [name, answer] : expected) {
        auto const found = seen.find(name);
        auto const got = found == seen.end() ? std::string("(missing)") : found->second;
        if (got != answer) differences.push_back(name + ": expected " + answer + ", got " + got);
    }
    for (auto const& [name, answer] : seen)
        if (!expected.contains(name)) differences.push_back(name + ": unexpected " + answer);
    return differences;
}

// A loopback listener of the test's own; the kernel completes connections into its backlog.
class LoopbackListener {
public:
    LoopbackListener() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_fd.get(), 8) != 0 ||
            ::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("loopback listener");
        m_port = ntohs(address.sin_port);
    }
    int port() const { return m_port; }

private:
    UniqueFd m_fd;
    int m_port = 0;
};

}  // namespace tavro::test
