// unlock_passwords_vault on the loopback passwords stand-in with five vaults (the derivation, the
// secrets, identity, sync, agent and item-count requests, five vault keys opened) against one bare
// crypto_pwhash with the account's parameters (BM_BarePwhashDefaultProfile, vault_crypto_bench.cpp).
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#ifdef TAVRO_TEST_BUILD
#include "passwords_bench_account.hpp"
#include "vault/vault_commands.hpp"
#endif

namespace {

#ifdef TAVRO_TEST_BUILD
constexpr char kUnlockProfile[] = "5b1e7c2d-3a4f-4b6c-8d9e-0f1a2b3c4d5e";
constexpr char kUnlockPassword[] = "Bench-Orchard-58-Meadow!";

struct FiveVaults : tavro::bench::PasswordsBenchAccount {
    FiveVaults() : PasswordsBenchAccount(kUnlockProfile, kUnlockPassword) {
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
        auto unlocked = bench.app.run(tavro::vault::unlock_passwords_vault(
            bench.app.handle(), {.master_password = tavro::Secret(kUnlockPassword)}));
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
