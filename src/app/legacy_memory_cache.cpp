#include "app/legacy_memory_cache.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "core/logging.hpp"

namespace tavro {

namespace {

constexpr std::array<std::string_view, 3> kLegacyFiles = {"memory_cache.db", "memory_cache.db-wal",
                                                          "memory_cache.db-shm"};

}  // namespace

void remove_legacy_memory_cache(std::filesystem::path const& app_data_dir) {
    static auto& logger = log::get("startup");
    for (auto name : kLegacyFiles) {
        auto const path = app_data_dir / name;
        // unlink, not std::filesystem::remove: that one also removes an empty folder of the
        // same name, which is not a cache file and must be reported instead.
        if (::unlink(path.c_str()) == 0) {
            logger.info("Removed legacy memory cache file {}", path.string());
            continue;
        }
        auto const error = errno;
        if (error == ENOENT) continue;
        logger.warn("Failed to remove legacy memory cache file {}: {}", path.string(),
                    std::error_code(error, std::generic_category()).message());
    }
}

}  // namespace tavro
