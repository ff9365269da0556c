#pragma once
// The end-to-end switch. With TAVRO_E2E_REMOTE_DEBUG_PORT holding a port, the web views accept
// WebDriver automation and remote inspection; without it they never do.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavro::shell {

inline constexpr char const* kRemoteDebugPortVariable = "TAVRO_E2E_REMOTE_DEBUG_PORT";

// White space trimmed at both ends, then an optional "+" and decimal digits up to 65535. Empty
// text, a sign alone, any other character or a larger value is no port.
std::optional<std::uint16_t> parse_remote_debug_port(std::string_view text);

// The variable read from the environment; nothing when it is unset or not a port.
std::optional<std::uint16_t> remote_debug_port_from_environment();

}  // namespace tavro::shell
