#pragma once
// Where the passwords benches start: a profile signed in on the loopback passwords stand-in, made
// the active one, with its vault set up under `password`. Test builds only (the stand-in).
#ifdef TAVRO_TEST_BUILD
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "support/vendor_stand_in.hpp"
#include "vault/passwords_session.hpp"
#include "vault/vault_commands.hpp"

namespace tavro::bench {

struct PasswordsBenchAccount {
    std::unique_ptr<support::VendorStandIn> vendor = support::VendorStandIn::start();
    support::VendorApp app;
    std::shared_ptr<vault::PasswordsSessionState> state;
    nlohmann::ordered_json setup;  // setup_passwords_vault's reply

    PasswordsBenchAccount(char const* profile, char const* password) {
        state = std::make_shared<vault::PasswordsSessionState>(app.handle().events());
        if (!app.credentials().states().put(state)) throw std::runtime_error("state");
        vendor->passwords().add_account("bench", "bench-token");
        app.sign_in(profile, "bench-token", "bench-refresh");
        auto settings = app.handle().stores().open("settings.json");
        if (!settings) throw std::runtime_error(settings.error().message);
        (*settings)->set("activeProfileId", std::string(profile));
        if (!(*settings)->save()) throw std::runtime_error("settings");
        auto made = app.run(vault::setup_passwords_vault(
            app.handle(), {.master_password = Secret(password), .display_name = "", .vault_name = ""}));
        if (!made) throw std::runtime_error(made.error().message);
        setup = std::move(*made);
    }
};

}  // namespace tavro::bench
#endif
