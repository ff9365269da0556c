#pragma once
// Whether a prompt for a local agent names one of the protected home folders, so the page can
// check access before the prompt goes out. Pure text matching; no file system access.
#include <optional>
#include <string>
#include <string_view>

namespace tavro::sandbox {

// `label` is the folder's name in the home folder ("Documents"). Counts "~/L", "$HOME/L",
// "${HOME}/L" and, with a home, "<home>/L", each only where it ends the prompt or is followed by
// white space, "/" or closing punctuation: "~/Documents.zip" names nothing.
bool prompt_names_home_folder(std::string_view prompt, std::string_view label, std::optional<std::string> const& home);

}  // namespace tavro::sandbox
