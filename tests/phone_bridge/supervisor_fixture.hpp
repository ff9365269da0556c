/*
 * Runs a supervisor against a real child process and gives tests blocking calls into its
 * asynchronous code. The constructor prepares the resource folder, the credentials and an active
 * profile; a test then sets the plain members that steer a launch, calls `make` for a manager and
 * starts it through `run` or `spawn`. Tasks run on the threads of `runtime` while the test thread
 * waits, and `control` reaches the child over its own socket, past the manager, to make it send
 * lines or tell what it received. The launch callbacks hold `this` and read the steering members
 * at each launch. Teardown therefore has a fixed order: the child is killed, then the run-time
 * goes, then the manager.
 */
#pragma once
// A supervisor over the real bridge stand-in (tests/support/fake_dadod_bridge.mjs) under the
// embedded node: a resource folder of its own with the script at the first candidate, a private
// data folder, an in-memory keyring and an agent runtime that answers at once.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/resource_dir.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/source_checkout.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "core/timeout.hpp"
#include "credentials/credential_store.hpp"
#include "phone_bridge/bridge_settings.hpp"
#include "phone_bridge/recent_sessions.hpp"
#include "phone_bridge/supervisor.hpp"
#include "support/credential_store_fixture.hpp"
#include "support/must.hpp"
#include "support/recording_emitter.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::phone_bridge::bridge_test {

namespace fs = std::filesystem;
using nlohmann::json;
using tavro::test::must;

// The constructor makes this the active profile, so a launch claims the bridge for it.
inline constexpr char const* kOwner = "11111111-1111-4111-8111-111111111111";
// A second profile: not the bridge owner.
inline constexpr char const* kOther = "22222222-2222-4222-8222-222222222222";
// A text that occurs nowhere else, so that a search of the log for it proves something.
inline constexpr char const* kToken = "runtime-token-never-logged";

class BridgeFixture : public testing::Test {
protected:
    BridgeFixture() {
        auto const resources = home.root() / "R";
        auto const platform = resources / "embedded-runtime" / "linux-x64";
        fs::create_directories(platform / "provider-runtime");
        // A symlink is created even when its target is missing, so a checkout without the embedded
        // node shows up only when a test launches the bridge. The script is copied, and a missing
        // script throws here.
        fs::create_directory_symlink(source_checkout_dir() / "Resources/embedded-runtime/linux-x64/node",
                                     platform / "node");
        fs::copy_file(source_checkout_dir() / "tests/support/fake_dadod_bridge.mjs",
                      platform / "provider-runtime" / "dadod-bridge.mjs");
        // This setting does not belong to a member, so no member's destructor takes it back; the
        // fixture's destructor has to.
        set_resource_dir_for_testing(resources);
        must(states.put(credentials));
        settings()->set("activeProfileId", kOwner);
        must(settings()->save());
    }
    // `manager` is null in a test that never called `make`. Otherwise the child is killed first,
    // while the manager can still reach it.
    ~BridgeFixture() override {
        if (manager) {
            manager->kill_sync();
        }
        // The tasks go with the run-time, before the states and the manager they point at.
        runtime.reset();
        manager.reset();
        reset_resource_dir_for_testing();
    }

    // Opens the store on every call. The callers rely on getting the same contents each time: the
    // constructor sets the profile through one call and saves it through another.
    std::shared_ptr<StoreFile> settings() { return must(stores.open("settings.json")); }
    fs::path bridge_home() const { return paths.data_dir() / "dadod-bridge"; }

    // A manager with fast timings unless told otherwise; the runtime answers with a fixed config.
    DadodBridgeManager& make(BridgeTimings timings = fast_timings()) {
        BridgeLaunchSources sources;
        // The members are read when a launch asks, not when the manager is made, so a test can
        // clear `runtime_error` and start the same manager again.
        sources.runtime_config = [this](AppHandle&) -> boost::asio::awaitable<Result<agents::ProviderRuntimeConfig>> {
            if (runtime_delay.count() > 0) {
                // The pause comes before the answer, which leaves a launch suspended here long
                // enough for a stop to overtake it.
                auto sleeping = tavro::sleep_for(runtime_delay);
                (void)co_await std::move(sleeping);
            }
            if (runtime_error) co_return fail(ErrorKind::Unavailable, *runtime_error);
            co_return agents::ProviderRuntimeConfig{"127.0.0.1", 4321, kToken, "http://x", "ws://x"};
        };
        sources.discovered_roots =
            [this](AppHandle& app, std::string const&) -> boost::asio::awaitable<Result<std::vector<std::string>>> {
            if (!scan_transcripts) co_return discovered;
            // The transcript scan of a real launch, under the home of the test.
            auto scanning = run_blocking(
                app.runtime(), []() -> Result<std::vector<std::string>> { return phone_bridge::project_roots(); });
            co_return co_await std::move(scanning);
        };
        // Read here and not at launch, so a test that wants a relay sets it before `make`.
        sources.relay_url = relay_url;
        manager = std::make_shared<DadodBridgeManager>(std::move(timings), std::move(sources));
        return *manager;
    }
    // Short polls and restart delays keep crash tests quick. The other timings keep their
    // defaults, so a test about one of those sets it itself.
    static BridgeTimings fast_timings() {
        BridgeTimings timings;
        timings.poll = std::chrono::milliseconds(100);
        timings.restart_delays = {std::chrono::milliseconds(50), std::chrono::milliseconds(50),
                                  std::chrono::milliseconds(50)};
        return timings;
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        // Blocks the calling thread until the task ends and rethrows what it threw. It is meant
        // for the test thread: on a thread of the run-time it would hold up the very pool that has
        // to finish the task.
        auto future = boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future);
        return future.get();
    }
    template <class T>
    std::future<T> spawn(boost::asio::awaitable<T> task) {
        // Returns at once, so a test can act while the task is under way. Unlike a future from
        // `std::async`, this one does not wait in its destructor.
        return boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future);
    }

    // The limit is checked between calls only, so a slow `done` can overrun it.
    static bool wait_until(std::function<bool()> const& done,
                           std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // One last look, for a condition that came true during the final sleep.
        return done();
    }

    // One order to the running stand-in over its control socket, and its answer.
    json control(json const& order) {
        auto const socket_path = (bridge_home() / "control.sock").string();
        // The child opens its socket some time after the launch, so connecting is retried 500
        // times with 20 ms between, about ten seconds. Each try takes a new socket, since one
        // whose connect failed cannot be relied on again.
        for (int attempt = 0; attempt < 500; ++attempt) {
            int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // On Linux `sun_path` holds 107 characters and the terminator, so the temporary home
            // has to be short enough for the whole path to fit.
            std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_path.c_str());
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
                auto const line = order.dump() + "\n";
                (void)::write(fd, line.data(), line.size());
                std::string answer;
                char c = 0;
                // The answer is a single line; end of file or a read error ends it too.
                while (::read(fd, &c, 1) == 1 && c != '\n')
                    answer.push_back(c);
                ::close(fd);
                if (!answer.empty()) return json::parse(answer);
                // A child that closes without answering gives a null value, which is why
                // `received` checks for an object first.
                return json();
            }
            ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "the bridge stand-in never opened its control socket";
        return json();
    }
    std::vector<std::string> received() {
        auto answer = control({{"op", "received"}});
        return answer.is_object() ? answer["lines"].get<std::vector<std::string>>() : std::vector<std::string>{};
    }
    // The first received line after `skip` lines that contains `text`, waiting for it.
    std::optional<std::string> wait_received(std::string const& text, std::size_t skip = 0) {
        std::optional<std::string> found;
        // Every poll fetches the whole list again, so `skip` counts from the first line the
        // present child received. At the time limit `found` is still empty.
        wait_until([&] {
            auto lines = received();
            for (std::size_t i = skip; i < lines.size(); ++i)
                if (lines[i].find(text) != std::string::npos) {
                    found = lines[i];
                    return true;
                }
            return false;
        });
        return found;
    }
    std::vector<std::string> status_details() {
        std::vector<std::string> out;
        // Whole payloads as JSON text in the order of the events, not only their detail field.
        for (auto const& event : events.events_named(kStatusEvent))
            out.push_back(event.payload);
        return out;
    }
    // Signal 0 only asks whether the process exists. A zombie still does, so an ended child counts
    // as alive until it is reaped. The check for a positive pid matters because `child_pid` is -1
    // without a child, and kill takes 0 and negative numbers as groups of processes.
    static bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

    // The order of these members matters: paths come from the home, stores from the paths, and
    // `app` takes pointers to the ones before it.
    tavro::test::TempAppData home;
    AppPaths paths = home.paths();
    StoreFiles stores{paths.data_dir()};
    tavro::test::RecordingEmitter events;
    std::unique_ptr<Runtime> runtime = must(Runtime::start(RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}));
    StateRegistry states;
    // Holds a raw pointer to the run-time, so a test that replaces `runtime` has to build this
    // again.
    AppHandle app{AppHandle::Services{
        .paths = &paths, .stores = &stores, .states = &states, .events = &events, .runtime = runtime.get()}};
    tavro::test::StepBudget budget;
    std::shared_ptr<tavro::test::FakeKeyring> keyring = std::make_shared<tavro::test::FakeKeyring>(budget);
    std::shared_ptr<CredentialStoreState> credentials = std::make_shared<CredentialStoreState>(keyring);
    std::vector<std::string> discovered;
    // When true, the roots come from a scan of transcripts instead of from `discovered`.
    bool scan_transcripts = false;
    std::string relay_url;
    std::optional<std::string> runtime_error;
    std::chrono::milliseconds runtime_delay{0};
    std::shared_ptr<DadodBridgeManager> manager;
};

}  // namespace tavro::phone_bridge::bridge_test
