#pragma once
// The desktop hands a link of the application's scheme to the program as a launch argument (the
// desktop entry's "%u"); these are the arguments the deep-link event announces. No GTK here.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::shell {

// The scheme of `text` when it starts with one ("tavro" of "tavro://open"), as written; empty
// when it has none. A scheme is a letter, then letters, digits, "+", "-" or ".", then ":".
std::string_view url_scheme(std::string_view text);

// The arguments after the program name whose scheme is one of `schemes`, compared without regard
// to case, in the order given.
std::vector<std::string> deep_link_urls(std::span<std::string const> arguments, std::span<std::string const> schemes);

// The arguments with those links left out: a restart must not hand the same link (a one-time
// sign-in code, say) to the app a second time.
std::vector<std::string> without_deep_links(std::span<std::string const> arguments,
                                            std::span<std::string const> schemes);

}  // namespace tavro::shell
