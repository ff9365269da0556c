#include "recording/recording_paths.hpp"

#include <limits>

#include "core/app_paths.hpp"

namespace tavro::recording {

Result<std::filesystem::path> recording_output_root(AppHandle const& app) {
    // The data folder is resolved when the process starts; an empty one means it could not be.
    auto const& data = app.paths().data_dir();
    if (data.empty()) return fail("Failed to resolve app data directory: no data directory", ErrorKind::Unavailable);
    return data / "recordings";
}

std::int64_t unix_time_ms(std::chrono::system_clock::time_point now) {
    auto const since = now.time_since_epoch();
    if (since.count() < 0) return 0;
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto const sub_ms = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count() / 1'000'000;
    auto const s = seconds.count();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    if (s > (kMax - sub_ms) / 1000) return kMax;
    return s * 1000 + sub_ms;
}

}  // namespace tavro::recording
