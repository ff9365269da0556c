#pragma once
// Reading what git prints for the project context: the changed files of a status. The filter
// driver listing is read by core/git_guard.hpp. Pure.
#include <cstddef>
#include <string_view>

namespace tavro::chat_model_worker {

// The non-empty lines of `git status --porcelain`, CRLF read as LF.
std::size_t count_status_lines(std::string_view text);

}  // namespace tavro::chat_model_worker
