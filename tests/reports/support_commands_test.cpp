/*
 * Runs the crash-folder sweep, report submission and the report ids against the loopback vendor,
 * then checks what was posted, what stayed on disk and what was logged. Sweep tests place files
 * whose age sets the order of work, choose the automatic-report mode, and let the vendor accept or
 * refuse. Submit tests pass a bundle directly and look at the scrubbed body or the pending file.
 * The last test sends planted secrets through several of these routes at once and searches the
 * posted bodies and the files left in the folder.
 */
#include "reports/support_commands.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/panic.hpp"
#include "credentials/identity_audit.hpp"
#include "reports/redaction.hpp"
#include "reports/reports_fixture.hpp"
#include "support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
namespace reports = tavro::reports;
using tavro::test::ReportsTest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::SizeIs;

class SweepTest : public ReportsTest {
protected:
    // The mode is set through a free function and would carry over into the next test, so it goes
    // back to Unset before the base class withdraws its timers.
    void TearDown() override {
        reports::set_automatic_reports_for_testing(reports::AutomaticReports::Unset);
        ReportsTest::TearDown();
    }
    tavro::Result<void> sweep() { return app.run(reports::sweep_support_crash_reports(app.handle())); }
    // The sweep is given no clock, so file ages are set relative to the system clock.
    std::int64_t now() const { return tavro::system_clock().now_seconds(); }
    // `recovery` sets the flag that separates a deliverable crash record from a stray one: with
    // false, the sweep deletes the file without posting it.
    static std::string crash_record(std::string const& tag, bool recovery = true) {
        return nlohmann::json{{"signature", tag}, {"crash_recovery", recovery}, {"log_slice", nlohmann::json::array()}}
            .dump();
    }
    tavro::test::LogCapture logs;
};

// A missing folder counts as success, and the sweep must not create it.
TEST_F(SweepTest, WithoutAFolderAnswersNull) {
    reports::set_automatic_error_reports_enabled(true);
    EXPECT_TRUE(sweep());
    EXPECT_FALSE(fs::exists(crash_folder()));
}

// Unset behaves like Off: nothing is posted, yet pruning still runs. The old file is one second
// past 14 days and goes, the other is ten seconds old and stays. The second round places both
// files again under the same names.
TEST_F(SweepTest, WhileNotOnItOnlyPrunes) {
    for (auto mode : {reports::AutomaticReports::Unset, reports::AutomaticReports::Off}) {
        reports::set_automatic_reports_for_testing(mode);
        place_sidecar("crash-1-old.json", crash_record("old"), now() - 1'209'601);
        place_sidecar("crash-2-new.json", crash_record("new"), now() - 10);
        ASSERT_TRUE(sweep());
        EXPECT_THAT(sidecar_names(), ElementsAre("crash-2-new.json"));
        EXPECT_THAT(reports_posted(), IsEmpty());
    }
}

// The times rise with i, so c0 is the oldest. One sweep handles five files, c0 to c4 in that
// order, and leaves c5 and c6 for a later one. No reply is scripted, so this also relies on the
// vendor accepting reports by default.
TEST_F(SweepTest, DeliversTheFiveOldestAndLeavesTheRest) {
    reports::set_automatic_error_reports_enabled(true);
    for (int i = 0; i < 7; ++i)
        place_sidecar("crash-" + std::to_string(i) + "-x.json", crash_record("c" + std::to_string(i)), now() - 100 + i);
    ASSERT_TRUE(sweep());
    EXPECT_THAT(sidecar_names(), ElementsAre("crash-5-x.json", "crash-6-x.json"));
    auto const posts = reports_posted();
    ASSERT_THAT(posts, SizeIs(5));
    EXPECT_EQ(nlohmann::json::parse(posts[0].body).at("signature"), "c0");
    EXPECT_EQ(nlohmann::json::parse(posts[4].body).at("signature"), "c4");
}

// The stray file is the oldest and uses one of the five places although it is not posted. Stray
// plus c1 to c4 makes five, hence four posts, with crash-5 left over.
TEST_F(SweepTest, AStrayCrashFileIsDeletedAndCounts) {
    reports::set_automatic_error_reports_enabled(true);
    place_sidecar("crash-0-stray.json", crash_record("stray", false), now() - 100);
    for (int i = 1; i < 6; ++i)
        place_sidecar("crash-" + std::to_string(i) + "-x.json", crash_record("c" + std::to_string(i)), now() - 100 + i);
    ASSERT_TRUE(sweep());
    EXPECT_THAT(sidecar_names(), ElementsAre("crash-5-x.json"));
    EXPECT_THAT(reports_posted(), SizeIs(4));
    EXPECT_THAT(logs.lines_containing("[support-report] deleting stray sidecar "), SizeIs(1));
}

// Replies are used in order, so the file ages matter: the older file meets the 400, which is
// final, and is deleted. The newer one meets the three 503 replies, runs out of attempts and
// stays. A fourth attempt would get the vendor's default acceptance and the file would be gone.
// Neither bundle has the crash_recovery flag, and the sweep still does not treat these pending
// files as strays.
TEST_F(SweepTest, ARefusedReportIsDeletedAndAFailingOneKept) {
    reports::set_automatic_error_reports_enabled(true);
    place_sidecar("pending-1-refused.json", R"({"signature":"refused"})", now() - 20);
    place_sidecar("pending-2-failing.json", R"({"signature":"failing"})", now() - 10);
    script_reports(400);
    script_reports(503, 3);
    ASSERT_TRUE(sweep());
    EXPECT_THAT(sidecar_names(), ElementsAre("pending-2-failing.json"));
    EXPECT_THAT(logs.lines_containing("kept for retry: HTTP 503 Service Unavailable"), SizeIs(1));
    // The file on disk is not rewritten with the prepared bundle.
    std::ifstream in(crash_folder() / "pending-2-failing.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"signature":"failing"})");
}

// The broken file is older and is read first. Its parse error ends the sweep, so the valid file
// behind it is neither posted nor removed, and the broken one stays on disk too.
TEST_F(SweepTest, AnUnreadableFileStopsTheSweepThere) {
    reports::set_automatic_error_reports_enabled(true);
    auto const broken = place_sidecar("crash-1-broken.json", "{\"signature\":", now() - 20);
    place_sidecar("crash-2-x.json", crash_record("later"), now() - 10);
    auto swept = sweep();
    ASSERT_FALSE(swept);
    // Just the start is compared, because the rest is the JSON parser's own wording.
    EXPECT_THAT(swept.error().message, testing::StartsWith("failed to parse crash report " + broken.string() + ": "));
    EXPECT_THAT(reports_posted(), IsEmpty());
    EXPECT_THAT(sidecar_names(), SizeIs(2));
}

class SubmitTest : public ReportsTest {
protected:
    // The bundle is taken by value and moved on, so a test can pass a temporary straight in.
    tavro::Result<void> submit(nlohmann::json bundle) {
        return app.run(reports::submit_support_report(app.handle(), std::move(bundle)));
    }
};

// The caller gets the error even though the report was saved. The 64-character signature is cut to
// 12 in the file name.
TEST_F(SubmitTest, WithoutAnActiveProfileKeepsAPendingFile) {
    set_active_profile(std::nullopt);
    auto submitted = submit({{"signature", std::string(64, 'b')}, {"log_slice", nlohmann::json::array()}});
    ASSERT_FALSE(submitted);
    EXPECT_EQ(submitted.error().message, "No active account profile");
    auto const names = sidecar_names();
    ASSERT_THAT(names, SizeIs(1));
    EXPECT_THAT(names[0], testing::EndsWith("-bbbbbbbbbbbb.json"));
}

// A 404 is final: the reason goes back to the caller and no pending file is written, unlike the
// missing profile above, where a later try could succeed.
TEST_F(SubmitTest, APermanentRefusalAnswersItsReasonAndKeepsNothing) {
    script_reports(404);
    auto submitted = submit({{"signature", "s"}});
    ASSERT_FALSE(submitted);
    EXPECT_EQ(submitted.error().message, "HTTP 404 Not Found");
    EXPECT_THAT(sidecar_names(), IsEmpty());
}

TEST_F(SubmitTest, ScrubsEveryTextButTheIdentifiers) {
    std::string const email = std::string("someone") + "@example.com";
    // Brace nesting decides the JSON shape here: {"Bearer abc"} becomes a one-element array, and
    // the extra pair around the log entry makes log_slice an array holding one object.
    auto submitted = submit({{"signature", email},
                             {"install_id", "/home/x"},
                             {"error", {{"message", "at /home/alice/x"}, {"stack", {"Bearer abc"}}}},
                             {"http", {{"body", email}}},
                             {"log_slice", {{{"module", "console"}, {"message", email}}}}});
    ASSERT_TRUE(submitted) << submitted.error().message;
    auto const posts = reports_posted();
    ASSERT_THAT(posts, SizeIs(1));
    auto const body = nlohmann::json::parse(posts[0].body);
    // The identifiers hold an e-mail address and a home path on purpose: they come through
    // unchanged, which shows that these keys are skipped and not merely free of matches.
    EXPECT_EQ(body.at("signature"), email);
    EXPECT_EQ(body.at("install_id"), "/home/x");
    // Just the folder with the user's name is replaced; the rest of the path stays readable.
    EXPECT_EQ(body.at("error").at("message"), "at $HOME/x");
    EXPECT_EQ(body.at("error").at("stack")[0], "Bearer [REDACTED]");
    EXPECT_EQ(body.at("http").at("body"), "[REDACTED_EMAIL]");
    EXPECT_EQ(body.at("log_slice")[0].at("message"), "[REDACTED_EMAIL]");
}

// The exemption depends on the value as well as the key. It covers a plain string; an object or
// array under the same key is walked and scrubbed like other content, so nested text cannot pass
// through unredacted.
TEST_F(SubmitTest, AnIdentifierKeyHoldingMoreThanATextIsScrubbed) {
    std::string const email = std::string("someone") + "@example.com";
    auto submitted = submit({{"signature", {{"note", email}}}, {"session_id_hash", {"/home/alice"}}});
    ASSERT_TRUE(submitted) << submitted.error().message;
    auto const posts = reports_posted();
    ASSERT_THAT(posts, SizeIs(1));
    auto const body = nlohmann::json::parse(posts[0].body);
    EXPECT_EQ(body.at("signature").at("note"), "[REDACTED_EMAIL]");
    EXPECT_EQ(body.at("session_id_hash")[0], "$HOME");
}

TEST_F(ReportsTest, IdsAreKeyedHashesOfInstallAndTheSessionAndNeverTheSalt) {
    auto ids = reports::get_support_report_ids(app.handle(), "session-A");
    ASSERT_TRUE(ids) << ids.error().message;
    auto salt = reports::support_salt(app.handle());
    ASSERT_TRUE(salt);
    // Comparing dumps of ordered JSON fixes the key order and shows that the answer has these two
    // fields and nothing else, so the salt is not among them.
    EXPECT_EQ(ids->dump(), nlohmann::ordered_json({{"install_id", reports::hmac_hex_prefix(*salt, "install")},
                                                   {"session_id_hash", reports::hmac_hex_prefix(*salt, "session-A")}})
                               .dump());
    // Another session changes its own hash but not the install id, which depends on the salt and a
    // fixed word.
    auto again = reports::get_support_report_ids(app.handle(), "session-B");
    EXPECT_EQ(again->at("install_id"), ids->at("install_id"));
    EXPECT_NE(again->at("session_id_hash"), ids->at("session_id_hash"));
}

// Secrets of every shape, home folders, e-mail addresses and UUIDs planted wherever a report picks
// up text: none reaches the vendor or the crash folder, and neither does the salt.
TEST_F(SweepTest, NoPlantedSecretLeavesInAnyBodyOrFile) {
    // Most entries carry the word CANARY inside the part that must vanish, so a half-redacted one
    // can still be found below. Those without it, such as the home path and the UUID, are searched
    // for as whole strings.
    std::vector<std::string> const secrets{
        std::string("sk_") + "live_" + "CANARY1",
        std::string("gh") + "p_" + "CANARY2abcdefghijklmnopqrst",
        std::string("AK") + "IA" + "CANARY3ABCDEFGHI",
        std::string("AI") + "za" + "CANARY4abcdefghijklmnopq",
        std::string("xo") + "xb-" + "CANARY5-1234",
        std::string("tavro") + "_" + "CANARY6abcd",
        std::string("wh") + "sec_" + "CANARY7",
        std::string("pk") + "_test_" + "CANARY8",
        "0x" + std::string(40, 'c'),
        std::string("eyJ") + "CANARY9." + "eyJpayload." + "sig",
        "/home/canaryuser",
        std::string("canary") + "@example.com",
        "3f2b8c1e-9d4a-4b6e-8f7a-1c2d3e4f5a6b",
        // The secret scanner's shapes.
        std::string("-----BEGIN RSA PRIV") + "ATE KEY-----\nCANARYPEMBODY10\n-----END RSA PRIV" + "ATE KEY-----",
        std::string("https://deploy:CANARY11p4ss!") + "word@host.example.com",
        std::string("postgres://app:CANARY12:ss#1") + "@db/prod",
        std::string("Authorization: Basic ") + "CANARY13dXNlcg==",
        std::string("AWS_SECRET_ACCESS_KEY=") + "CANARY14" + std::string(32, 'k'),
        std::string("_auth") + "Token=CANARY15abc",
        std::string("AS") + "IA" + "CANARY16ABCDEFGH",
        std::string("sk") + "-ant-api03-" + "CANARY17" + std::string(85, 'a'),
        std::string("sk") + "-proj-" + "CANARY18" + std::string(40, 'a'),
        std::string("sk") + "-" + "CANARY19" + std::string(40, 'a'),
        std::string("github") + "_pat_" + "CANARY20" + std::string(74, 'a'),
        std::string("gl") + "pat-" + "CANARY21" + std::string(12, 'a'),
        std::string("gl") + "sa_" + "CANARY22" + std::string(24, 'a') + "_0123abcd",
        std::string("np") + "m_" + "CANARY23" + std::string(28, 'a'),
        std::string("h") + "f_" + "CANARYxx" + std::string(26, 'a'),
        std::string("gs") + "k_" + "CANARY25" + std::string(44, 'a'),
        std::string("hv") + "s." + "CANARY26" + std::string(90, 'a'),
        std::string("dckr") + "_pat_" + "CANARY27" + std::string(19, 'a'),
        std::string("shp") + "at_" + "ca0a2700" + std::string(24, 'a'),
        std::string("S") + "G." + "CANARY29" + std::string(14, 'a') + "." + std::string(43, 'b'),
        std::string("fi") + "gd_" + "CANARY30" + std::string(32, 'a'),
        std::string("lin") + "_api_" + "CANARY31" + std::string(32, 'a'),
        std::string("nt") + "n_" + "12345678901" + "CANARY32" + std::string(27, 'a'),
        std::string("vc") + "p_" + "CANARY33" + std::string(16, 'a'),
        std::string("da") + "pi" + "ca0a3400" + std::string(24, 'a'),
        std::string("ops") + "_eyJ" + "CANARY35" + std::string(250, 'a'),
        std::string("xa") + "pp-1-CANARY36-1234567890-" + "abcdef0123",
        std::string("123456789") + ":AA" + "CANARY37" + std::string(25, 'a'),
        std::string("https://hooks.slack") + ".com/services/" + "T0CANARY38/B00000000/" + std::string(24, 'a'),
        std::string("https://discord") + ".com/api/webhooks/" + "123456789012345678/CANARY39",
    };
    std::string planted;
    // The space ends one secret before the next begins, so a rule that matches up to white space
    // does not swallow its neighbour.
    for (auto const& secret : secrets)
        planted += secret + " ";
    // Must come before the runtime report and the sweep, since automatic delivery is off while the
    // mode is Unset.
    reports::set_automatic_error_reports_enabled(true);

    // Identity-audit details, a runtime report, an unscrubbed submitted bundle and a panic.
    ASSERT_TRUE(tavro::identity_audit::append(app.handle(), "canary-profile", "event", planted));
    auto submitted = app.run(
        reports::submit_support_report(app.handle(), {{"signature", "s"},
                                                      {"error", {{"message", planted}}},
                                                      {"http", {{"body", planted}}},
                                                      {"log_slice", {{{"module", planted}, {"message", planted}}}}}));
    ASSERT_TRUE(submitted) << submitted.error().message;
    reports::report_runtime_error(app.handle(), "canary.kind", planted);
    // report_runtime_error returns no result to wait on, so the test waits until the vendor has
    // seen the submitted bundle and the runtime report.
    ASSERT_TRUE(vendor->server().wait_for_requests(2));
    // The earlier hook is saved before init runs and put back once the panic is over, so later
    // tests find it unchanged.
    auto previous = tavro::set_panic_hook([](tavro::PanicInfo const&) {});
    reports::init(app.handle(), {});
    // The panic is raised on its own thread and caught there, because an exception leaving a
    // thread function ends the process. The join makes sure the panic has been handled before the
    // sweep looks for its sidecar.
    std::thread([&] {
        try {
            tavro::panic(planted);
        } catch (tavro::PanicError const&) {
        }
    }).join();
    tavro::set_panic_hook(previous);
    reports::forget_app_for_testing();
    // Delivers the sidecar that the panic left, which adds the third post.
    ASSERT_TRUE(sweep());

    auto salt = reports::support_salt(app.handle());
    ASSERT_TRUE(salt);
    // Gathers the posted bodies and whatever is still in the crash folder, whatever its extension,
    // so both are searched alike.
    std::vector<std::string> texts;
    for (auto const& post : reports_posted())
        texts.push_back(post.body);
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(crash_folder(), error)) {
        std::ifstream in(entry.path());
        texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Without this lower bound the loop below could pass with nothing to search.
    ASSERT_GE(reports_posted().size(), 3u);  // submit, runtime report, the crash sidecar's delivery
    for (auto const& text : texts) {
        for (auto const& secret : secrets)
            EXPECT_THAT(text, testing::Not(HasSubstr(secret)));
        // The salt is searched for as hex, the form in which the auth store holds it.
        EXPECT_THAT(text, testing::Not(HasSubstr(tavro::hex_encode(*salt))));
        // The profile id given to the audit must not appear either. The bare marker checked next
        // also finds fragments, and the body of the key block, whose line breaks are escaped in
        // JSON and so differ from the planted string.
        EXPECT_THAT(text, testing::Not(HasSubstr("canary-profile")));
        EXPECT_THAT(text, testing::Not(HasSubstr("CANARY")));
    }
}

}  // namespace
