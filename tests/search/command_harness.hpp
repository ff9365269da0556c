#pragma once
// The system's command table behind the headless call path, on a private data folder, for the
// index commands that need no "chat.db".
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "support/must.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::search::test {

class CommandHarness : public testing::Test {
protected:
    explicit CommandHarness(RuntimeOptions options = {}) {
        runtime = ::tavro::test::must(Runtime::start(options));
        app = std::make_unique<AppHandle>(
            AppHandle::Services{.paths = &paths, .stores = &stores, .states = &states, .runtime = runtime.get()});
        dispatcher = std::make_unique<CommandDispatcher>(command_table(), *app);
        caller = std::make_unique<HeadlessCaller>(*dispatcher);
    }
    ~CommandHarness() override {
        caller.reset();
        runtime->stop();
    }

    nlohmann::json resolve(std::string const& command, nlohmann::json const& arguments) {
        auto const answer = caller->call(command, arguments);
        if (!answer.resolved()) {
            ADD_FAILURE() << command << " rejected: " << answer.json;
            return nullptr;
        }
        return answer.value();
    }
    // The answer as the page reads it, members in their order.
    std::string text(std::string const& command, nlohmann::json const& arguments) {
        return caller->call(command, arguments).json;
    }
    std::string reject(std::string const& command, nlohmann::json const& arguments) {
        auto const answer = caller->call(command, arguments);
        if (answer.resolved()) {
            ADD_FAILURE() << command << " resolved: " << answer.json;
            return "";
        }
        return answer.value().get<std::string>();
    }
    std::filesystem::path indexes() const { return paths.data_dir() / "indexes"; }

    ::tavro::test::TempAppData home;
    AppPaths paths = home.paths();
    StoreFiles stores{paths.data_dir()};
    StateRegistry states;
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<AppHandle> app;
    std::unique_ptr<CommandDispatcher> dispatcher;
    std::unique_ptr<HeadlessCaller> caller;
};

}  // namespace tavro::search::test
