/*
 * Counts the entries in git's status text by walking it line by line.
 */
#include "workers/git_output.hpp"

namespace tavro::chat_model_worker {

// A last line without a newline still counts: "a\r\n\r\nb" gives 2.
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
