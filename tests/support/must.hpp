#pragma once
// Unwraps a Result in a test or throws, which GoogleTest reports as a failure of the running test.
#include <stdexcept>
#include <utility>

#include "core/result.hpp"

namespace tavro::test {

template <typename T>
T must(Result<T> result) {
    if (!result) throw std::runtime_error("unexpected error: " + result.error().message);
    return std::move(*result);
}
inline void must(Result<void> result) {
    if (!result) throw std::runtime_error("unexpected error: " + result.error().message);
}

}  // namespace tavro::test
