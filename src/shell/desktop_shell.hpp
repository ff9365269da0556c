#pragma once
// The desktop shell: the GTK window hosting the page in a WebKit view. Runs on the main thread and
// owns the GTK main loop until the last window closes.
namespace tavro::shell {

// Opens the main window and runs the event loop. Returns the process exit status.
int run_desktop(int argc, char** argv);

}  // namespace tavro::shell
