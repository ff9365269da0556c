#include "workers/git_output.hpp"

#include <fmt/format.h>

namespace tavro::chat_model_worker {

std::set<std::string> filter_driver_names(std::string_view listing) {
    std::set<std::string> drivers;
    while (!listing.empty()) {
        auto const end = listing.find('\0');
        auto const name = listing.substr(0, end);
        auto const first = name.find('.');
        auto const last = name.rfind('.');
        if (first != std::string_view::npos && last > first + 1)
            drivers.emplace(name.substr(first + 1, last - first - 1));
        if (end == std::string_view::npos) break;
        listing.remove_prefix(end + 1);
    }
    return drivers;
}

std::optional<std::vector<std::string>> filter_blanking_settings(std::string_view listing) {
    std::vector<std::string> settings;
    for (auto const& driver : filter_driver_names(listing)) {
        if (driver.find('=') != std::string::npos) return std::nullopt;
        // Empty commands mean "no filter"; a required filter would then fail the whole status.
        for (char const* key : {"clean=", "smudge=", "process=", "required=false"})
            settings.push_back(fmt::format("filter.{}.{}", driver, key));
    }
    return settings;
}

std::size_t count_status_lines(std::string_view text) {
    std::size_t count = 0;
    while (!text.empty()) {
        auto const newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) ++count;
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return count;
}

}  // namespace tavro::chat_model_worker
