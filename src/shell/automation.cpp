/*
 * Reads a port number out of text or out of the environment variable, where a missing variable and
 * unusable text both come back as no port.
 */
#include "shell/automation.hpp"

#include <cstdlib>

#include "core/unicode.hpp"

namespace tavro::shell {

std::optional<std::uint16_t> parse_remote_debug_port(std::string_view text) {
    auto const trimmed = unicode::trim(text);
    std::string_view digits = trimmed;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so value never passes 655359 and cannot wrap, however long the
        // text is.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> remote_debug_port_from_environment() {
    char const* value = std::getenv(kRemoteDebugPortVariable);
    if (value == nullptr) return std::nullopt;
    return parse_remote_debug_port(value);
}

}  // namespace tavro::shell
