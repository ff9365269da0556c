#include "shell/desktop_shell.hpp"

int main(int argc, char** argv) { return tavro::shell::run_desktop(argc, argv); }
