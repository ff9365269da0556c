// The hosted agent's key as the service names it, through setup, unlock and vault creation on the
// passwords stand-in, with the pin in the real system keyring (gnome-keyring in the private D-Bus
// session of scripts/with-secret-service): a key nothing may be sealed to is refused before it is
// pinned, and the app lives; a valid key is pinned, survives a restart, and a changed one is
// refused. Then what a failing random source or signature does to the commands, and the pin check
// as one step when many first contacts meet.
#include <sys/prctl.h>

#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "credentials/secret_service_backend.hpp"
#include "passwords_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_variable.hpp"
#include "vault/desktop_agent.hpp"

namespace tavro::vault {
namespace {

using json = nlohmann::json;
using testing_support::as_json;
using testing_support::kProfileA;
using testing_support::PasswordsStandIn;
using testing_support::PasswordsTest;

// A variable that is set but empty counts as not set.
bool env_set(char const* name) {
    char const* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// The keyring account under which a profile's pin is stored. The tests use it to read the pin
// behind the application's back, so it must stay the same string the application builds, or they
// would look at an entry that nobody writes.
std::string pin_account(std::string_view profile) { return "tavro.passwords.desktop-agent." + std::string(profile); }

// The fixture's application over the real keyring, under a service name of this test's own.
class AgentKeyringTest : public PasswordsTest {
protected:
    void SetUp() override {
        // Set by scripts/with-secret-service: a throw-away keyring that must work. Without it these
        // tests never touch a keyring, so a developer's own stays clean.
        if (!env_set("TAVRO_REQUIRE_SECRET_SERVICE"))
            GTEST_SKIP() << "run the tests under scripts/with-secret-service to exercise the system keyring";
        ASSERT_TRUE(secret_service_reachable()) << "the Secret Service does not answer on the session bus";
        // The backend goes in before the fixture's own SetUp, so that whatever the fixture starts
        // already works on the keyring and service name that pin() reads.
        app.use_backend(keyring, service);
        PasswordsTest::SetUp();
    }
    void TearDown() override {
        if (keyring) (void)keyring->remove(service, pin_account(kProfileA));
    }

    // A failed read and a missing entry both come back as nullopt. The tests that expect no pin
    // therefore also expect one later or earlier on, which shows that the keyring can be read.
    std::optional<std::string> pin() {
        auto const stored = keyring->get(service, pin_account(kProfileA));
        if (!stored || !stored->has_value()) return std::nullopt;
        return std::string((*stored)->expose());
    }

    // A restart of the application: new states over what the disk and the keyring hold.
    void restart() {
        // The old state is dropped before the application restarts, and the new one is built from
        // the new handle's events. It is then registered twice, as itself and as
        // auth::VaultSessionClearing; both entries point at one object, so clearing through the
        // interface clears the session that the commands use.
        state.reset();
        app.restart();
        state = std::make_shared<PasswordsSessionState>(app.handle().events());
        test::must(app.credentials().states().put(state));
        test::must(app.credentials().states().put(std::static_pointer_cast<auth::VaultSessionClearing>(state)));
    }

    std::shared_ptr<KeyringBackend> keyring = std::make_shared<KeyringBackend>();
    // GoogleTest builds a new fixture object for each test, so each gets a random service name and
    // can't meet a pin left by another. Within one test the name survives restart(), which is what
    // lets the pin be found again.
    std::string service = "tavro-vault-test-" + uuid_v4().to_string();
};

// The label also becomes the end of the test's name, so it has to be unique and made of letters,
// digits and underscores.
struct BadKey {
    std::string_view label;
    std::vector<std::uint8_t> bytes;
};

// Writes the given bytes first and leaves the rest of the 32 at zero; head must not be longer than
// 32, as the copy doesn't check. A low-order X25519 point gives an all-zero shared secret with
// whatever private key it meets, so a box sealed to it would protect nothing.
std::vector<std::uint8_t> low_order(std::initializer_list<std::uint8_t> head) {
    std::vector<std::uint8_t> out(32, 0);
    std::copy(head.begin(), head.end(), out.begin());
    return out;
}

// The base fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second testing::Test.
class InvalidAgentKeyTest : public AgentKeyringTest, public testing::WithParamInterface<BadKey> {};

// Today's service could answer any of these; none may end the process or be pinned, and the
// setup's reply still holds the recovery key.
TEST_P(InvalidAgentKeyTest, IsRefusedBeforeThePinAndEveryCommandGoesOnWithoutTheAgent) {
    passwords().set_agent_key_answer("alice", GetParam().bytes);
    auto const expect_refused = [&](json const& reply, std::string_view step) {
        EXPECT_FALSE(reply.contains("mcpAgentIdentityId")) << step;
        // This has to be an ASSERT: reply is const, and reading a missing key of a const nlohmann
        // object with [] is undefined. The ASSERT leaves just this lambda, so the test goes on to
        // its next step.
        ASSERT_TRUE(reply.contains("mcpAgentRefusal")) << step << reply.dump();
        EXPECT_EQ(reply["mcpAgentRefusal"]["message"], std::string(kAgentKeyInvalid)) << step;
        EXPECT_EQ(reply["mcpAgentRefusal"]["keyChanged"], false) << step;
        EXPECT_FALSE(pin()) << step;
        // A grant would mean that a vault key had been sealed to the refused key.
        EXPECT_EQ(passwords().grant_count(), 0u) << step;
    };
    auto const set_up = as_json(setup());
    EXPECT_EQ(set_up["recoveryKeyDisplay"].get<std::string>().size(), 64u);
    EXPECT_EQ(set_up["vaults"].size(), 1u);
    expect_refused(set_up, "setup");
    lock();
    auto const unlocked_reply = as_json(unlock());
    EXPECT_EQ(unlocked_reply["vaults"].size(), 1u);
    expect_refused(unlocked_reply, "unlock");
    auto const created = as_json(create("Second"));
    EXPECT_EQ(created["vaults"].size(), 2u);
    expect_refused(created, "create");
    // The service names a valid key again: it is pinned and given the vaults.
    passwords().set_agent_key_answer("alice", std::nullopt);
    lock();
    auto const healed = as_json(unlock());
    EXPECT_EQ(healed["mcpAgentIdentityId"], passwords().agent_identity_id("alice"));
    EXPECT_FALSE(healed.contains("mcpAgentRefusal"));
    EXPECT_TRUE(pin());
    // The unlock makes up for both vaults that went without the agent: the one from setup and
    // "Second".
    EXPECT_EQ(passwords().grant_count(), 2u);
}

// The first three keys have the right length and must be caught as low-order points; the last two,
// of 31 and 33 bytes, must be caught by their length. All end in the same message, so the replies
// don't tell the two checks apart.
INSTANTIATE_TEST_SUITE_P(
    Keys, InvalidAgentKeyTest,
    testing::Values(BadKey{"all_zero", low_order({})}, BadKey{"x_is_one", low_order({1})},
                    BadKey{"order_eight", low_order({0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
                                                     0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
                                                     0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8})},
                    BadKey{"short", std::vector<std::uint8_t>(31, 9)},
                    BadKey{"long", std::vector<std::uint8_t>(33, 9)}),
    [](auto const& info) { return std::string(info.param.label); });

// Walks one pin through its life: first contact stores it, a restart finds it again, and a
// different key is measured against it and refused. The grant count stays at 1 to the end, so
// neither the second unlock nor the changed key leads to another sealing.
TEST_F(AgentKeyringTest, AValidKeyIsPinnedGrantedKeptOverARestartAndAChangedOneIsRefused) {
    auto const set_up = as_json(setup());
    EXPECT_EQ(set_up["mcpAgentIdentityId"], passwords().agent_identity_id("alice"));
    EXPECT_FALSE(set_up.contains("mcpAgentRefusal"));
    auto const pinned = pin();
    ASSERT_TRUE(pinned);
    auto const key = passwords().agent_public_key("alice");
    EXPECT_EQ(json::parse(*pinned)["kem_public_key"], base64_encode(std::span<std::uint8_t const>(key)));
    EXPECT_EQ(passwords().grant_count(), 1u);

    restart();
    // The session lives in memory and is gone after the restart, while the pin comes back from the
    // keyring. The unlock that follows must match that pin and leave it as it was.
    EXPECT_FALSE(unlocked());
    auto const again = as_json(unlock());
    EXPECT_EQ(again["mcpAgentIdentityId"], passwords().agent_identity_id("alice"));
    EXPECT_EQ(pin(), pinned);

    lock();
    // The key changes while the session is locked, so the next unlock is the first to see it. The
    // unlock itself still succeeds; what it loses is the agent.
    passwords().replace_agent_key("alice");
    auto const changed = as_json(unlock());
    EXPECT_FALSE(changed.contains("mcpAgentIdentityId"));
    EXPECT_EQ(changed["mcpAgentRefusal"]["message"], std::string(kAgentKeyChanged));
    EXPECT_EQ(changed["mcpAgentRefusal"]["keyChanged"], true);
    EXPECT_EQ(pin(), pinned) << "the first key stays pinned";
    auto const created = as_json(create("Third"));
    EXPECT_EQ(created["mcpAgentRefusal"]["message"], std::string(kAgentKeyChanged));
    EXPECT_EQ(passwords().grant_count(), 1u);
}

// The fake keyring from here on: these are about the commands, not where the pin lives.
class CryptoFaultTest : public PasswordsTest {
protected:
    std::size_t count(std::string const& method, std::string const& path) {
        return vendor->count(method, PasswordsStandIn::path_of(path));
    }
};

TEST_F(CryptoFaultTest, ASetupWithoutRandomnessAnswersTheErrorAndSendsNothing) {
    {
        // The fault lasts as long as this variable does. The block ends before the second setup
        // below, which has to run with randomness working again.
        test::ScopedVariable const faults("TAVRO_TEST_FAULTS", "vault.random_source=fail");
        auto const refused = setup();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "operating system randomness is unavailable");
    }
    EXPECT_FALSE(unlocked());
    // No account request reached the service, so the failure came before anything was sent, and a
    // retry doesn't run into a half-made account.
    EXPECT_EQ(count("PUT", "/account"), 0u);
    EXPECT_TRUE(setup()) << "the process lived and works on";
}

TEST_F(CryptoFaultTest, AVaultCreationThatCannotSignOrDrawAnswersTheErrorAndAddsNothing) {
    as_json(setup());
    for (std::string const fault : {"vault.sign=fail", "vault.random_source=fail"}) {
        test::ScopedVariable const faults("TAVRO_TEST_FAULTS", fault);
        auto const refused = create("Second");
        ASSERT_FALSE(refused) << fault;
        // Either message will do for either fault; what matters is that the command returns an
        // error, sends no vault and leaves the session alone.
        EXPECT_THAT(refused.error().message,
                    testing::AnyOf("signature operation failed", "operating system randomness is unavailable"))
            << fault;
        EXPECT_EQ(count("POST", "/vaults"), 0u) << fault;
    }
    // The session is shared with the commands, so it is read under its mutex. The single vault is
    // the one setup made: neither failed creation left a local entry behind.
    std::lock_guard guard(state->PASSWORDS_SESSION.mutex);
    EXPECT_EQ(state->PASSWORDS_SESSION.session->vaults.size(), 1u);
}

TEST_F(CryptoFaultTest, AnUnlockThatCannotSignTheAgentRequestGoesOnWithoutTheAgent) {
    as_json(setup());
    lock();
    // Setup has already contacted the agent service, so the count is taken here and compared
    // afterwards, instead of being expected to be zero.
    std::size_t const ensures = passwords().ensure_count();
    test::LogCapture logs;
    json reply;
    {
        test::ScopedVariable const faults("TAVRO_TEST_FAULTS", "vault.sign=fail");
        // Opening the vaults needs no signature, but the request for the agent does. A signing
        // failure therefore costs the unlock its agent and one log line, not its result.
        reply = as_json(unlock());
    }
    EXPECT_FALSE(reply.contains("mcpAgentIdentityId"));
    EXPECT_EQ(passwords().ensure_count(), ensures) << "no unsigned request was sent";
    EXPECT_EQ(logs.lines_containing("signature operation failed").size(), 1u);
}

// Many first contacts of one profile at once, each told another key: exactly one key is pinned,
// and only the contact that pinned it may seal to it.
TEST_F(CryptoFaultTest, FirstContactsAtOnceLeaveOnePinAndOneKey) {
    constexpr std::size_t kContacts = 12;
    std::vector<DesktopMcpAgent> agents(kContacts);
    for (std::size_t i = 0; i < kContacts; ++i) {
        agents[i].identity_id = uuid_v4();
        // Filling with i + 1 gives each contact its own key, from all 1s to all 12s, so no two
        // threads can agree by accident.
        agents[i].kem_public_key.fill(static_cast<std::uint8_t>(i + 1));
    }
    // Each thread writes its own element and the results are read after the joins, so no lock is
    // needed. The elements are Result<bool> objects, not the packed bits of a vector<bool>, where
    // neighbours would share memory.
    std::vector<Result<bool>> outcomes(kContacts);
    std::latch start(kContacts);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kContacts; ++i) {
        threads.emplace_back([&, i] {
            // Holds every thread until all twelve have arrived, so that the checks overlap instead
            // of running one after another as the threads start.
            start.arrive_and_wait();
            outcomes[i] = check_desktop_mcp_agent_pin(app.handle(), kProfileA, agents[i]);
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::vector<std::size_t> accepted;
    for (std::size_t i = 0; i < kContacts; ++i) {
        // This asks whether the call succeeded, not what the bool says. A success holding true
        // means that this call stored the pin; a success holding false means that the key matched
        // a pin already there, as the repeated check at the end shows.
        if (outcomes[i]) {
            accepted.push_back(i);
        } else {
            EXPECT_EQ(outcomes[i].error().message, std::string(kAgentKeyChanged));
        }
    }
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_TRUE(*outcomes[accepted.front()]) << "pinned by that contact";
    auto const stored = app.keyring().value(pin_account(kProfileA));
    ASSERT_TRUE(stored);
    EXPECT_EQ(json::parse(*stored)["identity_id"], agents[accepted.front()].identity_id.to_string());
    // The one accepted agent is accepted again; every other key stays refused.
    auto const again = check_desktop_mcp_agent_pin(app.handle(), kProfileA, agents[accepted.front()]);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << "already pinned";
}

TEST_F(CryptoFaultTest, AnOpenSessionKeepsTheProcessOutOfCoreDumps) {
    // The dumpable flag belongs to the whole process, so the test first makes sure that it starts
    // at 1; otherwise the later return to 1 would prove nothing. At 0 the kernel writes no core
    // dump, which could hold the session's keys.
    ASSERT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
    as_json(setup());
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0) << "unlocked by the setup";
    lock();
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
    as_json(unlock());
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
    // Clears the session directly on the state, without the lock command. The flag must come back
    // this way too, so it has to be tied to the session's end and not to one command.
    state->clear_passwords_session_for_profile(kProfileA);
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
}

}  // namespace
}  // namespace tavro::vault

namespace tavro::vault {
namespace {

class SessionStateTest : public PasswordsTest {
protected:
    json state_reply() { return as_json(run(get_passwords_session_state(app.handle()))); }
    Result<nlohmann::ordered_json> trust() { return run(trust_new_passwords_agent_key(app.handle())); }
    std::optional<std::string> pin_of(std::string_view profile) { return app.keyring().value(pin_account(profile)); }
};

TEST_F(SessionStateTest, AnswersTheSessionAsItIsAndNoKeyMaterial) {
    // The whole object is compared, so a locked session may not carry any further field, such as
    // an agent identity or a refusal.
    EXPECT_EQ(state_reply(), json::parse(R"({"unlocked":false,"profileId":null,"vaults":[]})"));
    auto const set_up = as_json(setup());
    auto const unlocked_state = state_reply();
    EXPECT_EQ(unlocked_state["unlocked"], true);
    EXPECT_EQ(unlocked_state["profileId"], kProfileA);
    EXPECT_EQ(unlocked_state["vaults"], set_up["vaults"]);
    EXPECT_EQ(unlocked_state["mcpAgentIdentityId"], passwords().agent_identity_id("alice"));
    // Nothing of a key, in any of the forms the backend holds or sends one.
    std::vector<std::string> keys;
    {
        // Guards the session while its keys are copied out as text. The block ends before lock()
        // is called further down, so this thread isn't still holding the mutex when that command
        // runs.
        std::lock_guard guard(state->PASSWORDS_SESSION.mutex);
        auto const& session = *state->PASSWORDS_SESSION.session;
        keys.push_back(base64_encode(std::span<std::uint8_t const>(session.signing_private_key.bytes())));
        keys.push_back(base64_encode(std::span<std::uint8_t const>(session.kem_public_key)));
        for (auto const& [id, vault] : session.vaults)
            keys.push_back(base64_encode(std::span<std::uint8_t const>(vault.vault_key.bytes())));
    }
    auto const agent_key = passwords().agent_public_key("alice");
    keys.push_back(base64_encode(std::span<std::uint8_t const>(agent_key)));
    std::string const text = unlocked_state.dump();
    for (auto const& key : keys)
        EXPECT_EQ(text.find(key.substr(0, 20)), std::string::npos);
    EXPECT_EQ(text.find(testing_support::kMasterPassword), std::string::npos);
    lock();
    EXPECT_EQ(state_reply()["unlocked"], false);
}

TEST_F(SessionStateTest, TrustingTheNewKeyForgetsOnlyThisProfilesPinAndTheNextUnlockGrants) {
    as_json(setup());
    // Bob's pin, which nothing here may touch.
    DesktopMcpAgent bobs{.identity_id = uuid_v4(), .kem_public_key = {}};
    bobs.kem_public_key.fill(5);
    // The first contact for the other profile, which stores its pin. It gives the later checks
    // something to lose if trusting a key removed more than its own profile's entry.
    test::must(check_desktop_mcp_agent_pin(app.handle(), testing_support::kProfileB, bobs));
    auto const bob_pin = pin_of(testing_support::kProfileB);
    auto const first_pin = pin_of(kProfileA);
    ASSERT_TRUE(first_pin);

    lock();
    // Trusting a new key needs an unlocked session, and the refusal must come before the pin is
    // touched.
    auto const locked = trust();
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message, std::string(kUnlockFirst));
    EXPECT_EQ(pin_of(kProfileA), first_pin);

    passwords().replace_agent_key("alice");
    auto const refused = as_json(unlock());
    EXPECT_EQ(refused["mcpAgentRefusal"]["keyChanged"], true);
    // The refusal is kept in the session, so a later state query gives the same answer as the
    // unlock did.
    EXPECT_EQ(state_reply()["mcpAgentRefusal"], refused["mcpAgentRefusal"]);
    std::size_t const grants = passwords().grant_count();

    // Trusting takes the old pin away and clears the refusal, but pins nothing new. The profile is
    // back to having had no contact, so a second call finds no pin to forget and fails, and the
    // next unlock accepts the key it is given and pins it.
    auto const trusted = as_json(trust());
    EXPECT_EQ(trusted["unlocked"], true);
    EXPECT_FALSE(trusted.contains("mcpAgentRefusal"));
    EXPECT_FALSE(pin_of(kProfileA));
    EXPECT_EQ(pin_of(testing_support::kProfileB), bob_pin);
    auto const again = trust();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, std::string(kNoAgentKeyPinned));
    EXPECT_EQ(pin_of(testing_support::kProfileB), bob_pin);

    lock();
    auto const shared = as_json(unlock());
    EXPECT_EQ(shared["mcpAgentIdentityId"], passwords().agent_identity_id("alice"));
    EXPECT_EQ(passwords().grant_count(), grants + 1) << "the personal vault, sealed to the new key";
    auto const key = passwords().agent_public_key("alice");
    // The pin now holds the replacement key, so the trust took effect at this unlock and a further
    // change would be refused again.
    EXPECT_EQ(json::parse(*pin_of(kProfileA))["kem_public_key"], base64_encode(std::span<std::uint8_t const>(key)));
}

}  // namespace
}  // namespace tavro::vault

namespace tavro::vault {
namespace {

// The local session is locked, so the refusal comes from the service's 409, whose status and body
// are passed on in the message. The unlock afterwards shows that the failed attempt replaced none
// of the first account's keys.
TEST_F(SessionStateTest, ASecondSetupOfTheAccountIsRefusedByTheService) {
    as_json(setup());
    lock();
    auto const again = setup();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message,
              R"(Tavro Passwords request failed with HTTP 409 Conflict: {"error":"account exists"})");
    EXPECT_TRUE(unlock()) << "the first account's keys still open it";
}

}  // namespace
}  // namespace tavro::vault
