// The process entry: a helper mode of the agent sandbox, or the desktop application.
#include "app/process_entry.hpp"
#include "shell/gtk/run_desktop.hpp"

int main(int argc, char** argv) {
    auto const arguments = tavro::collect_process_arguments(argc, argv);
    if (auto status = tavro::run_helper_mode(arguments)) return *status;
    return tavro::shell::run_desktop(arguments);
}
