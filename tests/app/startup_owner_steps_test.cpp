// The owner steps that start-up registers for the first profile's migration, run as the
// migration runs them, on the real files of a private data folder.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/startup.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/event_emitter.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "database/sqlite.hpp"
#include "gate/tool_authorization.hpp"
#include "profiles/profile_owner_steps.hpp"
#include "profiles/profiles.hpp"
#include "skills/secret_broker.hpp"
#include "support/app_services.hpp"
#include "support/must.hpp"
#include "support/temp_app_data.hpp"

namespace tavro {
namespace {

using test::must;

class StartUpOwnerSteps : public testing::Test, protected test::AppServices {
protected:
    StartUpOwnerSteps() : AppServices(test::kSmallRuntime) {}
    // Stops the runtime while the services that its threads may use still exist, since base class
    // members are destroyed only after this.
    void TearDown() override { runtime->stop(); }

    // Runs the coroutine on the runtime's executor and blocks until it ends. The wait also keeps
    // the profile reference valid for the whole step. Call it from the test's thread: blocking a
    // runtime thread could leave none to run the step.
    Result<void> run_step(profiles::OwnerStep slot, profiles::Profile const& profile) {
        auto task = profiles::run_owner_step(app, slot, profile);
        return boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future).get();
    }
    // Opens its own connection for each query, so it sees what was committed to the file and not
    // what the gate holds in memory.
    std::int64_t count(std::string const& sql) {
        auto db = must(database::Db::open(paths.data_dir() / gate::kGateDbFileName));
        return must(db.query_one<std::int64_t>(sql));
    }
};

TEST_F(StartUpOwnerSteps, TheGateGivesItsOwnerlessRowsToTheFirstProfileAndRepeatsSafely) {
    must(register_startup_state(app));
    auto gate = must(app.states().get<gate::ToolAuthorizationState>());
    // A policy that already has an owner, to show that the step claims only rows without one.
    must(gate->create_standing_policy_for_profile(
        "other",
        gate::StandingPolicyInput{.label = "Other", .max_duration_secs = 60, .predicates = {}, .budgets = {}}));
    {
        // The connection lives in its own block, so it is gone before the step starts to write to
        // the same file.
        auto db = must(database::Db::open(paths.data_dir() / gate::kGateDbFileName));
        // The policy row lists its values by position, so a new column in that table breaks this
        // insert. The receipt names its columns and leaves out profile_id, which makes it
        // ownerless too.
        must(db.execute_batch(
            "INSERT INTO standing_policies VALUES ('old', NULL, 1, '{}', 'x', 'x');"
            "INSERT INTO gateway_settlement_receipts (receipt_id, initial_handle_id, state, created_at, updated_at) "
            "VALUES ('g', 'h', 'pending', 'x', 'x');"));
    }
    profiles::Profile first;
    first.id = "p1";
    ASSERT_TRUE(run_step(profiles::OwnerStep::GateUnownedRecords, first));
    // The second run must succeed and change nothing: the counts below are still one claimed
    // policy, one policy of "other" and one claimed receipt.
    ASSERT_TRUE(run_step(profiles::OwnerStep::GateUnownedRecords, first));
    EXPECT_EQ(count("SELECT COUNT(*) FROM standing_policies WHERE profile_id = 'p1'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM standing_policies WHERE profile_id = 'other'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM gateway_settlement_receipts WHERE profile_id = 'p1'"), 1);
}

TEST_F(StartUpOwnerSteps, TheSkillSecretBrokerMovesItsPreProfileStateUnderTheFirstProfile) {
    must(register_startup_state(app));
    nlohmann::json const legacy = {{"bindings", nlohmann::json::array()},
                                   {"sessions", nlohmann::json::array()},
                                   {"audit", nlohmann::json::array()}};
    auto store = must(stores.open(secret_broker::kStoreName));
    // Set and saved under the bare key "state", the place used before profiles existed.
    store->set("state", legacy);
    must(store->save());
    profiles::Profile first;
    first.id = "0b6f2b8e-2f43-4c1e-9d0a-6f1c7e1a2b3c";
    ASSERT_TRUE(run_step(profiles::OwnerStep::SkillSecretBroker, first));
    ASSERT_TRUE(run_step(profiles::OwnerStep::SkillSecretBroker, first));
    // The state is moved, not copied: the old key must be gone.
    EXPECT_FALSE(store->contains("state"));
    // The new key is "state:" followed by the profile id. As this is read after the second run, it
    // also shows that a repeat does not replace the moved state.
    EXPECT_EQ(store->get("state:" + first.id), legacy);
}

}  // namespace
}  // namespace tavro
