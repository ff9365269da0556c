/*
 * Builds a whole application in one object for tests that run shell commands and skill scripts.
 * Members are built in declaration order and tied together through one AppHandle; SetUp then
 * registers the gate and the credential store and opens the database. A test that wants the system
 * keyring must therefore choose it before SetUp runs. A call takes a handle minted by the same
 * gate object that the state registry holds and passes it, with the arguments, through the
 * headless caller to the dispatcher.
 */
#pragma once
// The child-process commands through the headless call path: real children, the gate's real
// store, run rows in a real chat.db and the credential store over a keyring the test chooses (an
// in-memory one unless a test asks for the system's). The skills folders are the private home's:
// the directory overrides are cleared for the fixture's life.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/runtime.hpp"
#include "core/secret.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "core/uuid.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/secret_service_backend.hpp"
#include "database/connection.hpp"
#include "gate/classification.hpp"
#include "gate/tool_authorization.hpp"
#include "support/credential_store_fixture.hpp"
#include "support/database_fixtures.hpp"
#include "support/recording_emitter.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::shell_exec_test {

using test::ScopedVariable;

inline constexpr char const* kProfile = "0b8f2a4e-3c1d-4e5f-8a9b-1c2d3e4f5a6b";
inline constexpr char const* kRefused = "Dispatch refused: no valid host authorization for this operation.";

// The parent folders are made first because an ofstream does not create them and would fail
// silently. The stream is a temporary, so the file is flushed and closed when the statement ends.
inline void write_text(std::filesystem::path const& path, std::string const& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class ShellExecFixture : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(states.put(gate));
        std::shared_ptr<SecureBackend> backend = keyring;
        // With the system backend chosen, `keyring` still exists but receives nothing, so a test
        // must not look for stored values in it.
        if (system_keyring) backend = std::make_shared<KeyringBackend>();
        ASSERT_TRUE(states.put(std::make_shared<CredentialStoreState>(backend, keyring_service)));
        pool = database::test::open_chat_db(paths.data_dir());
    }
    // Chooses the system keyring (with an entry name of this test's own) before SetUp; false and
    // skipped outside scripts/with-secret-service, whose keyring is a throw-away one.
    bool use_system_keyring() {
        char const* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        char const* throw_away = std::getenv("TAVRO_REQUIRE_SECRET_SERVICE");
        // A session bus alone is not enough, since a desktop login has one too. An empty second
        // variable counts as unset.
        if (bus == nullptr || throw_away == nullptr || *throw_away == '\0') return false;
        EXPECT_TRUE(secret_service_reachable());
        system_keyring = true;
        // A fresh name for each call keeps the entries of parallel or earlier runs apart in the
        // one keyring they share.
        keyring_service = "ai.tavro.desktop.test-" + new_uuid_v4_string();
        return true;
    }

    // The binding is made from the command text and the folder together, so a test that runs with
    // a cwd has to mint with that cwd. Minting can fail, or succeed without giving a handle; both
    // are recorded as failures and answer an empty string.
    std::string shell_handle(std::string const& command, std::optional<std::string> cwd = std::nullopt) {
        auto binding = gate::binding_for_shell(command, cwd ? std::optional<std::string_view>(*cwd) : std::nullopt);
        auto minted = gate->mint_handle("c1", gate::ToolRoute::Shell, "tavro", "execute_command", binding, {});
        EXPECT_TRUE(minted && minted->has_value());
        return minted && minted->has_value() ? **minted : std::string();
    }
    std::string skill_handle(std::string const& slug, std::vector<std::string> const& argv, std::string const& cwd,
                             std::map<std::string, std::string> const& env = {}) {
        auto minted = gate->mint_handle("c1", gate::ToolRoute::Skill, "tavro", "run_skill_script",
                                        gate::binding_for_skill(slug, argv, cwd, env), {});
        EXPECT_TRUE(minted && minted->has_value());
        return minted && minted->has_value() ? **minted : std::string();
    }
    // Runs a line with a fresh handle of its own.
    CommandAnswer shell(std::string const& command, nlohmann::json extra = nlohmann::json::object()) {
        // The handle is minted without a cwd. An `extra` that adds one needs its own authHandle as
        // well if the two are to agree.
        nlohmann::json args = {{"command", command}, {"authHandle", shell_handle(command)}, {"conversationId", "c1"}};
        // update overwrites members that are already there, so `extra` can replace the handle or
        // the conversation, not just add to them.
        args.update(extra);
        return caller.call("execute_shell_command", args);
    }
    nlohmann::json result(CommandAnswer const& answer) {
        EXPECT_TRUE(answer.resolved()) << answer.json;
        return answer.value();
    }
    void store_key(std::string const& value) {
        ASSERT_TRUE(credential_store::store_profile_credential(app, kProfile, ProfileCredentialKind::SkillApiKey,
                                                               Secret(value)));
    }
    void run_rows(std::string const& root, std::string const& lease_root = "") {
        auto sql = "INSERT INTO runs (id, profile_id, objective, root_path, created_at, updated_at) VALUES ('r1', '" +
                   std::string(kProfile) + "', 'o', '" + root +
                   "', 1, 1); INSERT INTO run_tasks (id, run_id, title, brief, created_at, updated_at) VALUES "
                   "('t1', 'r1', 't', 'b', 1, 1);";
        // Two active leases for the same task: l1 with a folder and l2 with a NULL one, so a
        // lookup meets both kinds.
        if (!lease_root.empty()) {
            sql +=
                "INSERT INTO run_workspace_leases (id, run_id, task_id, mode, root_path, state, created_at) VALUES "
                "('l1', 'r1', 't1', 'worktree', '" +
                lease_root + "', 'active', 1), ('l2', 'r1', 't1', 'worktree', NULL, 'active', 1);";
        }
        auto done = pool->with_connection([&](database::Db& db) { return db.execute_batch(sql); });
        ASSERT_TRUE(done) << done.error().message;
    }
    // A skill folder (with its SKILL.md) in `skills_dir`; nested under `group` when given.
    std::filesystem::path make_skill(std::filesystem::path const& skills_dir, std::string const& name,
                                     std::string const& group = "") {
        auto folder = group.empty() ? skills_dir / name : skills_dir / group / name;
        write_text(folder / "SKILL.md", "# " + name + "\n");
        // canonical needs an existing path, so it comes after SKILL.md has been written.
        return std::filesystem::canonical(folder);
    }
    // The private home's folders, as the skills code works them out.
    std::filesystem::path user_skills() const { return home.home() / ".config" / "tavro" / "skills"; }
    std::filesystem::path claude_skills() const { return home.home() / ".claude" / "skills"; }
    std::filesystem::path authoring_skills() const { return home.home() / "Tavro" / "skills"; }

    // First of the members because the paths below are worked out from it; destruction runs the
    // other way, so the folder outlives its users.
    test::TempAppData home;
    ScopedVariable config_home{"TAVRO_VALIDATION_CONFIG_HOME", std::nullopt};
    ScopedVariable claude_home{"TAVRO_VALIDATION_CLAUDE_HOME", std::nullopt};
    ScopedVariable project_dir{"TAVRO_VALIDATION_PROJECT_DIR", std::nullopt};
    AppPaths paths = home.paths();
    StoreFiles stores{paths.data_dir()};
    test::RecordingEmitter events;
    test::StepBudget budget;
    std::shared_ptr<test::FakeKeyring> keyring = std::make_shared<test::FakeKeyring>(budget);
    bool system_keyring = false;
    std::string keyring_service = std::string(kAppIdentifier);
    std::shared_ptr<database::DbPool> pool;
    std::unique_ptr<Runtime> runtime = std::move(Runtime::start().value());
    StateRegistry states;
    std::shared_ptr<gate::ToolAuthorizationState> gate = gate::ToolAuthorizationState::for_data_dir(paths.data_dir());
    // Takes the addresses of members above it, which must stay declared earlier so that they are
    // built before it and destroyed after it. `states` is still empty here and is filled by SetUp.
    AppHandle app{AppHandle::Services{
        .paths = &paths, .stores = &stores, .states = &states, .events = &events, .runtime = runtime.get()}};
    CommandDispatcher dispatcher{command_table(), app};
    HeadlessCaller caller{dispatcher};
};

}  // namespace tavro::shell_exec_test
