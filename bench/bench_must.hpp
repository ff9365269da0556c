#pragma once
// A bench's set-up step that fails ends the bench with its error: there is nothing to measure.
#include <stdexcept>
#include <utility>

#include "core/result.hpp"

namespace tavro::bench {

template <typename T>
T must(Result<T> result) {
    if (!result) throw std::runtime_error(result.error().message);
    return std::move(*result);
}
inline void must(Result<void> result) {
    if (!result) throw std::runtime_error(result.error().message);
}

}  // namespace tavro::bench
