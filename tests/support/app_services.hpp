#pragma once
// The application handle over a private data folder, built as start-up builds it, for tests that
// call commands or start-up steps. Inherit it (after testing::Test) to get its members by name.
#include <memory>

#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/event_emitter.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "support/must.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::test {

struct AppServices {
    explicit AppServices(RuntimeOptions options = {}) : runtime(must(Runtime::start(options))) {}

    TempAppData home;
    AppPaths paths = home.paths();
    StoreFiles stores{paths.data_dir()};
    ListenerOnlyEmitter events;
    // Before the states, so it outlives them: their HTTP clients post their shut-down to it.
    std::unique_ptr<Runtime> runtime;
    StateRegistry states;
    AppHandle app{AppHandle::Services{
        .paths = &paths, .stores = &stores, .states = &states, .events = &events, .runtime = runtime.get()}};
};

// One worker and one blocking thread: enough for start-up steps, cheap to start per test.
inline constexpr RuntimeOptions kSmallRuntime{.worker_threads = 1, .blocking_threads = 1};

}  // namespace tavro::test
