// The sandbox launcher's process entry.
#include <string>
#include <vector>

#include "launcher/launcher_entry.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    return tavro::launcher::launcher_main(arguments);
}
