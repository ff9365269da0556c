#include "vault/master_password.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "core/unicode.hpp"

namespace tavro::vault {

std::uint32_t estimate_master_password_bits(std::string_view password) {
    bool lower = false;
    bool upper = false;
    bool digit = false;
    bool other = false;
    std::set<char32_t> distinct;
    std::size_t count = 0;
    std::size_t longest_run = 0;
    std::size_t run = 0;
    char32_t previous = 0;
    std::size_t offset = 0;
    while (offset < password.size()) {
        char32_t const c = unicode::next_scalar(password, offset);
        lower = lower || (c >= U'a' && c <= U'z');
        upper = upper || (c >= U'A' && c <= U'Z');
        digit = digit || (c >= U'0' && c <= U'9');
        other = other || !((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9'));
        distinct.insert(c);
        run = (count > 0 && c == previous) ? run + 1 : 1;
        longest_run = std::max(longest_run, run);
        previous = c;
        ++count;
    }
    int pool = (lower ? 26 : 0) + (upper ? 26 : 0) + (digit ? 10 : 0) + (other ? 33 : 0);
    if (pool == 0) pool = 1;
    double const raw = std::log2(static_cast<double>(pool)) * static_cast<double>(count);
    double const run_penalty = 4.0 * static_cast<double>(longest_run > 2 ? longest_run - 2 : 0);
    double const variety_penalty = distinct.size() <= 2 ? 32.0 : distinct.size() <= 4 ? 16.0 : 0.0;
    double const estimate = std::round(std::max(0.0, raw - run_penalty - variety_penalty));
    return estimate >= 4'294'967'295.0 ? 4'294'967'295u : static_cast<std::uint32_t>(estimate);
}

Result<void> validate_master_password(std::string_view password) {
    if (!unicode::is_valid_utf8(password)) return fail(ErrorKind::InvalidInput, "Master password must be valid UTF-8");
    if (unicode::count_scalars(password) < kMinimumMasterPasswordCharacters) {
        return fail(ErrorKind::InvalidInput,
                    fmt::format("Master password must be at least {} characters", kMinimumMasterPasswordCharacters));
    }
    if (estimate_master_password_bits(password) < kMinimumMasterPasswordBits) {
        return fail(ErrorKind::InvalidInput, fmt::format("Master password is too weak; use at least {} estimated bits",
                                                         kMinimumMasterPasswordBits));
    }
    return {};
}

}  // namespace tavro::vault
