// The start-up steps on files that a crash left between the two halves of a profile switch: the
// settings already name the new profile, the registry still shows the old one as the most recent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/startup.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/event_emitter.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "database/connection.hpp"
#include "profiles/profiles.hpp"
#include "support/app_services.hpp"
#include "support/log_capture.hpp"
#include "support/must.hpp"
#include "support/profiles_test_support.hpp"
#include "support/temp_app_data.hpp"

namespace tavro {
namespace {

using test::must;

struct LeftBehind {
    std::string label;
    std::string settings;  // the text of "settings.json"; {} stands for the two profile ids
    bool repaired;
    std::string logged;  // a line the start-up writes about it, or empty
    friend void PrintTo(LeftBehind const& c, std::ostream* out) { *out << c.label; }
};

class StartUpAfterACrash : public testing::TestWithParam<LeftBehind>, protected test::AppServices {
protected:
    StartUpAfterACrash() : AppServices(test::kSmallRuntime) {}
    // What the process left on disk: two ready profiles, the earlier one active most recently.
    void leave_files_behind(std::string const& settings) {
        database::DbOpenOptions options;
        options.path = must(database::get_db_path(paths.data_dir()));
        auto pool = must(database::DbPool::open(options));
        must(pool->with_connection([&](database::Db& db) -> Result<void> {
            previous = TRY(profiles::create_profile(db, profiles::test::account("user-1", "org-1"), 1'000)).id;
            switched_to = TRY(profiles::create_profile(db, profiles::test::account("user-2", "org-1"), 1'000)).id;
            TRY(db.execute("UPDATE profiles SET last_active_at = 5000 WHERE id = ?1", previous));
            return {};
        }));
        std::string text = settings;
        for (auto const& [marker, id] :
             {std::pair{std::string("{previous}"), previous}, std::pair{std::string("{switched_to}"), switched_to}}) {
            if (auto at = text.find(marker); at != std::string::npos) text.replace(at, marker.size(), id);
        }
        std::ofstream(paths.data_dir() / "settings.json") << text;
    }
    std::int64_t last_active_at(std::string const& id) {
        auto pool = must(app.states().get<database::DbPool>());
        auto profile = must(pool->with_connection([&](database::Db& db) { return profiles::get_profile(db, id); }));
        return profile.value().last_active_at;
    }
    // As at exit: the run-time's threads are joined before the pool they use goes with the states.
    void TearDown() override {
        shut_down_database(app);
        runtime->stop();
    }

    std::string previous;
    std::string switched_to;
};

TEST_P(StartUpAfterACrash, FinishesAnInterruptedSwitchOnlyAndStartsEitherWay) {
    auto const& c = GetParam();
    std::filesystem::create_directories(paths.data_dir());
    leave_files_behind(c.settings);
    test::LogCapture log;

    must(register_startup_state(app));
    auto opened = open_database(app);

    ASSERT_TRUE(opened) << opened.error().message;
    if (c.repaired) {
        EXPECT_GT(last_active_at(switched_to), 5'000) << "the switched-to profile is the most recent again";
    } else {
        EXPECT_EQ(last_active_at(switched_to), 1'000);
    }
    EXPECT_EQ(last_active_at(previous), 5'000);
    log::flush();
    if (!c.logged.empty()) {
        EXPECT_TRUE(log.wait_for(c.logged)) << c.logged;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, StartUpAfterACrash,
    testing::Values(
        LeftBehind{"switch_cut_off_after_the_settings_save", R"({"activeProfileId":"{switched_to}"})", true,
                   "[Profiles] Finished a profile switch interrupted at the last run"},
        LeftBehind{"switch_completed", R"({"activeProfileId":"{previous}"})", false, ""},
        LeftBehind{"no_active_profile", R"({})", false, ""},
        // The repair cannot read the settings; the window must still open.
        LeftBehind{"settings_unreadable", R"({"activeProfileId":)", false,
                   "[Profiles] Could not finish an interrupted profile switch: Store file settings.json is corrupt"}),
    [](auto const& info) { return info.param.label; });

}  // namespace
}  // namespace tavro
