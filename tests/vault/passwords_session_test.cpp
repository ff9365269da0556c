// The vault session and its commands on the passwords stand-in: setup, unlock, vault creation and
// lock end to end, the unlock's edge list, the hosted agent (its grants, its pinned key), the races
// the epoch and the guards settle (played with held replies, no sleeps), and what must never
// reach the service, the log, the app data or the page.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/profile_removal_owners.hpp"
#include "auth/auth.hpp"
#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/encoding.hpp"
#include "core/http_client.hpp"
#include "core/zeroing_allocator.hpp"
#include "passwords_fixture.hpp"
#include "profiles/profile_owner_steps.hpp"
#include "profiles/profiles.hpp"
#include "support/log_capture.hpp"
#include "vault/crypto/vault_encryption.hpp"
#include "vault/desktop_agent.hpp"

namespace tavro::vault {
namespace {

using json = nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::as_json;
using testing_support::kMasterPassword;
using testing_support::kProfileA;
using testing_support::kProfileB;
using testing_support::kVaultName;
using testing_support::PasswordsStandIn;
using testing_support::PasswordsTest;
using testing_support::Reply;

// Names come back in the reply's order, which is by vault id. Ids are random, so a caller that
// expects more than one name sorts the list or looks for a single entry.
std::vector<std::string> vault_names(json const& reply) {
    std::vector<std::string> names;
    for (auto const& vault : reply["vaults"])
        names.push_back(vault["name"]);
    return names;
}

// Helpers for tests that drive the commands from outside: they read back what the client sent from
// the recorded requests, and change the service's data without the client taking part. The race
// fixture further down builds on this one.
class PasswordsFlowTest : public PasswordsTest {
protected:
    // The account's own X25519 key, as the setup sent it.
    Bytes own_kem_public_key() {
        // Takes the most recent upload, so a setup must have run first: back() on an empty list is
        // undefined. After a second account's setup this would return that account's key.
        auto const put = vendor->requests("PUT", PasswordsStandIn::path_of("/account"));
        return *base64_decode(json::parse(put.back().body)["kem_public_key"].get<std::string>());
    }
    // A vault sealed to the account, added at the service behind the client's back.
    std::string add_sealed_vault(std::optional<std::string> const& name, bool owned = true) {
        // One id serves both the encryption of the name and the record at the service.
        // decrypt_vault_name is given key and id together, so a different id in either place would
        // not describe the same vault.
        Uuid const id = uuid_v4();
        VaultKey const key = generate_vault_key().value();
        auto const kem = own_kem_public_key();
        auto const wrapped = wrap_vault_key_for_identity(key, KeyView(kem.data(), 32)).value();
        std::optional<std::string> name_text;
        // Without a name the service gets no name ciphertext, and the client has to make up a
        // label. NoVaultOrNoOwnedVaultMeansNoAgentRequest relies on this.
        if (name) name_text = base64_encode(std::span<std::uint8_t const>(encrypt_vault_name(key, id, *name).value()));
        passwords().add_vault("alice", id.to_string(), base64_encode(std::span<std::uint8_t const>(wrapped)), name_text,
                              owned);
        return id.to_string();
    }
    std::size_t count(std::string const& method, std::string const& path) {
        return vendor->count(method, PasswordsStandIn::path_of(path));
    }
};

// Follows one account through its whole life, then takes the agent's side to prove the grant is
// usable, and last searches for leaked secrets. The steps build on each other: the grant counts
// and the epoch are compared with values from earlier steps.
TEST_F(PasswordsFlowTest, SetupUnlockCreateAndLockEndToEnd) {
    // Capturing starts before the setup, so that the search at the end also covers the lines the
    // setup logs.
    test::LogCapture logs;
    auto const set_up = as_json(setup());
    // The length includes the dashes between the groups; the compact form without them is built
    // further down.
    EXPECT_EQ(set_up["recoveryKeyDisplay"].get<std::string>().size(), 64u);
    ASSERT_EQ(set_up["vaults"].size(), 1u);
    EXPECT_EQ(set_up["vaults"][0]["name"], kVaultName);
    EXPECT_EQ(set_up["vaults"][0]["vaultId"], set_up["personalVaultId"]);
    EXPECT_EQ(set_up["vaults"][0]["writable"], true);
    EXPECT_EQ(set_up["vaults"][0]["itemCount"], 0);
    EXPECT_EQ(set_up["mcpAgentIdentityId"], passwords().agent_identity_id("alice"));
    EXPECT_TRUE(unlocked());
    // The setup has already granted the hosted agent the personal vault. This count of 1 is the
    // base for the later ones: still 1 after the reopening, 2 after "Team" is created.
    EXPECT_EQ(passwords().grant_count(), 1u);
    auto const put = json::parse(vendor->requests("PUT", PasswordsStandIn::path_of("/account")).back().body);
    EXPECT_EQ(put["display_name"], "Desk");
    EXPECT_TRUE(put["personal_vault_description_ciphertext"].is_null());
    EXPECT_EQ(put["personal_vault_granted_signature"], "");

    // Each lock raises the epoch by one, whether or not a session was open. The race tests depend
    // on that, because an unlock still in flight has no session that a lock could close.
    auto const before_lock = epoch();
    lock();
    EXPECT_FALSE(unlocked());
    EXPECT_EQ(epoch(), before_lock + 1);
    lock();  // locking a locked vault answers too, and still counts
    EXPECT_EQ(epoch(), before_lock + 2);

    // The items are added while the vault is locked, so the 3 below can only come from what the
    // next unlock fetches, not from a count kept from the setup, which was 0.
    passwords().add_items(set_up["personalVaultId"], 3);
    auto const reopened = as_json(unlock());
    ASSERT_EQ(reopened["vaults"].size(), 1u);
    EXPECT_EQ(reopened["vaults"][0]["itemCount"], 3);
    EXPECT_EQ(passwords().grant_count(), 1u) << "the agent already writes the personal vault";

    // The padding shows that the name is trimmed before it is encrypted: both the reply and the
    // agent's own decryption below give "Team".
    auto const created = as_json(create("  Team  ", "  shared notes  "));
    auto names = vault_names(created);
    // The reply is ordered by id, so the names may arrive either way round; they are sorted here
    // just for the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{kVaultName, "Team"}));
    std::vector<std::string> ids;
    for (auto const& vault : created["vaults"])
        ids.push_back(vault["vaultId"]);
    // The order by id is part of the reply's contract and is the one callers may rely on.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(passwords().grant_count(), 2u);
    EXPECT_EQ(created["mcpAgentIdentityId"], passwords().agent_identity_id("alice"));
    auto const vault_post = json::parse(vendor->requests("POST", PasswordsStandIn::path_of("/vaults")).back().body);
    // A description with text in it is sent as ciphertext. The blank one in
    // EveryBodyIsCompactWithSortedKeys leaves the field out altogether.
    EXPECT_TRUE(vault_post.contains("description_ciphertext"));

    // As the agent: the granted key opens, and with it the vault's name.
    std::string team_id;
    for (auto const& vault : created["vaults"]) {
        if (vault["name"] == "Team") team_id = vault["vaultId"];
    }
    // Walks the agent's path with the agent's private key: unwrap the vault key from the grant,
    // then decrypt the name with it. A count of grants alone would not show that the key was
    // sealed to the right recipient or was the right key.
    auto const wrapped = *base64_decode(passwords().agent_wrapped_key(team_id));
    auto const agent_private = passwords().agent_private_key("alice");
    auto key = unwrap_vault_key(KeyView(agent_private), wrapped);
    ASSERT_TRUE(key);
    auto const name_blob = *base64_decode(passwords().vault_name_ciphertext(team_id));
    EXPECT_EQ(*decrypt_vault_name(*key, *parse_uuid(team_id), name_blob), "Team");

    // Nothing secret in what left the process or what it kept.
    std::vector<std::string> secrets{kMasterPassword, set_up["recoveryKeyDisplay"], kVaultName, "Team", "shared notes"};
    {
        // The recovery key is searched for both with and without its dashes, since a leak in one
        // spelling would not match the other.
        std::string compact = set_up["recoveryKeyDisplay"];
        std::erase(compact, '-');
        secrets.push_back(compact);
        // The keys must be collected while the session is still open, and under its mutex. The
        // block ends before lock() is called, so the guard is not held across it.
        std::lock_guard guard(state->PASSWORDS_SESSION.mutex);
        for (auto const& [id, vault] : state->PASSWORDS_SESSION.session->vaults) {
            // Raw key bytes would hardly show up in text as they are, so each key is searched for
            // in the two encodings it would most likely be written in.
            secrets.push_back(hex_encode(vault.vault_key.bytes()));
            secrets.push_back(base64_encode(vault.vault_key.bytes()));
        }
        secrets.push_back(hex_encode(state->PASSWORDS_SESSION.session->signing_private_key.bytes()));
        secrets.push_back(base64_encode(state->PASSWORDS_SESSION.session->signing_private_key.bytes()));
    }
    lock();
    // The places are read after the lock, so whatever locking itself writes is searched too.
    std::vector<std::string> const places = places_a_secret_could_reach(logs.lines());
    for (auto const& place : places) {
        for (auto const& secret : secrets)
            EXPECT_THAT(place, testing::Not(HasSubstr(secret)));
    }
}

// The keys of every body as sent, in the order of the text.
std::vector<std::string> sent_keys(std::string const& body) {
    // ordered_json keeps the keys in the order of the text. The plain json type sorts them while
    // parsing, and the check for sorted keys would then pass for any body.
    std::vector<std::string> keys;
    for (auto const& item : nlohmann::ordered_json::parse(body).items())
        keys.push_back(item.key());
    return keys;
}

TEST_F(PasswordsFlowTest, EveryBodyIsCompactWithSortedKeys) {
    as_json(setup());
    // Creates a vault with a blank description, so that the vault request is among the bodies
    // checked and its optional field can be seen to be missing.
    as_json(create("  Plain  ", "   "));
    ASSERT_FALSE(passwords().bodies().empty());
    for (auto const& body : passwords().bodies()) {
        SCOPED_TRACE(body);
        // dump() writes no spaces and the default json type sorts keys at each depth, so this
        // comparison also catches unsorted keys in nested objects. The check on sent_keys covers
        // the top level and gives a clearer failure.
        EXPECT_EQ(body, json::parse(body).dump()) << "compact";
        auto const keys = sent_keys(body);
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    }
    auto const put = sent_keys(vendor->requests("PUT", PasswordsStandIn::path_of("/account")).back().body);
    // The count pins the set of fields: one added to or dropped from the account upload has to be
    // changed here as well.
    EXPECT_EQ(put.size(), 14u);
    auto const vault = json::parse(vendor->requests("POST", PasswordsStandIn::path_of("/vaults")).back().body);
    EXPECT_FALSE(vault.contains("description_ciphertext")) << "a blank description is none";
    EXPECT_EQ(vault["owner_kind"], "user");
    EXPECT_EQ(vault["access_level"], "admin");
    auto const ensure =
        sent_keys(vendor->requests("POST", PasswordsStandIn::path_of("/identities/agents/hosted/ensure")).back().body);
    // sent_keys keeps the order of the text, so this fixes both which fields the agent request has
    // and the order they are sent in.
    EXPECT_EQ(ensure, (std::vector<std::string>{"display_name", "issued_at", "key_provenance", "nonce", "signature"}));
}

TEST_F(PasswordsFlowTest, AWrongPasswordInstallsNothing) {
    as_json(setup());
    // The setup leaves the session open, so it is locked first; otherwise the last check could not
    // tell a refused unlock from a session that was there before.
    lock();
    auto const refused = unlock("Orchid-Lantern-42-Quiver?");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Incorrect vault password.");
    EXPECT_FALSE(unlocked());
}

// The strength check has to come before the first request, so a refused password leaves no
// half-made account behind; the empty list of bodies shows it.
TEST_F(PasswordsFlowTest, AWeakPasswordSendsNothing) {
    auto const refused = setup("abcdefghijkl");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Master password is too weak; use at least 60 estimated bits");
    EXPECT_TRUE(passwords().bodies().empty());
}

TEST_F(PasswordsFlowTest, SomeKeysThatDoNotOpenAreSkippedWithAWarning) {
    as_json(setup());
    lock();
    auto const second = add_sealed_vault("Second");
    auto const broken = uuid_v4().to_string();
    // The text is valid base64 but no sealed key, so this vault gets as far as having its key
    // opened and fails there. It stands beside two vaults that open, which is what makes the
    // failure a warning and not an error.
    passwords().add_vault("alice", broken, base64_encode(std::string(82, 'k')), std::nullopt);
    auto const unnamed = add_sealed_vault("ignored");
    // Capturing starts after the earlier steps, so the count of one belongs to this unlock.
    test::LogCapture logs;
    auto const reply = as_json(unlock());
    // The service holds four vaults: the personal one, "Second", the broken one and "ignored". The
    // broken one is left out of the reply, which gives 3.
    EXPECT_EQ(reply["vaults"].size(), 3u);
    EXPECT_EQ(
        logs.lines_containing("Skipping Tavro Passwords vault " + broken + ": vault key failed to decrypt").size(), 1u);
    auto names = vault_names(reply);
    EXPECT_THAT(names, testing::Contains("Second"));
    (void)unnamed;
    (void)second;
}

TEST_F(PasswordsFlowTest, EveryKeyFailingFailsTheUnlock) {
    as_json(setup());
    lock();
    // Here no key opens, unlike the test above. An empty list would look like an account without
    // vaults, so the unlock fails and states how many keys it tried, 3 in this case.
    json vaults = json::array();
    for (int i = 0; i < 3; ++i) {
        vaults.push_back({{"vault_id", uuid_v4().to_string()},
                          {"vault_key_version", 1},
                          {"wrapped_vault_key", base64_encode(std::string(82, 'x'))}});
    }
    // The payload sits under two "data" levels, the same shape as the account secrets reply
    // scripted further down.
    vendor->script("GET", PasswordsStandIn::path_of("/sync"),
                   Reply::json(200, json{{"data", {{"data", {{"vaults", vaults}}}}}}.dump()));
    auto const refused = unlock();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "No Tavro Passwords vault could be unlocked; 3 vault key(s) failed to decrypt");
    EXPECT_FALSE(unlocked());
}

TEST_F(PasswordsFlowTest, NoVaultOrNoOwnedVaultMeansNoAgentRequest) {
    as_json(setup());
    lock();
    // The counter is taken before the two unlocks below and compared once after both. A rise of
    // exactly one therefore also proves that the first of them asked for no agent.
    auto const ensures = passwords().ensure_count();
    // Only a vault without a wrapped key, and an unnamed one that is not ours.
    vendor->script(
        "GET", PasswordsStandIn::path_of("/sync"),
        Reply::json(
            200,
            json{{"data", {{"data", {{"vaults", {{{"vault_id", uuid_v4().to_string()}, {"vault_key_version", 1}}}}}}}}}
                .dump()));
    // A vault without a wrapped key is not a failed decryption: the unlock succeeds with an empty
    // list, where EveryKeyFailingFailsTheUnlock gets an error.
    auto const empty = as_json(unlock());
    EXPECT_TRUE(empty["vaults"].empty());
    EXPECT_FALSE(empty.contains("mcpAgentIdentityId"));
    lock();
    // The scripted sync reply is used up, so the next unlock sees the real vaults again: the
    // personal one, which is owned, and this one, which is not.
    std::string const foreign = add_sealed_vault(std::nullopt, false);
    auto const reply = as_json(unlock());
    EXPECT_EQ(passwords().ensure_count(), ensures + 1) << "the personal vault is still owned";
    // A vault without a name is shown as "Vault " and the first eight characters of its id, so the
    // user can still tell two of them apart.
    EXPECT_THAT(vault_names(reply), testing::Contains("Vault " + foreign.substr(0, 8)));
}

TEST_F(PasswordsFlowTest, MembershipsAbsentOrEmptyDecideWritability) {
    as_json(setup());
    lock();
    add_sealed_vault("Second");
    // Absent and empty are different answers. Without the field the client cannot know who may
    // write and treats the vaults as writable; an empty list says that nobody is a member, so they
    // are not.
    passwords().set_memberships(PasswordsStandIn::Memberships::Absent);
    auto const absent = as_json(unlock());
    for (auto const& vault : absent["vaults"])
        EXPECT_EQ(vault["writable"], true);
    // Either position may hold the personal vault because the reply is ordered by id, so both
    // paths are added up. The setup made 1 grant request and this unlock makes 2, one for each
    // owned vault, which gives 3.
    EXPECT_EQ(count("POST", "/vaults/" + absent["vaults"][0]["vaultId"].get<std::string>() + "/memberships") +
                  count("POST", "/vaults/" + absent["vaults"][1]["vaultId"].get<std::string>() + "/memberships"),
              3u)
        << "without memberships every owned vault is granted (the personal one again: 409, already granted)";
    lock();
    passwords().set_memberships(PasswordsStandIn::Memberships::Empty);
    auto const empty = as_json(unlock());
    for (auto const& vault : empty["vaults"])
        EXPECT_EQ(vault["writable"], false);
}

TEST_F(PasswordsFlowTest, AccountSecretsAreFoundUnderTheirWrapperOrRefused) {
    as_json(setup());
    // The service may put the secrets under one of several names, and the unlock must accept each
    // form. The lock at the top of the loop makes each pass fetch them again.
    for (auto form : {PasswordsStandIn::SecretsForm::Secrets, PasswordsStandIn::SecretsForm::AccountSecrets,
                      PasswordsStandIn::SecretsForm::CamelSecrets}) {
        lock();
        passwords().set_secrets_form(form);
        EXPECT_TRUE(unlock());
    }
    lock();
    vendor->script("GET", PasswordsStandIn::path_of("/account/secrets"),
                   Reply::json(200, R"({"data":{"data":{"secrets":null,"kdf_params":{}}}})"));
    auto const refused = unlock();
    ASSERT_FALSE(refused);
    // The parentheses list the names of the fields that were received, sorted (the reply has
    // secrets first), so the shape can be diagnosed without showing a value.
    EXPECT_EQ(refused.error().message,
              "could not read account secrets from response (kdf_params, secrets): invalid type: null, expected struct "
              "AccountSecretsRecord");
}

TEST_F(PasswordsFlowTest, AnUpstreamFailureOfTheUploadStopsTheSetup) {
    // The HTTP status is 200 and the failure is inside the body, as the service passes on the
    // status of the system behind it. Checking the outer status alone would take this for a
    // finished upload.
    vendor->script("PUT", PasswordsStandIn::path_of("/account"),
                   Reply::json(200, R"({"data":{"status":409,"body":{"error":"account exists"}}})"));
    auto const refused = setup();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              R"(Tavro Passwords request failed with upstream HTTP 409: {"error":"account exists"})");
    // Fetching the secrets is the start of the unlock that follows an upload, so a count of zero
    // shows that the setup stopped before it.
    EXPECT_EQ(count("GET", "/account/secrets"), 0u);
}

// The recovery key's display text lives only in zeroing storage until the reply: a setup that
// fails after making it gives every block back zeroed.
TEST_F(PasswordsFlowTest, ASetupWhoseUploadFailsOrIsUnreadableWipesTheRecoveryText) {
    // Two ways to fail after the recovery text exists: an error status, and a success status whose
    // body cannot be parsed. Each leaves the setup by a different path, and both have to release
    // the text.
    for (auto const& reply : {Reply::json(502, "bad gateway"), Reply::json(200, "<html>")}) {
        vendor->script("PUT", PasswordsStandIn::path_of("/account"), reply);
        // The counting encloses just the setup call, so that zeroing blocks used by the rest of
        // the test do not enter the totals.
        start_counting_zeroing_releases();
        auto const refused = setup();
        auto const counts = stop_counting_zeroing_releases();
        ASSERT_FALSE(refused);
        EXPECT_FALSE(unlocked());
        EXPECT_GE(counts.allocated, 2U) << "the display text and its symbols";
        // Equal counts mean that no block is still held after the failure, not even by the error,
        // which is alive at this point. A count of non-zero blocks above 0 would mean that one was
        // released without being wiped.
        EXPECT_EQ(counts.released, counts.allocated);
        EXPECT_EQ(counts.non_zero, 0U);
    }
}

TEST_F(PasswordsFlowTest, SetupKeepsTheRecoveryKeyWhenTheUnlockAfterItFails) {
    // The upload succeeds and the first request of the unlock after it fails. The account exists
    // by then, so an error in place of the reply would lose the one showing of the recovery key.
    vendor->script("GET", PasswordsStandIn::path_of("/account/secrets"), Reply::json(503, "busy"));
    test::LogCapture logs;
    auto const reply = as_json(setup());
    EXPECT_EQ(reply["recoveryKeyDisplay"].get<std::string>().size(), 64u);
    EXPECT_TRUE(reply["vaults"].empty());
    EXPECT_FALSE(reply.contains("mcpAgentIdentityId"));
    EXPECT_FALSE(unlocked());
    EXPECT_EQ(logs.lines_containing("Tavro Passwords request failed with HTTP 503 Service Unavailable: busy").size(),
              1u);
    // The scripted 503 served a single request, so this unlock reaches the real secrets.
    EXPECT_TRUE(unlock()) << "the account was created";
}

TEST_F(PasswordsFlowTest, UnlockAndSetupSpeakForTheProfileActiveAtTheirStart) {
    as_json(setup());
    ASSERT_TRUE(unlocked());
    // Only the active profile changes here; the first profile's session was open just before. The
    // second setup must send the new profile's token and leave the new profile's session
    // installed, not mix the two.
    activate(kProfileB);
    as_json(setup("Harbour-Violet-77-Sparrow!", "Bob's"));
    auto const put = vendor->requests("PUT", PasswordsStandIn::path_of("/account")).back();
    EXPECT_EQ(put.bearer(), std::string(testing_support::kTokenB));
    std::lock_guard guard(state->PASSWORDS_SESSION.mutex);
    // Profile and identity are both checked, because a session with one of them from each account
    // would open vaults for the wrong user.
    EXPECT_EQ(state->PASSWORDS_SESSION.session->profile_id, kProfileB);
    EXPECT_EQ(state->PASSWORDS_SESSION.session->identity_id, *parse_uuid(passwords().identity_id("bob")));
}

TEST_F(PasswordsFlowTest, AChangedAgentKeyIsRefusedAndNothingIsSealedToIt) {
    as_json(setup());
    lock();
    // The agent's key changes at the service after the setup has already sealed a vault key to the
    // former one. The extra owned vault would normally be granted on the next unlock, so it shows
    // whether the client trusts the new key.
    passwords().replace_agent_key("alice");
    add_sealed_vault("Second");
    test::LogCapture logs;
    // The unlock itself still succeeds: a refused agent costs the agent's id and its grants, not
    // the user's access to the vaults.
    auto const reply = as_json(unlock());
    EXPECT_FALSE(reply.contains("mcpAgentIdentityId"));
    EXPECT_EQ(passwords().grant_count(), 1u);
    EXPECT_EQ(logs.lines_containing(std::string(kAgentKeyChanged)).size(), 1u);
    // Creating a vault is a second way to reach the grant, and it has to refuse the changed key
    // too. The count stays at the 1 grant made by the setup.
    auto const created = as_json(create("Third"));
    EXPECT_FALSE(created.contains("mcpAgentIdentityId"));
    EXPECT_EQ(passwords().grant_count(), 1u);
}

TEST_F(PasswordsFlowTest, AHungServiceEndsAtTheTimeLimit) {
    as_json(setup());
    lock();
    // The limits are set outside the fixture and would carry over to later tests. They are put
    // back, and the gate released, right after the unlock, before an ASSERT can leave the test
    // early.
    set_passwords_timeouts_for_testing(std::pair<std::int64_t, std::int64_t>{1'000, 300});
    auto gate = passwords().hold_next("GET", "/sync");
    auto const refused = unlock();
    set_passwords_timeouts_for_testing(std::nullopt);
    gate->release();
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message, StartsWith("Request failed: error sending request for url"));
    EXPECT_THAT(refused.error().message, HasSubstr("timed out"));
    EXPECT_FALSE(unlocked());
}

// ---- Bad input through the command table ----

TEST_F(PasswordsFlowTest, UnreadableArgumentsAreRefusedBeforeAnythingIsSent) {
    CommandDispatcher dispatcher{command_table(), app.handle()};
    HeadlessCaller caller{dispatcher};
    // Four kinds of bad input: a missing field, a wrong type, a repeated key and a missing
    // request. The repeated key matters because a lenient JSON parser would silently keep one of
    // the two passwords.
    for (std::string_view payload : {R"({"request":{}})", R"({"request":{"masterPassword":7}})",
                                     R"({"request":{"masterPassword":"a","masterPassword":"b"}})", R"({})"}) {
        SCOPED_TRACE(payload);
        auto const answer = caller.call("unlock_passwords_vault", CommandPayload::from_text(std::string(payload)));
        ASSERT_FALSE(answer.resolved());
        EXPECT_THAT(answer.value().get<std::string>(),
                    StartsWith("invalid args `request` for command `unlock_passwords_vault`"));
    }
    auto const setup_answer = caller.call(
        "setup_passwords_vault", CommandPayload::from_text(R"({"request":{"displayName":"x","vaultName":"y"}})"));
    EXPECT_THAT(setup_answer.value().get<std::string>(), HasSubstr("missing field `masterPassword`"));
    EXPECT_TRUE(passwords().bodies().empty());
    // Looks at the server's own list and not just at the bodies, since a GET has no body and would
    // otherwise go unnoticed.
    EXPECT_EQ(vendor->server().requests().size(), 0u);
    // Locking needs no arguments and works without a session, so it still answers after the
    // refusals above; a command without a result answers null.
    auto const locked = caller.call("lock_passwords_vault", CommandPayload::from_text("{}"));
    EXPECT_TRUE(locked.resolved());
    EXPECT_EQ(locked.json, "null");
}

// ---- Races, each side played by the test ----

class PasswordsRaceTest : public PasswordsFlowTest {
protected:
    static constexpr char kTokenOfA[] = "passwords-token-a";
    // Each race starts from an open session of the first profile. The client is made separately
    // because the principal checks take one from their caller.
    void SetUp() override {
        PasswordsFlowTest::SetUp();
        as_json(setup());
        ASSERT_TRUE(unlocked());
        client = test::must(new_passwords_client(app.handle()));
    }
    void TearDown() override { client.reset(); }
    // Runs the check to its end. The binding it returns records the epoch at that moment, which is
    // what a later check compares with. Tests that need to step in halfway use start() and a gate
    // instead.
    Result<PasswordsSessionBinding> principal() {
        return run(assert_passwords_session_principal(app.handle(), *client));
    }
    // Counts from the start of the test. The commands for setup, unlock and lock send no such
    // event, so a count above zero comes from a session that ended without the page asking for it.
    std::size_t cleared_events() { return app.events().events_named(kSessionClearedEvent).size(); }

    std::unique_ptr<http::HttpClient> client;
};

TEST_F(PasswordsRaceTest, ALockBetweenPrincipalAndBindingChecks) {
    // The binding is from before the lock, as for an operation that passed its first check and is
    // about to use the session. With no session left, the second check reports a lock, not a
    // changed account.
    auto binding = test::must(principal());
    lock();
    EXPECT_EQ(assert_passwords_session_binding_current(app.handle(), binding).error().message,
              "Tavro Passwords was locked while the operation was in progress");
    EXPECT_EQ(cleared_events(), 0u) << "the lock command tells the page itself";
}

TEST_F(PasswordsRaceTest, ALockDuringTheIdentityRequestOfThePrincipalCheck) {
    // The steps of each race are the same: place the gate, start the operation, wait until it is
    // held, make the change, release, finish. Without the wait, the lock could come before the
    // operation has begun and the test would play a different case.
    auto gate = passwords().hold_next("GET", "/identities/me");
    auto checking = start(assert_passwords_session_principal(app.handle(), *client));
    ASSERT_TRUE(gate->wait_until_held());
    lock();
    gate->release();
    auto checked = finish(checking);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, "The signed-in account changed; unlock Tavro Passwords again");
}

TEST_F(PasswordsRaceTest, AReUnlockRaisesTheEpochPastTheBinding) {
    auto binding = test::must(principal());
    lock();
    as_json(unlock());
    // A binding made at epoch n sees n + 1 after the lock, and the unlock does not add to it. The
    // session is open again for the same account, so the epoch is what still tells the old binding
    // from a current one.
    EXPECT_EQ(binding.epoch + 1, epoch());
    EXPECT_EQ(assert_passwords_session_binding_current(app.handle(), binding).error().message,
              "The signed-in account changed while Tavro Passwords was working; unlock again");
    EXPECT_TRUE(test::must(principal()).epoch == epoch());
}

TEST_F(PasswordsRaceTest, AnIdentityChangeWipesTheSessionOnce) {
    auto binding = test::must(principal());
    auto const before = epoch();
    // The token stays the same but the service now names someone else for it. The next principal
    // check asks for the identity, finds it differs from the session's, and closes the session.
    passwords().set_identity_id("alice", uuid_v4().to_string());
    auto changed = principal();
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, "The signed-in account changed; unlock Tavro Passwords again");
    EXPECT_FALSE(unlocked());
    EXPECT_EQ(epoch(), before + 1);
    EXPECT_EQ(assert_passwords_session_binding_current(app.handle(), binding).error().message,
              "Tavro Passwords was locked while the operation was in progress");
    // Counted after the binding check as well, so it also shows that meeting an already closed
    // session sends no second event.
    ASSERT_EQ(cleared_events(), 1u);
    EXPECT_EQ(app.events().events_named(kSessionClearedEvent)[0].payload_json(), json({{"profileId", kProfileA}}));
}

TEST_F(PasswordsRaceTest, ALockDuringAnUnlockInstallsNoSession) {
    // The vault is locked before the unlock starts, so the lock that comes in the middle has no
    // session to close. It still raises the epoch, and this has to be enough to stop the unlock
    // from installing one.
    lock();
    auto gate = passwords().hold_next("GET", "/sync");
    auto unlocking = start(unlock_passwords_vault(app.handle(), UnlockPasswordsVaultRequest{Secret(kMasterPassword)}));
    ASSERT_TRUE(gate->wait_until_held());
    lock();
    gate->release();
    auto unlocked_reply = finish(unlocking);
    ASSERT_FALSE(unlocked_reply);
    EXPECT_EQ(unlocked_reply.error().message,
              "The signed-in account changed while Tavro Passwords was unlocking; unlock again");
    EXPECT_FALSE(unlocked());
}

TEST_F(PasswordsRaceTest, AnAccountOrProfileChangeDuringAnUnlockInstallsNoSession) {
    for (bool const profile_change : {false, true}) {
        SCOPED_TRACE(profile_change ? "profile" : "account");
        lock();
        activate(kProfileA);
        auto gate = passwords().hold_next("GET", "/sync");
        auto unlocking =
            start(unlock_passwords_vault(app.handle(), UnlockPasswordsVaultRequest{Secret(kMasterPassword)}));
        ASSERT_TRUE(gate->wait_until_held());
        // The identity is kept and put back at the end of the pass. Otherwise the profile pass
        // would also run with a changed account and could fail for the wrong reason.
        auto const identity = passwords().identity_id("alice");
        if (profile_change) {
            activate(kProfileB);
        } else {
            // The change is made while the sync reply is held, so an identity read before that
            // request is out of date. The unlock has to look again before it installs the session.
            passwords().set_identity_id("alice", uuid_v4().to_string());
        }
        gate->release();
        auto const reply = finish(unlocking);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message,
                  "The signed-in account changed while Tavro Passwords was unlocking; unlock again");
        EXPECT_FALSE(unlocked());
        passwords().set_identity_id("alice", identity);
    }
}

TEST_F(PasswordsRaceTest, ALockDuringACreationAnswersNoVaults) {
    auto gate = passwords().hold_next("POST", "/vaults");
    auto creating = start(create_passwords_vault(app.handle(), CreatePasswordsVaultRequest{"Team", std::nullopt}));
    ASSERT_TRUE(gate->wait_until_held());
    lock();
    gate->release();
    // The creation ends without an error, in contrast to an unlock that is overtaken by a lock.
    // Its list is empty because there is no open session to take vaults from.
    auto const reply = as_json(finish(creating));
    EXPECT_TRUE(reply["vaults"].empty());
    EXPECT_FALSE(unlocked());
}

TEST_F(PasswordsRaceTest, ClearingAnotherProfileOrACaseVariantChangesNothing) {
    auto const before = epoch();
    state->clear_passwords_session_for_profile(kProfileB);
    std::string upper = kProfileA;
    // The profile id is compared exactly, so the same id in capitals counts as another profile.
    // The lambda takes an unsigned char because toupper is undefined for negative values.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    state->clear_passwords_session_for_profile(upper);
    EXPECT_TRUE(unlocked());
    EXPECT_EQ(epoch(), before);
    EXPECT_EQ(cleared_events(), 0u);
}

TEST_F(PasswordsRaceTest, ProfileRemovalClearsItsSessionAndTellsThePage) {
    profiles::ProfileOwnerSteps steps;
    fill_profile_removal_steps(steps);
    // The step is run alone, as the removal of a profile would run it. The id is the one field set
    // here, and it decides which session is cleared.
    profiles::Profile profile;
    profile.id = kProfileA;
    auto const before = epoch();
    test::must(run(steps.get(profiles::OwnerStep::VaultSession)(app.handle(), profile)));
    EXPECT_FALSE(unlocked());
    EXPECT_EQ(epoch(), before + 1);
    ASSERT_EQ(cleared_events(), 1u);
    EXPECT_EQ(app.events().events_named(kSessionClearedEvent)[0].payload_json(), json({{"profileId", kProfileA}}));
}

// A token change clears only the session of the profile whose token it is (the active one when
// none is named): an import storing a new profile's token leaves the unlocked one open.
TEST_F(PasswordsRaceTest, ATokenChangeClearsOnlyItsOwnProfilesSession) {
    constexpr char kNewProfile[] = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";
    // Three changes for profiles other than the unlocked one, storing and clearing among them.
    // None may close the session or send an event.
    test::must(run(auth::store_token_command(app.handle(), "new-profile-token", std::string(kNewProfile))));
    test::must(run(auth::store_token_command(app.handle(), "bobs-token", std::string(kProfileB))));
    test::must(run(auth::clear_token_command(app.handle(), std::string(kNewProfile))));
    EXPECT_TRUE(unlocked()) << "other profiles' tokens";
    EXPECT_EQ(cleared_events(), 0u);

    struct Change {
        std::string_view label;
        std::function<Result<void>()> run;
    };
    std::vector<Change> const changes{
        {"store for the profile",
         [&] { return run(auth::store_token_command(app.handle(), kTokenOfA, std::string(kProfileA))); }},
        {"store for the active one",
         [&] { return run(auth::store_token_command(app.handle(), kTokenOfA, std::nullopt)); }},
        {"clear for the profile", [&] { return run(auth::clear_token_command(app.handle(), std::string(kProfileA))); }},
    };
    // The running total has to match exactly after each change, so it also shows that the sign-in
    // and unlock between two passes send no event of their own.
    std::size_t events = 0;
    for (auto const& change : changes) {
        // Each change closes the session, so the next pass has to open it again. If the token is
        // gone as well, it is stored first, which keeps the loop working in whatever order the
        // changes are listed.
        if (!unlocked()) {
            if (!app.stored(std::string(kProfileA), ProfileCredentialKind::AccessToken))
                app.sign_in(kProfileA, kTokenOfA, "refresh-a");
            as_json(unlock());
        }
        test::must(change.run());
        EXPECT_FALSE(unlocked()) << change.label;
        ++events;
        ASSERT_EQ(cleared_events(), events) << change.label << ": the session-cleared event once";
        EXPECT_EQ(app.events().events_named(kSessionClearedEvent).back().payload_json(),
                  json({{"profileId", kProfileA}}));
    }
}

TEST_F(PasswordsRaceTest, AFinalRefreshRejectionClearsTheProfilesSession) {
    // The 401 makes the client try a refresh, and when that is refused too, nothing can revive the
    // sign-in. The session is then closed although the user did not lock it, so the page has to be
    // told.
    passwords().fail_next_with_401(1);  // the vendor then refuses the refresh token for good
    auto const refused = principal();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Session expired — please sign in again");
    EXPECT_FALSE(unlocked());
    ASSERT_EQ(cleared_events(), 1u);
    EXPECT_EQ(app.events().events_named(kSessionClearedEvent)[0].payload_json(), json({{"profileId", kProfileA}}));
}

TEST_F(PasswordsRaceTest, TheReadPrincipalNeedsNoRequestWhileLocked) {
    lock();
    auto const before = count("GET", "/identities/me");
    // Reading is allowed while locked, and with no session there is no identity to compare, so the
    // check succeeds without asking the service. The counts before and after are equal.
    EXPECT_TRUE(run(assert_passwords_read_principal(app.handle(), *client)));
    EXPECT_EQ(count("GET", "/identities/me"), before);
}

TEST_F(PasswordsRaceTest, AnotherActiveProfileKeepsSpeakingForTheUnlockedOne) {
    // An open session decides whose token is used, not the profile now on screen. Setup and unlock
    // do the opposite and take the active profile, as they start a new session.
    activate(kProfileB);
    EXPECT_EQ(test::must(run(passwords_request_profile_id(app.handle()))), kProfileA);
    EXPECT_TRUE(principal());
    auto const sent = vendor->requests("GET", PasswordsStandIn::path_of("/identities/me")).back();
    EXPECT_EQ(sent.bearer(), std::string(testing_support::kTokenA));
}

TEST_F(PasswordsRaceTest, UnlockedVaultCopiesOnlyWhatTheSessionHolds) {
    // The session is open here, but the id is a fresh one it does not hold. The answer is the same
    // as for a locked vault, so callers have one case to handle.
    EXPECT_EQ(unlocked_vault(app.handle(), uuid_v4()).error().message, "Unlock Tavro Passwords first");
}

}  // namespace
}  // namespace tavro::vault
