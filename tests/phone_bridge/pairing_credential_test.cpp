// The pairing credential in the credential store (an in-memory keyring with faults, and the real
// keyring on the private bus) and the session-key files' reset states in a real bridge home.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/uuid.hpp"
#include "credentials/secret_service_backend.hpp"
#include "phone_bridge/bridge_settings.hpp"
#include "phone_bridge/pairing_credential.hpp"
#include "support/credential_store_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/must.hpp"

namespace tavro::phone_bridge {
namespace {

namespace fs = std::filesystem;
using tavro::test::CredentialApp;
using tavro::test::KeyringOp;
using tavro::test::must;

// gtest builds a new fixture object for each test, so the files, recorded calls and fault hook
// held through `env` start afresh.
class PairingCredential : public testing::Test {
protected:
    AppHandle& app() { return env.handle(); }
    // Creates the folder on the way, since `write` could not open a file in a missing one. Calling
    // it again is harmless: an existing folder is accepted.
    fs::path home() {
        auto const path = env.paths().data_dir() / "dadod-bridge";
        fs::create_directories(path);
        return path;
    }
    // The stream is a temporary, so the file is flushed and closed before the next statement looks
    // for it. The tests check only that it exists, not what is in it.
    void write(fs::path const& path) { std::ofstream(path) << "keys"; }
    void legacy() { std::ofstream(env.file_path(kLegacyCredentialFile)) << R"({"credential":"old"})"; }

    CredentialApp env;
};

TEST_F(PairingCredential, TheReconcileBringsEachStateBackToAWholeOne) {
    struct Case {
        bool credential;
        bool live;
        bool pending;
        bool live_after;
        bool pending_after;
    };
    // Columns are credential, live and pending before, then live and pending after. Row three has
    // a credential and only a staged copy, so the copy becomes the live file again; row four has
    // no credential, so the staged copy is dropped.
    std::vector<Case> const cases{
        {true, true, false, true, false},
        {false, false, false, false, false},
        {true, false, true, true, false},
        {false, false, true, false, false},
    };
    for (auto const& c : cases) {
        auto const h = home();
        // The cases share one folder, so leftovers of the previous row go first. Removing a file
        // that is not there is no error.
        fs::remove(h / kSessionKeys);
        fs::remove(h / kSessionKeysPending);
        if (c.live) write(h / kSessionKeys);
        if (c.pending) write(h / kSessionKeysPending);
        must(reconcile_session_key_store_reset(h, c.credential));
        EXPECT_EQ(fs::exists(h / kSessionKeys), c.live_after) << c.credential << c.live << c.pending;
        EXPECT_EQ(fs::exists(h / kSessionKeysPending), c.pending_after) << c.credential << c.live << c.pending;
    }
    // Both names present with the credential: the staged copy cannot come back.
    write(home() / kSessionKeys);
    write(home() / kSessionKeysPending);
    EXPECT_EQ(reconcile_session_key_store_reset(home(), true).error().message,
              "Dadod session-key store already exists while restoring reset");
    // Finishing with nothing staged succeeds even where the folder itself is missing, so it can be
    // repeated.
    EXPECT_TRUE(finish_session_key_store_reset(home() / "nothing-here"));
}

TEST_F(PairingCredential, LoadStoreAndDeleteKeepTheTextAndDropTheOlderFile) {
    legacy();
    // The older file's credential is not taken over: the load finds nothing in the store, and its
    // success removes the file.
    EXPECT_EQ(must(load_pairing_credential(app())), std::nullopt);
    EXPECT_FALSE(env.file_exists(kLegacyCredentialFile));

    auto const calls = env.keyring().calls().size();
    // U+3000 is the ideographic space, so the blank check must know Unicode spaces and not just
    // the ASCII ones.
    EXPECT_EQ(store_pairing_credential(app(), " \t\n\u3000").error().message, "pairing credential must not be empty");
    EXPECT_EQ(env.keyring().calls().size(), calls) << "a blank credential never reaches the store";
    must(store_pairing_credential(app(), "  padded  "));
    // Blanks matter only to the emptiness check; the stored text keeps its padding.
    EXPECT_EQ(must(load_pairing_credential(app())), std::optional<std::string>("  padded  "));

    legacy();
    // A returned text makes that keyring operation fail with it, and nullopt lets it through. Only
    // reads fail here.
    env.keyring().fault = [](KeyringOp op, std::string const&) -> std::optional<std::string> {
        if (op == KeyringOp::Get) return "locked";
        return std::nullopt;
    };
    auto failed = load_pairing_credential(app());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("failed to load pairing credential: ")) << failed.error().message;
    EXPECT_TRUE(env.file_exists(kLegacyCredentialFile)) << "a failing read leaves the older file";
    env.keyring().fault = nullptr;

    must(delete_pairing_credential(app()));
    EXPECT_FALSE(env.file_exists(kLegacyCredentialFile));
    // A second deletion with nothing stored still succeeds, so a caller may retry it.
    must(delete_pairing_credential(app()));
    EXPECT_EQ(must(load_pairing_credential(app())), std::nullopt);
}

TEST_F(PairingCredential, RemovingTheIdentityTakesKeysCredentialAndConsent) {
    must(store_pairing_credential(app(), "cred"));
    write(home() / kSessionKeys);
    auto settings = must(app().stores().open("settings.json"));
    settings->set("dadod_bridge_owner_profile_id", "owner");
    settings->set(roots_key("owner"), nlohmann::json::array({"/a"}));
    must(settings->save());
    must(delete_pairing_identity_transaction(app()));
    EXPECT_EQ(must(load_pairing_credential(app())), std::nullopt);
    EXPECT_FALSE(fs::exists(home() / kSessionKeys));
    EXPECT_FALSE(fs::exists(home() / kSessionKeysPending));
    // Read through the handle opened before the deletion, so the transaction's change has to show
    // in that store as well.
    EXPECT_FALSE(settings->contains("dadod_bridge_owner_profile_id"));
    EXPECT_FALSE(settings->contains(roots_key("owner")));
}

TEST_F(PairingCredential, AFailedCredentialDeletionPutsTheKeysBack) {
    must(store_pairing_credential(app(), "cred"));
    write(home() / kSessionKeys);
    // Only the removal fails. By then the keys have been staged under the pending name, and the
    // transaction has to move them back to the live one.
    env.keyring().fault = [](KeyringOp op, std::string const&) -> std::optional<std::string> {
        if (op == KeyringOp::Remove) return "refused";
        return std::nullopt;
    };
    auto failed = delete_pairing_identity_transaction(app());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("failed to delete pairing credential: ")) << failed.error().message;
    EXPECT_TRUE(fs::exists(home() / kSessionKeys));
    EXPECT_FALSE(fs::exists(home() / kSessionKeysPending));

    // The bridge wrote a new live file meanwhile: both texts, and the staged copy waits.
    auto const h = home();
    // The hook also plays the bridge: it writes a live file during the removal, after the old keys
    // were staged, so the restore finds its target name taken.
    env.keyring().fault = [this, h](KeyringOp op, std::string const&) -> std::optional<std::string> {
        if (op != KeyringOp::Remove) return std::nullopt;
        write(h / kSessionKeys);
        return "refused";
    };
    failed = delete_pairing_identity_transaction(app());
    ASSERT_FALSE(failed);
    // The deletion's own error stays in front and the restore's is appended after "; ", so neither
    // hides the other.
    EXPECT_NE(
        failed.error().message.find(
            "; failed to restore Dadod session keys: Dadod session-key store already exists while restoring reset"),
        std::string::npos)
        << failed.error().message;
    EXPECT_TRUE(fs::exists(h / kSessionKeysPending));
}

TEST_F(PairingCredential, WithoutTheStoreItFailsToOpen) {
    env.drop_state();
    EXPECT_TRUE(
        load_pairing_credential(app()).error().message.starts_with("failed to open pairing credential store: "));
}

TEST_F(PairingCredential, ARoundTripThroughTheSystemKeyring) {
    if (std::getenv("TAVRO_REQUIRE_SECRET_SERVICE") == nullptr)
        GTEST_SKIP() << "run under scripts/with-secret-service to use a throw-away keyring";
    // The fresh UUID in the service name keeps these entries apart from real ones and from another
    // run's.
    env.use_backend(std::make_shared<KeyringBackend>(), "ai.tavro.desktop.test-" + new_uuid_v4_string());
    must(store_pairing_credential(app(), R"({"machine":"m1"})"));
    EXPECT_EQ(must(load_pairing_credential(app())), std::optional<std::string>(R"({"machine":"m1"})"));
    must(delete_pairing_credential(app()));
    EXPECT_EQ(must(load_pairing_credential(app())), std::nullopt);
}

}  // namespace
}  // namespace tavro::phone_bridge
