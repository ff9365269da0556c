/*
 * Looks for the folder's name behind each spelling of the home folder and accepts a hit only if
 * the character after it can end the reference.
 */
#include "sandbox/prompt_folders.hpp"

#include <array>
#include <filesystem>

#include "core/unicode.hpp"

namespace tavro::sandbox {
namespace {

bool ends_folder_reference(std::string_view prompt, std::size_t end) {
    if (end == prompt.size()) return true;
    constexpr std::string_view kClosers = "/!\"'),:;?]`}";
    if (kClosers.find(prompt[end]) != std::string_view::npos) return true;
    std::size_t offset = end;
    return unicode::is_white_space(unicode::next_scalar(prompt, offset));
}

bool pattern_counts(std::string_view prompt, std::string_view pattern) {
    // A rejected hit does not end the search: in "~/Documents.zip ~/Documents" the first is
    // followed by ".", the second ends the prompt, so the result is true.
    for (auto at = prompt.find(pattern); at != std::string_view::npos; at = prompt.find(pattern, at + pattern.size())) {
        if (ends_folder_reference(prompt, at + pattern.size())) return true;
    }
    return false;
}

}  // namespace

bool prompt_names_home_folder(std::string_view prompt, std::string_view label, std::optional<std::string> const& home) {
    std::string const name(label);
    for (auto const* prefix : {"~/", "$HOME/", "${HOME}/"}) {
        if (pattern_counts(prompt, prefix + name)) return true;
    }
    return home && pattern_counts(prompt, (std::filesystem::path(*home) / name).native());
}

}  // namespace tavro::sandbox
