#pragma once
// Reading the window properties other programs set: bytes of any length and content, so each reader
// is bounded and never trusts a terminator. Pure functions (fuzzed in tests/fuzz).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavro::recording {

// Longest property value read: a title or class name past this is cut (at a UTF-8 boundary).
inline constexpr std::size_t kMaxPropertyText = 4096;

// WM_CLASS holds "instance\0class\0": the class, else the instance; nothing when both are empty.
std::optional<std::string> window_class_name(std::string_view bytes);
// A title property as valid UTF-8: UTF8_STRING as it is (invalid bytes become U+FFFD), STRING
// (Latin-1) converted; cut at the first NUL and to kMaxPropertyText bytes.
std::string window_title_text(std::string_view bytes, bool utf8);
// /proc/{pid}/comm: the first line, as valid UTF-8.
std::optional<std::string> process_comm_name(std::string_view bytes);
// WM_STATE's first CARD32 is 3 when the window is iconic.
bool wm_state_is_iconic(std::span<std::uint8_t const> bytes);
// Whether a list of 32-bit atoms (_NET_WM_STATE) holds `atom`.
bool atom_list_contains(std::span<std::uint8_t const> bytes, std::uint32_t atom);

}  // namespace tavro::recording
