#pragma once
// The start-up and exit steps of the backend that the shell runs around its event loop. GTK-free,
// so the same steps run in tests without a window.
#include "core/result.hpp"

namespace tavro {

class AppHandle;

// The shared state that exists before the first window: the credential store, the gateway
// request table and the checkpoint task slot. Fails only when one cannot be built.
Result<void> register_startup_state(AppHandle& app);

// Opens "chat.db" (retrying while another process holds it), registers the shared pool and starts
// the periodic checkpoint. A database that cannot be opened is an error: nothing runs without it,
// and the file is left as it is for the user.
Result<void> open_database(AppHandle& app);

// Start-up work that must not hold the window up: the move of plaintext credentials into the
// system keyring. Runs on the blocking pool; failures are logged and retried at the next start.
void start_background_setup(AppHandle& app);

// At exit, after the event loop: stops the periodic checkpoint and runs the last one.
void shut_down_database(AppHandle& app);

}  // namespace tavro
