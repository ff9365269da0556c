// unlock_passwords_vault on the loopback passwords stand-in with five vaults (the derivation, the
// secrets, identity, sync, agent and item-count requests, five vault keys opened) against one bare
// crypto_pwhash with the account's parameters (BM_BarePwhashDefaultProfile, vault_crypto_bench.cpp).
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#ifdef TAVRO_TEST_BUILD
#include <nlohmann/json.hpp>

#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "support/vendor_stand_in.hpp"
#include "vault/passwords_session.hpp"
#include "vault/vault_commands.hpp"
#endif

namespace {

#ifdef TAVRO_TEST_BUILD
constexpr char kProfile[] = "5b1e7c2d-3a4f-4b6c-8d9e-0f1a2b3c4d5e";
constexpr char kPassword[] = "Bench-Orchard-58-Meadow!";

struct FiveVaults {
    std::unique_ptr<tavro::support::VendorStandIn> vendor = tavro::support::VendorStandIn::start();
    tavro::support::VendorApp app;
    std::shared_ptr<tavro::vault::PasswordsSessionState> state;

    FiveVaults() {
        state = std::make_shared<tavro::vault::PasswordsSessionState>(app.handle().events());
        if (!app.credentials().states().put(state)) throw std::runtime_error("state");
        vendor->passwords().add_account("bench", "bench-token");
        app.sign_in(kProfile, "bench-token", "bench-refresh");
        auto settings = app.handle().stores().open("settings.json");
        if (!settings) throw std::runtime_error(settings.error().message);
        (*settings)->set("activeProfileId", std::string(kProfile));
        if (!(*settings)->save()) throw std::runtime_error("settings");
        auto made = app.run(tavro::vault::setup_passwords_vault(
            app.handle(), {.master_password = tavro::Secret(kPassword), .display_name = "", .vault_name = ""}));
        if (!made) throw std::runtime_error(made.error().message);
        for (int i = 0; i < 4; ++i) {
            auto created = app.run(tavro::vault::create_passwords_vault(
                app.handle(), {.name = "Vault " + std::to_string(i), .description = std::nullopt}));
            if (!created) throw std::runtime_error(created.error().message);
        }
    }
};
#endif

void BM_UnlockPasswordsVaultFiveVaults(benchmark::State& state) {
#ifdef TAVRO_TEST_BUILD
    FiveVaults bench;
    for (auto _ : state) {
        auto unlocked = bench.app.run(
            tavro::vault::unlock_passwords_vault(bench.app.handle(), {.master_password = tavro::Secret(kPassword)}));
        if (!unlocked) state.SkipWithError(unlocked.error().message.c_str());
        if (unlocked && (*unlocked)["vaults"].size() != 5) state.SkipWithError("not five vaults");
        benchmark::DoNotOptimize(unlocked);
    }
#else
    state.SkipWithError("needs a test build (TAVRO_TEST_BUILD) for the loopback stand-in");
#endif
}
BENCHMARK(BM_UnlockPasswordsVaultFiveVaults)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
