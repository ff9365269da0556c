/*
 * Builds a complete AppHandle out of members of the fixture, so a derived test can call the memory
 * code as the application would. The handle takes plain pointers to those members, which therefore
 * have to outlive it. SetUp runs in a fixed order: the credential state enters the registry, the
 * interceptor is registered, and then the key is stored through the finished app. The query route
 * is given the same key that is stored for the profile, so both ends of a request agree.
 */
#pragma once
// An application over a private home for the memory tests: the note interceptor registered as
// start-up does, the profile's memory key in a fake keyring, and the vendor stand-in with its
// hosted-database query route (no database behind it until a test adds one).
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/runtime.hpp"
#include "core/secret.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "credentials/credential_descriptors.hpp"
#include "credentials/credential_store.hpp"
#include "memory/note_interceptor.hpp"
#include "support/credential_store_fixture.hpp"
#include "support/must.hpp"
#include "support/recording_emitter.hpp"
#include "support/tavro_db_query_route.hpp"
#include "support/temp_app_data.hpp"
#include "support/vendor_stand_in.hpp"

namespace tavro::memory::testing_support {

// Written in UUID form because building a client with any other form fails with "profile id must
// be a UUID".
inline constexpr char const* kProfile = "5d0c7a52-8f3e-4b1a-9c6d-2e4f6a8b0c1d";
inline constexpr char const* kKey = "tavro_skill_memory_key";

class MemoryAppTest : public testing::Test {
protected:
    void SetUp() override {
        test::must(states.put(std::make_shared<CredentialStoreState>(keyring)));
        test::must(register_memory_interceptor(states));
        test::must(credential_store::store_profile_credential(app, kProfile, ProfileCredentialKind::SkillApiKey,
                                                              Secret(kKey)));
    }
    // Runs while the members still exist, so the watcher is stopped before anything it was started
    // with is destroyed. gtest calls TearDown even when SetUp ended early, hence the check for an
    // interceptor that was not registered.
    void TearDown() override {
        if (auto slot = states.get<MemoryInterceptor>()) (void)(*slot)->stop_watcher();
    }
    MemoryInterceptor& interceptor() { return *test::must(states.get<MemoryInterceptor>()); }
    std::filesystem::path projects() const { return home.home() / ".claude" / "projects"; }

    // The order of these members is their order of construction, and the reverse is their
    // destruction: the route needs the vendor, the keyring needs the budget, and app needs nearly
    // all of them, so it comes last and goes first.
    test::TempAppData home;
    AppPaths paths = home.paths();
    StoreFiles stores{paths.data_dir()};
    test::RecordingEmitter events;
    std::unique_ptr<support::VendorStandIn> vendor = support::VendorStandIn::start();
    std::shared_ptr<support::TavroDbQueryRoute> route = support::TavroDbQueryRoute::install(*vendor, kKey);
    std::unique_ptr<Runtime> runtime = test::must(Runtime::start({.worker_threads = 2, .blocking_threads = 2}));
    test::StepBudget budget;
    std::shared_ptr<test::FakeKeyring> keyring = std::make_shared<test::FakeKeyring>(budget);
    StateRegistry states;
    AppHandle app{AppHandle::Services{
        .paths = &paths, .stores = &stores, .states = &states, .events = &events, .runtime = runtime.get()}};
};

}  // namespace tavro::memory::testing_support
