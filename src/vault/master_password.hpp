#pragma once
// The master-password rule of a new vault account. Characters are Unicode scalar values, never
// bytes (the page counts UTF-16 units, so an astral-plane password can pass there and fail here;
// the backend decides). Pure.
#include <cstdint>
#include <string_view>

#include "core/result.hpp"

namespace tavro::vault {

inline constexpr std::size_t kMinimumMasterPasswordCharacters = 8;
inline constexpr std::uint32_t kMinimumMasterPasswordBits = 60;

// Pool (26 lower, 26 upper, 10 digits, 33 for anything else, non-ASCII included) bits per
// character, minus 4 per repeat past two in the longest run, minus 32 (at most 2 distinct) or 16
// (3 or 4 distinct); floored at 0, rounded half away from zero, capped at 2^32 - 1.
std::uint32_t estimate_master_password_bits(std::string_view password);

// "Master password must be valid UTF-8", "Master password must be at least 8 characters",
// "Master password is too weak; use at least 60 estimated bits"; the first failing rule decides.
Result<void> validate_master_password(std::string_view password);

}  // namespace tavro::vault
