#include "app/validation.hpp"

#include <algorithm>

namespace tavro {

bool is_validation_identifier(std::string_view identifier, std::string_view application) {
    if (!identifier.starts_with(application)) return false;
    auto rest = identifier.substr(application.size());
    constexpr std::string_view kValidation = ".validation";
    constexpr std::string_view kSlot = ".validation.slot";
    if (rest == kValidation) return true;
    if (!rest.starts_with(kSlot)) return false;
    auto const slot = rest.substr(kSlot.size());
    return !slot.empty() && std::ranges::all_of(slot, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace tavro
