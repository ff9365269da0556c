#pragma once
// Shared by the vault service tests: the vendor stand-in with its passwords model, an application
// with the vault session registered as start-up does, two signed-in profiles (A: "alice", B: "bob").
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "support/bounded_wait.hpp"
#include "support/must.hpp"
#include "support/vendor_stand_in.hpp"
#include "vault/crypto/kdf.hpp"
#include "vault/passwords_client.hpp"
#include "vault/passwords_session.hpp"
#include "vault/vault_commands.hpp"

namespace tavro::vault::testing_support {

using support::PasswordsStandIn;
using support::Reply;

inline constexpr char kProfileA[] = "3c9e1f2a-7b4d-4e6f-8a1b-2c3d4e5f6a7b";
inline constexpr char kProfileB[] = "8d2c4b6a-1e3f-4a5b-9c7d-0e1f2a3b4c5d";
inline constexpr char kTokenA[] = "passwords-token-a";
inline constexpr char kTokenB[] = "passwords-token-b";
// Strong enough for the setup rule; the scans look for it.
inline constexpr char kMasterPassword[] = "Orchid-Lantern-42-Quiver!";
inline constexpr char kVaultName[] = "Ledger of Quiet Harbours";

class PasswordsTest : public testing::Test {
protected:
    void SetUp() override {
        state = std::make_shared<PasswordsSessionState>(app.handle().events());
        test::must(app.credentials().states().put(state));
        test::must(app.credentials().states().put(std::static_pointer_cast<auth::VaultSessionClearing>(state)));
        passwords().add_account("alice", kTokenA);
        passwords().add_account("bob", kTokenB);
        app.sign_in(kProfileA, kTokenA, "refresh-a");
        app.sign_in(kProfileB, kTokenB, "refresh-b");
        activate(kProfileA);
    }

    PasswordsStandIn& passwords() { return vendor->passwords(); }

    void activate(std::string_view profile) {
        auto file = test::must(app.handle().stores().open("settings.json"));
        file->set("activeProfileId", std::string(profile));
        test::must(file->save());
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return app.run(std::move(task));
    }

    Result<nlohmann::ordered_json> setup(std::string password = kMasterPassword, std::string vault = kVaultName) {
        return run(setup_passwords_vault(app.handle(), SetupPasswordsVaultRequest{.master_password = Secret(password),
                                                                                  .display_name = "  Desk  ",
                                                                                  .vault_name = std::move(vault)}));
    }
    Result<nlohmann::ordered_json> unlock(std::string password = kMasterPassword) {
        return run(
            unlock_passwords_vault(app.handle(), UnlockPasswordsVaultRequest{.master_password = Secret(password)}));
    }
    Result<nlohmann::ordered_json> create(std::string name, std::optional<std::string> description = std::nullopt) {
        return run(create_passwords_vault(
            app.handle(), CreatePasswordsVaultRequest{.name = std::move(name), .description = description}));
    }
    void lock() { test::must(run(lock_passwords_vault(app.handle()))); }

    // Every place a secret could have reached: the bodies the passwords model took, `log_lines`,
    // the events sent and every file below the data folder.
    std::vector<std::string> places_a_secret_could_reach(std::vector<std::string> const& log_lines) {
        std::vector<std::string> places = passwords().bodies();
        places.insert(places.end(), log_lines.begin(), log_lines.end());
        for (auto const& event : app.events().events())
            places.push_back(event.payload);
        for (auto const& entry : std::filesystem::recursive_directory_iterator(app.credentials().paths().data_dir())) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            places.push_back(text.str());
        }
        return places;
    }

    bool unlocked() {
        std::lock_guard guard(state->PASSWORDS_SESSION.mutex);
        return state->PASSWORDS_SESSION.session.has_value();
    }
    std::uint64_t epoch() const { return state->PASSWORDS_SESSION_EPOCH.load(); }

    // Starts `task` on the run-time and returns its future, for a race whose other side the test plays.
    template <class T>
    std::future<T> start(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(app.runtime().executor(), std::move(task), boost::asio::use_future);
    }
    template <class T>
    static T finish(std::future<T>& future, std::source_location where = std::source_location::current()) {
        return ::tavro::test::wait_bounded(future, std::chrono::seconds(30), where);
    }

    // The cheapest accepted Argon2 profile for the accounts made here, for the test's whole life: at the
    // defaults' 64 MiB the derivations were most of these suites' time (the defaults are account_keys_test's).
    struct CheapestKdfProfile {
        CheapestKdfProfile() { use_cheapest_kdf_profile_for_testing(true); }
        ~CheapestKdfProfile() { use_cheapest_kdf_profile_for_testing(false); }
        CheapestKdfProfile(CheapestKdfProfile const&) = delete;
        CheapestKdfProfile& operator=(CheapestKdfProfile const&) = delete;
    } cheapest_kdf_profile;
    std::unique_ptr<support::VendorStandIn> vendor = support::VendorStandIn::start();
    support::VendorApp app;
    std::shared_ptr<PasswordsSessionState> state;
};

// A command's answer as plain JSON; a failed one throws with its message.
inline nlohmann::json as_json(Result<nlohmann::ordered_json> const& reply) {
    if (!reply) throw std::runtime_error("unexpected error: " + reply.error().message);
    return nlohmann::json::parse(reply->dump());
}

}  // namespace tavro::vault::testing_support
