#pragma once
// A run-time, an application handle and one supervisor of a runtime child (the real script or the
// fault stand-in) for the tests of the runtime's clients. The child is killed at the end of every
// test, so none outlives it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "agents/embedded_runtime.hpp"
#include "agents/provider_runtime_state.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/runtime.hpp"
#include "core/source_checkout.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "support/must.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::agents::test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path repo_root() { return tavro::source_checkout_dir(); }
inline fs::path real_runtime_script() {
    return repo_root() / "Resources/embedded-runtime/provider-runtime/provider-runtime.mjs";
}
inline fs::path fault_runtime_script() { return repo_root() / "tests/agents/fault-runtime.mjs"; }

// The node the app ships (scripts/embedded-runtime fills it from the runtime's lock). A checkout
// that has not run the step yet falls back to the system node, with a note; the embedded runtime
// test fails there.
inline fs::path test_node_binary() {
    if (auto node = embedded_node_binary(discover_embedded_runtime(repo_root() / "Resources"))) return *node;
    static bool const noted = [] {
        std::fprintf(stderr, "note: no embedded node; run %s. The runtime tests use /usr/bin/node.\n",
                     kEmbeddedRuntimeSetupStep);
        return true;
    }();
    (void)noted;
    return "/usr/bin/node";
}

inline RuntimeTimings quick_runtime_timings() {
    RuntimeTimings timings;
    timings.reuse_window = 1s;
    timings.reuse_probe_pause = 50ms;
    for (auto& deadline : timings.attempt_deadlines)
        deadline = 15s;
    timings.start_probe_pause = 30ms;
    timings.stop_grace = 500ms;
    timings.restart_delay = 10ms;
    return timings;
}

class RuntimeClientTest : public testing::Test {
protected:
    void TearDown() override {
        if (state) state->kill_sync();
        ::unsetenv("TAVRO_FAULT_MODE");
        ::unsetenv("TAVRO_FAULT_SCRIPT");
        ::unsetenv("TAVRO_FAULT_RECORD");
        runtime->stop();
    }

    void use_real_runtime() { make_state(real_runtime_script()); }

    // The fault stand-in answering from `script` ({method: [frames]}, see fault-runtime.mjs).
    void use_scripted_runtime(nlohmann::json const& script) {
        auto const script_file = data.root() / "runtime-script.json";
        std::ofstream(script_file) << script.dump();
        ::setenv("TAVRO_FAULT_MODE", "scripted", 1);
        ::setenv("TAVRO_FAULT_SCRIPT", script_file.c_str(), 1);
        ::setenv("TAVRO_FAULT_RECORD", record_file().c_str(), 1);
        make_state(fault_runtime_script());
    }

    // The requests the scripted runtime received, in order.
    std::vector<nlohmann::json> recorded_requests() const {
        std::vector<nlohmann::json> requests;
        std::ifstream in(record_file());
        for (std::string line; std::getline(in, line);)
            requests.push_back(nlohmann::json::parse(line));
        return requests;
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        auto done = boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future);
        return done.get();
    }

    test::TempAppData data;
    AppPaths paths = data.paths();
    StoreFiles stores{paths.data_dir()};
    std::unique_ptr<Runtime> runtime = test::must(Runtime::start(RuntimeOptions{2, 1}));
    test::RecordingEmitter emitter;
    StateRegistry states;
    AppHandle app{AppHandle::Services{
        .paths = &paths, .stores = &stores, .states = &states, .events = &emitter, .runtime = runtime.get()}};
    std::shared_ptr<ProviderRuntimeState> state;

private:
    fs::path record_file() const { return data.root() / "runtime-requests.jsonl"; }

    void make_state(fs::path script) {
        state = std::make_shared<ProviderRuntimeState>(
            quick_runtime_timings(), RuntimeLaunch{.node = test_node_binary(), .script = std::move(script)});
        test::must(states.put(state));
    }
};

}  // namespace tavro::agents::test_support
