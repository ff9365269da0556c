// list_passwords_items on the loopback passwords stand-in at 1,000 and 10,000 entries (the guard's
// identity read, one list request, tags, title and metadata of every entry opened and the metadata
// read, the binding check, the reply written) against bare crypto_aead_xchacha20poly1305_ietf_decrypt
// of the same three blobs per entry.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef TAVRO_TEST_BUILD
#include <sodium.h>

#include <nlohmann/json.hpp>

#include "bench_smoke.hpp"
#include "core/encoding.hpp"
#include "passwords_bench_account.hpp"
#include "vault/crypto/labels.hpp"
#include "vault/crypto/vault_encryption.hpp"
#include "vault/item_commands.hpp"
#include "vault/passwords_session.hpp"
#include "vault/vault_commands.hpp"
#endif

namespace {

#ifdef TAVRO_TEST_BUILD
constexpr char kItemsProfile[] = "6c2f8d3e-4b5a-4c7d-9e0f-1a2b3c4d5e6f";
constexpr char kItemsPassword[] = "Bench-Orchard-58-Meadow!";

struct Blobs {
    tavro::Uuid id;
    tavro::vault::Bytes tags, title, metadata;
};

struct ItemVault : tavro::bench::PasswordsBenchAccount {
    std::string vault_id;
    std::array<std::uint8_t, 32> key{};
    std::vector<Blobs> blobs;

    explicit ItemVault(std::size_t entries) : PasswordsBenchAccount(kItemsProfile, kItemsPassword) {
        vault_id = setup["personalVaultId"].get<std::string>();
        auto vault = tavro::vault::unlocked_vault(app.handle(), *tavro::parse_uuid(vault_id));
        if (!vault) throw std::runtime_error(vault.error().message);
        std::copy(vault->vault_key.bytes().begin(), vault->vault_key.bytes().end(), key.begin());
        for (std::size_t i = 0; i < entries; ++i) {
            Blobs entry{.id = tavro::uuid_v4(), .tags = {}, .title = {}, .metadata = {}};
            entry.tags = *tavro::vault::encrypt_tags(vault->vault_key, entry.id, {"work", "api"});
            entry.title = tavro::vault::encrypt_title(vault->vault_key, entry.id, "Entry " + std::to_string(i)).value();
            entry.metadata =
                tavro::vault::encrypt_metadata_json(
                    vault->vault_key, entry.id,
                    R"({"item_kind":"api_credential","favorite":false,"sensitive":false,"reprompt":false})")
                    .value();
            vendor->passwords().put_item(vault_id, {{"item_id", entry.id.to_string()},
                                                    {"title_ciphertext", tavro::base64_encode(entry.title)},
                                                    {"tags_ciphertext", tavro::base64_encode(entry.tags)},
                                                    {"metadata_ciphertext", tavro::base64_encode(entry.metadata)},
                                                    {"content_ciphertext", "AQE="},
                                                    {"content_key_wrap", "AQE="}});
            blobs.push_back(std::move(entry));
        }
    }
};

// The entries named by the bench's argument; the smoke run lists a hundredth of them.
std::size_t entries_of(benchmark::State const& state) {
    auto const named = static_cast<std::size_t>(state.range(0));
    return tavro::bench::size(named, named / 100);
}

// Opens one tag-1 blob (version, tag, nonce, ciphertext and MAC) with the label and id as associated data.
bool bare_open(std::array<std::uint8_t, 32> const& key, std::string_view label, tavro::Uuid const& id,
               tavro::vault::Bytes const& blob, std::vector<std::uint8_t>& out) {
    auto const aad = tavro::vault::associated_data(label, id);
    std::size_t const body = blob.size() - 2 - crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
    out.resize(body);
    unsigned long long written = 0;
    return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr,
                                                      blob.data() + 2 + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
                                                      body, aad.data(), aad.size(), blob.data() + 2, key.data()) == 0;
}
#endif

void BM_ListPasswordsItems(benchmark::State& state) {
#ifdef TAVRO_TEST_BUILD
    ItemVault bench(entries_of(state));
    for (auto _ : state) {
        auto listed = bench.app.run(tavro::vault::list_passwords_items(bench.app.handle(), bench.vault_id));
        if (!listed) state.SkipWithError(listed.error().message.c_str());
        if (listed && listed->size() != bench.blobs.size()) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(listed);
    }
#else
    state.SkipWithError("needs a test build (TAVRO_TEST_BUILD) for the loopback stand-in");
#endif
}
BENCHMARK(BM_ListPasswordsItems)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareDecryptOfTheSameBlobs(benchmark::State& state) {
#ifdef TAVRO_TEST_BUILD
    ItemVault bench(entries_of(state));
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        std::size_t opened = 0;
        for (auto const& entry : bench.blobs) {
            opened += bare_open(bench.key, tavro::vault::LABEL_ITEM_TAGS, entry.id, entry.tags, out) ? 1 : 0;
            opened += bare_open(bench.key, tavro::vault::LABEL_ITEM_TITLE, entry.id, entry.title, out) ? 1 : 0;
            opened += bare_open(bench.key, tavro::vault::LABEL_ITEM_METADATA, entry.id, entry.metadata, out) ? 1 : 0;
        }
        if (opened != 3 * bench.blobs.size()) state.SkipWithError("a blob did not open");
        benchmark::DoNotOptimize(out);
    }
#else
    state.SkipWithError("needs a test build (TAVRO_TEST_BUILD) for the loopback stand-in");
#endif
}
BENCHMARK(BM_BareDecryptOfTheSameBlobs)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
