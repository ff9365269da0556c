#pragma once
// The recordings folder and the wall-clock milliseconds the recording files are named with.
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "core/app_handle.hpp"
#include "core/result.hpp"

namespace tavro::recording {

// <data dir>/recordings, not created. "Failed to resolve app data directory: {}".
Result<std::filesystem::path> recording_output_root(AppHandle const& app);

// Unix milliseconds, 0 before 1970, the largest value when it does not fit.
std::int64_t unix_time_ms(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tavro::recording
