#pragma once
// Reading what git prints for the project context: the filter drivers a configuration names and
// the changed files of a status. Pure.
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::chat_model_worker {

// The drivers of `git config -z --name-only --get-regexp '^filter\.'`: of every NUL-ended name
// filter.<driver>.<key>, what lies between the first and the last dot.
std::set<std::string> filter_driver_names(std::string_view listing);

// The "key=value" settings, given with -c, that switch off every driver of such a listing: empty
// clean, smudge and process commands, and not required. None when a driver's name holds "=": git
// reads a -c setting's key up to its first "=", so that driver would stay on.
std::optional<std::vector<std::string>> filter_blanking_settings(std::string_view listing);

// The non-empty lines of `git status --porcelain`, CRLF read as LF.
std::size_t count_status_lines(std::string_view text);

}  // namespace tavro::chat_model_worker
