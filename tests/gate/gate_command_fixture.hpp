#pragma once
// The gate's commands as the page calls them: through the real dispatcher and command table, with
// camelCase JSON arguments, against the gate's real file in a private folder.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/event_emitter.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "gate/gate_fixture.hpp"
#include "gate/tool_authorization.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::gate::test_support {

// The commands reach the fixture's own gate, so the side connection sees what they wrote.
class GateCommands : public GateTest {
protected:
    void SetUp() override { ASSERT_TRUE(states.put(state)); }

    CommandAnswer call(std::string name, nlohmann::json const& arguments) {
        return caller.call(std::move(name), arguments);
    }
    std::string rejected(std::string name, nlohmann::json const& arguments) {
        auto answer = call(std::move(name), arguments);
        EXPECT_FALSE(answer.resolved()) << answer.json;
        return answer.value().is_string() ? answer.value().get<std::string>() : answer.json;
    }
    nlohmann::json resolved(std::string name, nlohmann::json const& arguments) {
        auto answer = call(std::move(name), arguments);
        EXPECT_TRUE(answer.resolved()) << answer.json;
        return answer.value();
    }

    AppPaths paths = home.paths();
    StoreFiles stores{paths.data_dir()};
    ListenerOnlyEmitter events;
    // Before the states, so it outlives them.
    std::unique_ptr<Runtime> runtime = std::move(Runtime::start().value());
    StateRegistry states;
    AppHandle app{AppHandle::Services{
        .paths = &paths, .stores = &stores, .states = &states, .events = &events, .runtime = runtime.get()}};
    CommandDispatcher dispatcher{command_table(), app};
    HeadlessCaller caller{dispatcher};
};

}  // namespace tavro::gate::test_support
