// The credential store over the real system keyring: gnome-keyring in a private D-Bus session,
// as scripts/with-secret-service starts it. Without a reachable Secret Service these tests skip
// (or fail, when the wrapper asked for one), except the one that checks what the commands say
// when there is none, which runs in a child process pointed at a bus that does not exist.
#include "credentials/secret_service_backend.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/process.hpp"
#include "core/uuid.hpp"
#include "credentials/credential_descriptors.hpp"
#include "credentials/credential_store.hpp"
#include "support/credential_store_fixture.hpp"

namespace {

using namespace tavro;
using test::CredentialApp;
using test::exposed;

constexpr std::string_view kP = "0b6f2b8e-2f43-4c1e-9d0a-6f1c7e1a2b3c";

// A variable that is set but empty counts as unset.
bool env_set(char const* name) {
    char const* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// `secret-tool lookup` of an entry: an outside look at what the keyring holds.
std::optional<std::string> secret_tool_lookup(std::string const& service, std::string const& account) {
    // Gives nothing when the tool cannot be started, its output cannot be read or it exits with a
    // failure, so a caller cannot tell a missing entry from a tool that did not work.
    SpawnOptions options;
    options.program = "secret-tool";
    options.args = {"lookup", "service", service, "account", account};
    options.environment = Environment::current();
    options.standard_output = Stdio::pipe();
    auto child = Process::spawn(std::move(options));
    if (!child) return std::nullopt;
    // Read to the end before waiting: a child that fills the pipe blocks until someone reads, and
    // would then never exit.
    auto output = (*child)->read_all_stdout();
    auto status = (*child)->wait();
    if (!output || !status || !status->success()) return std::nullopt;
    return *output;
}

// Looks for the name in each PATH folder without running it. With "/usr/bin:/bin" the first colon
// is at 8, so folder is "/usr/bin" and removing 9 characters leaves "/bin"; no colon follows, so
// that is the last folder.
bool have_secret_tool() {
    auto const path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string_view rest(path);
    while (!rest.empty()) {
        auto const end = rest.find(':');
        auto const folder = rest.substr(0, end);
        if (std::filesystem::exists(std::filesystem::path(folder) / "secret-tool")) return true;
        // Needed before the next line: npos + 1 wraps to 0, which would remove nothing and repeat
        // the last folder for ever.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

class KeyringTest : public testing::Test {
protected:
    // FAIL and GTEST_SKIP both return from SetUp, and the test body then does not run. The keyring
    // backend is therefore installed only when the variable marks the keyring as throw-away, a bus
    // address is set and the service answers.
    void SetUp() override {
        // Set by scripts/with-secret-service: the session's keyring is a throw-away one and must
        // work. Without it these tests never touch a keyring, so a developer's own stays clean.
        bool const throw_away_keyring = env_set("TAVRO_REQUIRE_SECRET_SERVICE");
        if (!env_set("DBUS_SESSION_BUS_ADDRESS")) {
            if (throw_away_keyring) FAIL() << "TAVRO_REQUIRE_SECRET_SERVICE is set but there is no D-Bus session bus";
            GTEST_SKIP() << "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is unset); run the tests under "
                            "scripts/with-secret-service to exercise the system keyring";
        }
        if (!throw_away_keyring) {
            GTEST_SKIP() << "this session's keyring may be the user's own; run the tests under "
                            "scripts/with-secret-service to exercise a throw-away one";
        }
        if (!secret_service_reachable()) FAIL() << "the Secret Service does not answer on the session bus";
        env.use_backend(std::make_shared<KeyringBackend>(), service);
    }

    AppHandle& app() { return env.handle(); }

    // Each test its own service name, so parallel tests never see each other's entries.
    std::string const service = "ai.tavro.desktop.test-" + new_uuid_v4_string();
    CredentialApp env;
};

TEST_F(KeyringTest, StoresReadsAndDeletesAnEntryInTheSystemKeyring) {
    // Built here for its account name, under which the entry can be looked up from outside the
    // store.
    auto const slot = CredentialDescriptor::profile_provider(kP, "openai", ProviderSecret::ApiKey).value();
    // The blanks around the key are part of the value; the checks below would show any trimming on
    // the way in or out.
    ASSERT_TRUE(credential_store::store_profile_provider_api_key(app(), kP, "openai", Secret(" sk-live ")));
    if (have_secret_tool()) {
        EXPECT_EQ(secret_tool_lookup(service, slot.account), " sk-live ");
    }

    env.restart();
    // A new backend object under the same service name, so the value read next has to come from
    // the keyring itself.
    env.use_backend(std::make_shared<KeyringBackend>(), service);
    EXPECT_EQ(exposed(credential_store::get_profile_provider_api_key(app(), kP, "openai")), " sk-live ");

    ASSERT_TRUE(credential_store::clear_profile_provider_api_key(app(), kP, "openai"));
    // Asks the backend directly, past the store. A successful result holding no value means the
    // entry is absent, while an error would mean that the lookup failed.
    KeyringBackend keyring;
    auto gone = keyring.get(service, slot.account);
    ASSERT_TRUE(gone) << gone.error().message;
    EXPECT_FALSE(gone->has_value());
}

TEST_F(KeyringTest, KeepsEveryByteOfAValue) {
    // The explicit length carries the string past the embedded NUL; built from the pointer alone
    // it would end after "line two", at 17 characters.
    std::string const value("line one\nline two\0after a NUL \xC3\xA9", 31);
    KeyringBackend keyring;
    ASSERT_TRUE(keyring.set(service, "bytes", Secret(value)));
    auto read = keyring.get(service, "bytes");
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->expose(), value);
    ASSERT_TRUE(keyring.remove(service, "bytes"));
}

TEST_F(KeyringTest, TreatsAMissingEntryAsNothingAndItsRemovalAsDone) {
    KeyringBackend keyring;
    auto read = keyring.get(service, "never-stored");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_FALSE(read->has_value());
    EXPECT_TRUE(keyring.remove(service, "never-stored"));
}

TEST_F(KeyringTest, MovesAPlaintextTokenIntoTheKeyring) {
    env.seed_file("auth.json", {{"token", "plain-access"}, {"theme", "dark"}});
    env.use_backend(std::make_shared<KeyringBackend>(), service);
    // No migration is called here: the read itself moves the plaintext token into the keyring,
    // then answers it. The file keeps its other setting.
    EXPECT_EQ(exposed(credential_store::read(app(), legacy_descriptor(ProfileCredentialKind::AccessToken))),
              "plain-access");
    if (have_secret_tool()) {
        EXPECT_EQ(secret_tool_lookup(service, "tavro.auth.access-token.v1"), "plain-access");
    }
    EXPECT_EQ(env.file("auth.json"), (nlohmann::json{{"theme", "dark"}}));
}

// Runs in a child process whose bus address leads nowhere, so that it does not depend on
// whether this process has already connected to a bus.
TEST(KeyringUnavailable, CommandsSayTheSystemKeyringIsNotAvailableAndWriteNothingInClear) {
    // The parent has no such variable, so it takes this branch, runs the same test again in a
    // child and returns. The child finds the variable set and goes on to the real checks below.
    if (!env_set("TAVRO_KEYRING_CHILD")) {
        test::TempAppData scratch;
        SpawnOptions options;
        // On Linux this link names the running test binary, wherever it was built or started from.
        options.program = std::filesystem::read_symlink("/proc/self/exe").string();
        options.args = {"--gtest_filter=KeyringUnavailable.*"};
        options.environment = Environment::current();
        options.environment.set("TAVRO_KEYRING_CHILD", "1");
        options.environment.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (scratch.root() / "no-bus").string());
        options.environment.unset("DISPLAY");
        options.standard_output = Stdio::write_file(scratch.root() / "child.log");
        auto child = Process::spawn(std::move(options));
        ASSERT_TRUE(child) << child.error().message;
        auto status = (*child)->wait();
        ASSERT_TRUE(status);
        std::ifstream log(scratch.root() / "child.log");
        std::stringstream text;
        text << log.rdbuf();
        EXPECT_TRUE(status->success()) << text.str();
        // The exit status alone is not enough, since a run whose test was skipped also succeeds;
        // the count shows that the child's test ran and passed.
        EXPECT_THAT(text.str(), testing::HasSubstr("[  PASSED  ] 1 test"));
        return;
    }

    test::CommandHarness harness;
    harness.env.use_backend(std::make_shared<KeyringBackend>(), std::string(kAppIdentifier));
    // Compares the start and the end of the message and leaves the reason between them open. For
    // "delete" and "Tavro access token" the answer must start with "error: OS credential store
    // could not delete Tavro access token: ". A failed ASSERT leaves just this lambda, so the
    // later commands are still checked.
    auto const expect_unavailable = [](nlohmann::json const& answer, std::string_view verb, std::string_view label) {
        ASSERT_TRUE(answer.is_string()) << answer.dump();
        auto const text = answer.get<std::string>();
        EXPECT_THAT(
            text, testing::StartsWith("error: OS credential store could not " + std::string(verb) + " " +
                                      std::string(label) + ": the system keyring (Secret Service) is not available: "));
        EXPECT_THAT(text, testing::EndsWith("; Tavro will not fall back to plaintext storage"));
    };
    expect_unavailable(
        harness.answer("store_provider_key", {{"profileId", kP}, {"provider", "openai"}, {"apiKey", "sk-offline"}}),
        "store", "provider API key");
    expect_unavailable(
        harness.answer(
            "set_setting",
            {{"store", "auth.json"}, {"key", "tavro_api_key"}, {"value", "sk-offline"}, {"profileId", nullptr}}),
        "store", "Tavro API key");
    expect_unavailable(harness.answer("clear_token"), "delete", "Tavro access token");
    auto const& folder = harness.env.paths().data_dir();
    // The folder may not exist at all, which also means that nothing was written. Otherwise each
    // entry directly in it is searched for the value both store commands were given.
    if (std::filesystem::exists(folder)) {
        for (auto const& entry : std::filesystem::directory_iterator(folder)) {
            EXPECT_EQ(harness.env.file_text(entry.path().filename().string()).find("sk-offline"), std::string::npos)
                << entry.path();
        }
    }
}

}  // namespace
