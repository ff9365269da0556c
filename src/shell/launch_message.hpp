#pragma once
// What a later launch hands the running copy: its arguments and working directory, as one JSON
// object {"args": [...], "cwd": "..."} sent over the single-instance socket.
#include <optional>
#include <string>
#include <vector>

namespace tavro::shell {

struct SecondLaunch {
    std::vector<std::string> arguments;  // the program name included
    std::string working_directory;
    bool operator==(SecondLaunch const&) const = default;
};

// Text that is not valid UTF-8 is sent with U+FFFD in its place.
std::string encode_launch_message(SecondLaunch const& launch);
// None for anything but such an object.
std::optional<SecondLaunch> decode_launch_message(std::string const& text);

}  // namespace tavro::shell
