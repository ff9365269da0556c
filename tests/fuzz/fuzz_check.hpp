#pragma once
// A broken invariant ends the run the way a crash does, so libFuzzer keeps the input.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tavro::fuzz {

[[noreturn]] inline void broken(char const* what, std::string_view detail, char const* file, int line) {
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n  %.*s\n", file, line, what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

inline std::string_view bytes(std::uint8_t const* data, std::size_t size) {
    return {reinterpret_cast<char const*>(data), size};
}

}  // namespace tavro::fuzz

#define FUZZ_CHECK(condition, detail)                                                      \
    do {                                                                                   \
        if (!(condition)) ::tavro::fuzz::broken(#condition, (detail), __FILE__, __LINE__); \
    } while (false)
