#pragma once
// The sandbox launcher's entry: the first argument after the program name picks the mode, compared
// byte for byte, before anything else runs. The launcher links only what a confined start needs.
#include <span>
#include <string>

namespace tavro::launcher {

// Runs the mode with the whole argument list, the program name included. Returns only when the
// command could not be started confined (or the call was bad, 64), after one line on standard error.
int launcher_main(std::span<std::string const> arguments);

}  // namespace tavro::launcher
