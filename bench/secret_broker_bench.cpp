// One change of the skill secret broker (read the profile's state, release under the policy,
// write it back) with 10,000 audit events already logged, against the same change with none. The
// audit is never trimmed, so this is how the cost of every later change grows. The keyring is an
// in-memory stand-in: what is measured is the store file's and the audit log's share.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "bench_database.hpp"
#include "bench_smoke.hpp"
#include "core/app_handle.hpp"
#include "core/process.hpp"
#include "core/secret.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "credentials/credential_store.hpp"
#include "skills/secret_audit_log.hpp"
#include "skills/secret_broker.hpp"
#include "skills/skill_secrets.hpp"

namespace {

using namespace tavro;
using namespace tavro::secret_broker;

constexpr std::string_view kBrokerProfile = "0b6f2b8e-2f43-4c1e-9d0a-6f1c7e1a2b3c";

class MemoryKeyring final : public SecureBackend {
public:
    Result<std::optional<Secret>> get(std::string_view, std::string_view account) override {
        auto found = m_entries.find(std::string(account));
        if (found == m_entries.end()) return std::optional<Secret>();
        return std::optional<Secret>(Secret(found->second));
    }
    Result<void> set(std::string_view, std::string_view account, Secret const& value) override {
        m_entries[std::string(account)] = std::string(value.expose());
        return {};
    }
    Result<void> remove(std::string_view, std::string_view account) override {
        m_entries.erase(std::string(account));
        return {};
    }

private:
    std::map<std::string, std::string> m_entries;
};

// The audit events a case seeds: its own count, at most 100 in the smoke run.
std::size_t audit_events_of(benchmark::State const& bench) {
    return tavro::bench::at_most_in_smoke(static_cast<std::size_t>(bench.range(0)), 100);
}

struct BrokerFixture {
    explicit BrokerFixture(std::size_t audit_events) {
        stores = std::make_unique<StoreFiles>(folder);
        (void)states.put(std::make_shared<CredentialStoreState>(std::make_shared<MemoryKeyring>()));
        app = std::make_unique<AppHandle>(AppHandle::Services{.stores = stores.get(), .states = &states});

        SecretBrokerState state;
        UpsertSkillSecretBindingRequest request;
        request.service_id = "kraken";
        request.service_name = "Kraken";
        request.skill_id = "bot";
        request.skill_name = "Bot";
        request.secret_values = {{"KRAKEN_API_KEY", "k"}, {"KRAKEN_API_SECRET", "s"}};
        request.approval_policy.mode = "auto_approve_cap";
        request.approval_policy.per_transaction_cap_usd = 100;
        (void)upsert_binding(state, request, std::string(kLocalStore), current_time());
        for (std::size_t i = 0; i < audit_events; ++i)
            push_audit(state, state.bindings[0], "Place order", "auto_approved", "Secret released by host broker", 1.0);
        if (!write_state(*app, kBrokerProfile, state)) throw std::runtime_error("seeding the state failed");
    }
    void one_change() const {
        auto state = read_state(*app, kBrokerProfile);
        if (!state) throw std::runtime_error(state.error().message);
        SecretBrokerState const before{.bindings = state->bindings, .sessions = {}, .audit = {}};
        auto outcome = release(*state, {.binding_id = "kraken::bot", .operation = "Place order", .amount_usd = 1.0},
                               current_time());
        if (!outcome.response) throw std::runtime_error("the release was refused");
        if (!write_state(*app, kBrokerProfile, *state, &before)) throw std::runtime_error("the write failed");
    }

    tavro::bench::BenchFolder scratch{"tavro-broker-bench"};
    std::filesystem::path const& folder = scratch.path();
    std::unique_ptr<StoreFiles> stores;
    StateRegistry states;
    std::unique_ptr<AppHandle> app;
};

void BM_SecretBrokerChange(benchmark::State& bench) {
    BrokerFixture fixture(audit_events_of(bench));
    for (auto _ : bench)
        fixture.one_change();
    bench.counters["audit_events"] = static_cast<double>(audit_events_of(bench));
}
// 0 is the baseline the 10,000 case is read against.
BENCHMARK(BM_SecretBrokerChange)->Arg(0)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The floor under a change: the same file bytes put in place the same crash-safe way (temporary
// file, fsync, rename, folder fsync) and one audit line appended to a log and synced, with no state
// read, changed or serialised. The audit lives in its own log, so the file stays small.
void BM_SecretBrokerFileReplace(benchmark::State& bench) {
    BrokerFixture fixture(audit_events_of(bench));
    fixture.one_change();
    auto const path = fixture.folder / std::string(kStoreName);
    std::ifstream in(path, std::ios::binary);
    std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto const log = fixture.folder / "floor.jsonl";
    auto const line = audit_line(SecretAccessAuditEvent{.id = "e",
                                                        .binding_id = "kraken::bot",
                                                        .service_id = "kraken",
                                                        .service_name = "Kraken",
                                                        .skill_id = "bot",
                                                        .skill_name = "Bot",
                                                        .operation = "Place order",
                                                        .amount_usd = 1.0,
                                                        .decision = "auto_approved",
                                                        .created_at = now_iso(),
                                                        .detail = "Secret released by host broker"});
    UniqueFd fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd) throw std::runtime_error("the log did not open");
    for (auto _ : bench) {
        if (!replace_file(path, text, FileMode::OwnerOnly)) throw std::runtime_error("the write failed");
        if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
            ::fdatasync(fd.get()) != 0)
            throw std::runtime_error("the append failed");
    }
    bench.counters["file_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_SecretBrokerFileReplace)->Arg(0)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
