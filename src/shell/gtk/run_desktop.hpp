#pragma once
// The desktop application: the shell assembled in its fixed order, then the event loop.
#include <span>
#include <string>

namespace tavro::shell {

// `arguments` are the process arguments, the program name included. Gives the exit status: the
// one the exit was requested with, 0 for a second launch handed to the running copy.
int run_desktop(std::span<std::string const> arguments);

}  // namespace tavro::shell
