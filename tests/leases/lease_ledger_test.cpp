/*
 * Checks the lease ledger by placing text in credential-leases.json, calling read_ledger and
 * append_ledger_record on it, and comparing the text or records that result. The ledger is the
 * "orphaned_leases" member of that file, so a write has to keep the other members, and a ledger
 * that cannot be read has to stop the write. Tests that prepare a file write it before they open
 * the store. The last two tests work on records in memory and touch no file.
 */
#include "leases/lease_ledger.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/store_file.hpp"
#include "support/temp_app_data.hpp"

namespace {

namespace fs = std::filesystem;
namespace leases = tavro::leases;
using leases::CredentialLeaseLedger;
using leases::LeaseLedgerEntry;
using nlohmann::json;
using testing::StartsWith;

// The key id is derived from the revocation id, so "r1" gives "key-r1". The other fields are
// fixed, which lets a test change just the one it is about.
LeaseLedgerEntry ledger_record(std::string session, std::string revoke_id) {
    return LeaseLedgerEntry{.session_id = std::move(session),
                            .profile_id = "3c9e1f2a-7b4d-4e6f-8a1b-2c3d4e5f6a7b",
                            .org_id = "org-1",
                            .key_id = "key-" + revoke_id,
                            .revoke_id = revoke_id,
                            .expires_at = "2026-12-17T10:00:00Z",
                            .pending_revocation = false};
}

// A data folder whose "credential-leases.json" the test writes and reads back as text.
class LeaseLedgerTest : public testing::Test {
protected:
    fs::path folder() const { return home.root() / "data"; }
    fs::path file() const { return folder() / "credential-leases.json"; }

    // The stream is a temporary, so the file is flushed and closed by the end of the statement,
    // before a test opens the store. Binary mode keeps the bytes as given for later exact
    // comparison.
    void write_file(std::string const& text) {
        fs::create_directories(folder());
        std::ofstream(file(), std::ios::binary) << text;
    }
    // A file that does not exist reads as an empty string.
    std::string file_text() const {
        std::ifstream in(file(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Each call builds a new store on the same folder, so a second one has to read what the first
    // left on disk and not what it held in memory.
    std::unique_ptr<tavro::StoreFiles> open() const { return std::make_unique<tavro::StoreFiles>(folder()); }

    tavro::test::TempAppData home;
};

TEST_F(LeaseLedgerTest, AFreshInstallReadsEmptyAndTheFirstAppendCreatesTheFile) {
    auto stores = open();
    auto empty = leases::read_ledger(*stores);
    ASSERT_TRUE(empty.has_value()) << empty.error().message;
    EXPECT_TRUE(empty->leases.empty());
    // Reading alone must not create the file; that is left to the first append.
    EXPECT_FALSE(fs::exists(file()));

    ASSERT_TRUE(leases::append_ledger_record(*stores, ledger_record("s1", "r1")).has_value());
    auto stored = json::parse(file_text());
    // The whole document is compared, so an extra member at any level would fail as well as a
    // missing one.
    EXPECT_EQ(stored, (json{{"orphaned_leases",
                             {{"leases",
                               {{{"session_id", "s1"},
                                 {"profile_id", "3c9e1f2a-7b4d-4e6f-8a1b-2c3d4e5f6a7b"},
                                 {"org_id", "org-1"},
                                 {"key_id", "key-r1"},
                                 {"revoke_id", "r1"},
                                 {"expires_at", "2026-12-17T10:00:00Z"},
                                 {"pending_revocation", false}}}}}}}));
}

// Session id, key id and expiry are required; the other fields may be absent. Absent is not the
// same as null: a missing revoke_id reads as empty, while "revoke_id":null makes the whole ledger
// invalid.
TEST_F(LeaseLedgerTest, StoredValuesReadWithTheirDefaultsOrMakeTheLedgerInvalid) {
    struct Case {
        std::string value;
        std::optional<std::string> error;  // nothing: reads
    };
    // The smallest record that reads, with the three required fields alone.
    std::string const minimal = R"({"session_id":"s","key_id":"k","expires_at":"e"})";
    std::vector<Case> const cases{
        {"{}", std::nullopt},
        {R"({"leases":[]})", std::nullopt},
        {R"({"leases":[)" + minimal + "]}", std::nullopt},
        {R"({"leases":[{"key_id":"k","expires_at":"e"}]})", "missing field `session_id`"},
        {R"({"leases":[{"session_id":"s","expires_at":"e"}]})", "missing field `key_id`"},
        {R"({"leases":[{"session_id":"s","key_id":"k"}]})", "missing field `expires_at`"},
        {R"({"leases":[{"session_id":"s","key_id":"k","expires_at":"e","revoke_id":null}]})", "invalid type: null"},
        {R"({"leases":[{"session_id":"s","key_id":"k","expires_at":"e","pending_revocation":"yes"}]})",
         "invalid type: string"},
        {R"({"leases":{}})", "invalid type: map"},
        {R"("text")", "invalid type: string"},
        {"null", "invalid type: null"},
    };
    for (auto const& c : cases) {
        // Each value becomes the ledger member itself, so the case "{}" writes
        // {"orphaned_leases":{}}, which reads as a ledger without leases.
        write_file(R"({"orphaned_leases":)" + c.value + "}");
        // Opened anew for each case, since the file has just been replaced underneath.
        auto stores = open();
        auto ledger = leases::read_ledger(*stores);
        if (!c.error) {
            ASSERT_TRUE(ledger.has_value()) << c.value << ": " << ledger.error().message;
            continue;
        }
        ASSERT_FALSE(ledger.has_value()) << c.value;
        // Only the start of the message is fixed; what follows the reason is not compared.
        EXPECT_THAT(ledger.error().message, StartsWith("Credential lease ledger was invalid: " + *c.error)) << c.value;
    }

    write_file(R"({"orphaned_leases":{"leases":[)" + minimal + "]}}");
    auto stores = open();
    auto ledger = leases::read_ledger(*stores);
    ASSERT_TRUE(ledger.has_value());
    // The four absent fields get their defaults: empty strings, and false for the pending
    // revocation.
    EXPECT_EQ(ledger->leases, (std::vector<LeaseLedgerEntry>{{.session_id = "s",
                                                              .profile_id = "",
                                                              .org_id = "",
                                                              .key_id = "k",
                                                              .revoke_id = "",
                                                              .expires_at = "e",
                                                              .pending_revocation = false}}));
}

// An append reads the ledger first, so an invalid one fails the append before anything is written.
// The record here lacks both key_id and expires_at, and the error names key_id.
TEST_F(LeaseLedgerTest, AnInvalidValueIsNeverOverwritten) {
    std::string const text = R"({"orphaned_leases":{"leases":[{"session_id":"s"}]},"other":1})";
    write_file(text);
    auto stores = open();
    auto appended = leases::append_ledger_record(*stores, ledger_record("s1", "r1"));
    ASSERT_FALSE(appended.has_value());
    EXPECT_THAT(appended.error().message, StartsWith("Credential lease ledger was invalid: missing field `key_id`"));
    // Compared byte for byte, so even rewriting the same content in another layout would fail.
    EXPECT_EQ(file_text(), text);
}

// The revocation id alone identifies a record. After r1, r2, r3, a second r2 removes the old one
// and goes to the end: r1, r3, r2. Then " r1" is added as a fourth record, because its leading
// space makes it a different id.
TEST_F(LeaseLedgerTest, AppendReplacesTheRecordOfTheSameRevocationIdAndPutsItLast) {
    auto stores = open();
    for (auto id : {"r1", "r2", "r3"})
        ASSERT_TRUE(leases::append_ledger_record(*stores, ledger_record("s", id)).has_value());
    // Another session and another key id, to show that neither takes part in the match.
    auto again = ledger_record("s-new", "r2");
    again.key_id = "key-rotated";
    ASSERT_TRUE(leases::append_ledger_record(*stores, again).has_value());
    // Exact text: " r1" is another record than "r1".
    ASSERT_TRUE(leases::append_ledger_record(*stores, ledger_record("s", " r1")).has_value());

    // Read through a second store, so the order checked is the one on disk.
    auto reopened = open();
    auto ledger = leases::read_ledger(*reopened);
    ASSERT_TRUE(ledger.has_value());
    std::vector<std::string> order;
    for (auto const& entry : ledger->leases)
        order.push_back(entry.revoke_id + "/" + entry.key_id);
    EXPECT_EQ(order, (std::vector<std::string>{"r1/key-r1", "r3/key-r3", "r2/key-rotated", " r1/key- r1"}));
}

// The rule differs by level: members beside the ledger are kept, but within the ledger and its
// records only known fields are written back. Here "unrelated" stays while "extra" and "note" go.
TEST_F(LeaseLedgerTest, UnknownMembersAreDroppedOnTheNextWrite) {
    write_file(R"({"orphaned_leases":{"extra":true,"leases":[{"session_id":"s","key_id":"k","expires_at":"e",)"
               R"("revoke_id":"r0","note":"x"}]},"unrelated":{"kept":1}})");
    auto stores = open();
    ASSERT_TRUE(leases::append_ledger_record(*stores, ledger_record("s1", "r1")).has_value());
    auto stored = json::parse(file_text());
    EXPECT_EQ(stored["unrelated"], (json{{"kept", 1}}));
    // "leases" is the only member left.
    EXPECT_EQ(stored["orphaned_leases"].size(), 1u);
    auto const& first = stored["orphaned_leases"]["leases"][0];
    EXPECT_FALSE(first.contains("note"));
    // Defaults that were absent from the old record are written out in full, so the file gains
    // them on the first append.
    EXPECT_EQ(first["profile_id"], "");
    EXPECT_EQ(first["pending_revocation"], false);
}

TEST_F(LeaseLedgerTest, AFileThatIsNotJsonIsReportedByTheStoreAndLeftAlone) {
    // The shared store facility refuses a corrupt file rather than reading it as empty; the
    // ledger passes its text on and never replaces the file itself.
    write_file("not json");
    auto stores = open();
    auto ledger = leases::read_ledger(*stores);
    ASSERT_FALSE(ledger.has_value());
    // A file that does not parse has its own error kind, while a well-formed file with a bad
    // ledger is told by its message prefix.
    EXPECT_EQ(ledger.error().kind, tavro::ErrorKind::Corrupt);
    EXPECT_FALSE(leases::append_ledger_record(*stores, ledger_record("s1", "r1")).has_value());
    EXPECT_EQ(file_text(), "not json");
}

// Fills in a missing profile or organization id field by field and leaves existing values alone.
// The second record has an empty profile but keeps "org-1"; the third lacks only its organization.
TEST(LeaseLedger, LegacyRecordsAreAdoptedOnlyWhereEmpty) {
    CredentialLeaseLedger ledger{
        .leases = {ledger_record("a", "r1"), ledger_record("b", "r2"), ledger_record("c", "r3")}};
    ledger.leases[1].profile_id = "";
    ledger.leases[2].org_id = "";
    // A single space counts as a value, so it must survive.
    ledger.leases[0].org_id = " ";
    EXPECT_TRUE(leases::adopt_legacy_records(ledger, "p-new", "o-new"));
    EXPECT_EQ(ledger.leases[0].profile_id, "3c9e1f2a-7b4d-4e6f-8a1b-2c3d4e5f6a7b");
    EXPECT_EQ(ledger.leases[0].org_id, " ");
    EXPECT_EQ(ledger.leases[1].profile_id, "p-new");
    EXPECT_EQ(ledger.leases[1].org_id, "org-1");
    EXPECT_EQ(ledger.leases[2].org_id, "o-new");
    // Nothing is empty any more, so the second call returns false and changes no record; the
    // result tells the caller whether the ledger was altered.
    EXPECT_FALSE(leases::adopt_legacy_records(ledger, "p-other", "o-other"));
}

// Neither a pending revocation, an expiry long past nor a missing profile id leaves a record out.
// Comparing the full vectors also shows that order and contents are unchanged.
TEST(LeaseLedger, TheStartUpReaperTakesEveryRecordInOrder) {
    auto pending = ledger_record("a", "r1");
    pending.pending_revocation = true;
    auto expired = ledger_record("b", "r2");
    expired.expires_at = "2001-01-01T00:00:00Z";
    auto legacy = ledger_record("c", "r3");
    legacy.profile_id = "";
    std::vector<LeaseLedgerEntry> const records{pending, expired, legacy};
    EXPECT_EQ(leases::select_startup_reaper_records(records), records);
}

}  // namespace
