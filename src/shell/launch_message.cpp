/*
 * Turns a launch into JSON text and back, treating text from the socket as possibly malformed.
 */
#include "shell/launch_message.hpp"

#include <nlohmann/json.hpp>

namespace tavro::shell {

std::string encode_launch_message(SecondLaunch const& launch) {
    return nlohmann::json{{"args", launch.arguments}, {"cwd", launch.working_directory}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<SecondLaunch> decode_launch_message(std::string const& text) {
    auto const json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    // Parsing above reports bad syntax without throwing, but at() and get() throw on a missing key
    // or wrong type.
    try {
        SecondLaunch launch;
        launch.arguments = json.at("args").get<std::vector<std::string>>();
        launch.working_directory = json.at("cwd").get<std::string>();
        return launch;
    } catch (nlohmann::json::exception const&) {
        return std::nullopt;
    }
}

}  // namespace tavro::shell
