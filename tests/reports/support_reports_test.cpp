/*
 * Checks support reports through a fixture app: runtime errors, which follow the automatic-reports
 * setting (unset holds a pending file, on posts, off drops), and panics, which an installed hook
 * turns into a crash file and an event. Outcomes are read back from the JSON files in the crash
 * folder, the posted requests, the app's events and the captured log. The setting and the panic
 * hook outlive a single test, so the two fixtures put them back before the base fixture is torn
 * down.
 */
#include "reports/support_reports.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/panic.hpp"
#include "reports/redaction.hpp"
#include "reports/reports_fixture.hpp"
#include "support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
namespace reports = tavro::reports;
using tavro::PanicInfo;
using tavro::test::ReportsTest;
using testing::HasSubstr;
using testing::SizeIs;

// Binary mode keeps the bytes unchanged, so a file can be compared with an event payload exactly.
// A file that cannot be opened gives an empty string, which the JSON parse then rejects by
// throwing.
std::string read(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- Runtime reports ----

class RuntimeReportTest : public ReportsTest {
protected:
    // The setting belongs to the process, not to the app of one test: left on or off, it would
    // decide the path of reports in later tests.
    void TearDown() override {
        reports::set_automatic_reports_for_testing(reports::AutomaticReports::Unset);
        ReportsTest::TearDown();
    }
    // Background deliveries end with their file; a guard against a hung task, not a timing.
    void wait_for_sidecars(std::size_t count) {
        // Gives up without a failure after 10,000 naps of at least 1 ms, so the caller must still
        // assert the number of files.
        for (int i = 0; i < 10'000 && sidecar_names().size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // As a member it is in place before the test body and until after TearDown, so lines logged by
    // background deliveries are caught as well.
    tavro::test::LogCapture logs;
};

TEST_F(RuntimeReportTest, HeldUntilTheSettingIsKnownAndEachSignatureOnce) {
    reports::set_automatic_reports_for_testing(reports::AutomaticReports::Unset);
    reports::report_runtime_error(app.handle(), "provider_runtime.crash_loop", "lost a@example.com");
    auto const first = sidecar_names();
    ASSERT_THAT(first, SizeIs(1));
    // The struct is zeroed first: if the file had vanished, the failed stat would give inode 0
    // instead of an indeterminate number.
    auto const inode = [&] {
        struct stat info{};
        ::stat((crash_folder() / first[0]).c_str(), &info);
        return info.st_ino;
    };
    auto const written = inode();
    // A repeat would be written again under the same name (same second, same signature): the file
    // being the very one written first shows it was not.
    reports::report_runtime_error(app.handle(), "provider_runtime.crash_loop", "lost a@example.com");
    EXPECT_EQ(inode(), written);
    // Another address but the same report: both messages become "lost [REDACTED_EMAIL]" before the
    // signature is taken, so this one counts as a repeat.
    reports::report_runtime_error(app.handle(), "provider_runtime.crash_loop", "lost b@example.org");
    EXPECT_EQ(inode(), written);
    reports::report_runtime_error(app.handle(), "provider_runtime.crash_loop", "another message");
    auto const names = sidecar_names();
    ASSERT_THAT(names, SizeIs(2));
    // A set, so the check does not rest on the order in which the two names are listed.
    std::set<std::string> messages;
    for (auto const& name : names) {
        EXPECT_TRUE(name.starts_with("pending-")) << name;
        auto const body = nlohmann::json::parse(read(crash_folder() / name));
        messages.insert(body.at("error").at("message").get<std::string>());
        EXPECT_EQ(body.at("error").at("kind"), "provider_runtime.crash_loop");
        EXPECT_EQ(body.at("crash_recovery"), false);
        EXPECT_EQ(body.at("error").at("stack"), nlohmann::json::array());
        // The name ends in 12 signature characters plus the 5 of ".json", so the signature part
        // starts 17 characters from the end.
        EXPECT_EQ(body.at("signature").get<std::string>().substr(0, 12), name.substr(name.size() - 17, 12));
    }
    EXPECT_EQ(messages, (std::set<std::string>{"lost [REDACTED_EMAIL]", "another message"}));
    EXPECT_TRUE(reports_posted().empty());
}

TEST_F(RuntimeReportTest, OnDeliversInTheBackground) {
    reports::set_automatic_error_reports_enabled(true);
    reports::report_runtime_error(app.handle(), "provider_runtime.crash_loop", "looping");
    // The report call does not wait for its delivery, so the recorded requests may be read only
    // once the server has seen one.
    ASSERT_TRUE(vendor->server().wait_for_requests(1));
    auto const posts = reports_posted();
    ASSERT_THAT(posts, SizeIs(1));
    auto const body = nlohmann::json::parse(posts[0].body);
    EXPECT_EQ(body.at("error").at("message"), "looping");
    auto salt = reports::support_salt(app.handle());
    ASSERT_TRUE(salt);
    // The hash is keyed with the app's own salt and a fixed label. Panic records use
    // "panic-session" instead, so the two kinds carry different hashes under one salt.
    EXPECT_EQ(body.at("session_id_hash"), reports::hmac_hex_prefix(*salt, "runtime-session"));
    EXPECT_EQ(body.at("signature"), reports::runtime_signature("provider_runtime.crash_loop", "looping"));
    EXPECT_EQ(posts[0].header("Authorization"), "Bearer access-1");
}

// The set of remembered signatures is bounded at 256 and shared by the process, hence the clearing
// first: leftovers would move the point at which it empties.
TEST(RuntimeSignatures, TheTwoHundredFiftySeventhEmptiesTheSet) {
    reports::forget_runtime_signatures_for_testing();
    for (int i = 0; i < 256; ++i)
        ASSERT_TRUE(reports::remember_runtime_signature("sig" + std::to_string(i)));
    EXPECT_FALSE(reports::remember_runtime_signature("sig0"));
    // sig0 to sig255 fill the set. sig256 is new and finds it full, so the set is emptied before
    // sig256 goes in; sig0 is then unknown again and a repeat of it would be reported once more.
    EXPECT_TRUE(reports::remember_runtime_signature("sig256"));
    EXPECT_TRUE(reports::remember_runtime_signature("sig0"));
}

TEST_F(RuntimeReportTest, OffDropsWithAWarningNamingTheKind) {
    reports::set_automatic_error_reports_enabled(false);
    reports::report_runtime_error(app.handle(), "provider_runtime.restart_failed", "boom");
    EXPECT_THAT(logs.lines_containing("[support-report] runtime report 'provider_runtime.restart_failed' not sent: "
                                      "automatic error reports are off"),
                SizeIs(1));
    // A dropped report leaves no trace on disk: even the folder is not created.
    EXPECT_FALSE(fs::exists(crash_folder()));
    EXPECT_TRUE(reports_posted().empty());
}

TEST_F(RuntimeReportTest, ThreeServerErrorsDeferOnceToAPendingFile) {
    reports::set_automatic_error_reports_enabled(true);
    script_reports(503, 3);
    reports::report_runtime_error(app.handle(), "provider_runtime.output_channel_lost", "channel gone");
    ASSERT_TRUE(logs.wait_for("deferred for retry"));
    EXPECT_THAT(logs.lines_containing("[support-report] runtime report 'provider_runtime.output_channel_lost' deferred "
                                      "for retry: HTTP 503 Service Unavailable"),
                SizeIs(1));
    EXPECT_EQ(reports_posted().size(), 3u);
    // Three attempts have two gaps between them, so two waits are recorded; after the third
    // failure no further wait follows and the report goes to a file.
    EXPECT_EQ(timers.waits(), (std::vector<std::int64_t>{1, 4}));
    // The log line alone does not show that the file is there yet, so the file gets its own wait.
    wait_for_sidecars(1);
    auto const names = sidecar_names();
    ASSERT_THAT(names, SizeIs(1));
    EXPECT_TRUE(names[0].starts_with("pending-")) << names[0];
}

// ---- The crash handler ----

class CrashHandlerTest : public ReportsTest {
protected:
    void SetUp() override {
        ReportsTest::SetUp();
        // The recording hook is what the crash handler finds installed, so it becomes "previous".
        m_restore = tavro::set_panic_hook([this](PanicInfo const& info) {
            // The hook runs on the panicking thread while the test thread may read the list.
            std::lock_guard lock(m_mutex);
            m_previous_calls.push_back(std::string(info.message));
        });
        // Must come after the recording hook is set: init keeps the hook it finds as the previous
        // one. In the reverse order the recorder would replace the crash handler and no file would
        // be written.
        reports::init(app.handle(), reports::BuildFacts{.app_version = "1.2.3", .shell_version = "2.50.6"});
    }
    // The recording hook captures this fixture, so it has to be out of place before the fixture
    // goes. The app is forgotten before the base teardown for the same reason.
    void TearDown() override {
        tavro::set_panic_hook(m_restore);
        reports::forget_app_for_testing();
        ReportsTest::TearDown();
    }
    // Panics on a worker thread; the panic unwinds as PanicError and that thread lives on.
    void panic_on_worker(std::string message) {
        // The catch is needed because an exception leaving a thread function ends the process.
        // After the join the handler has finished, so files, events and previous calls can be read
        // without waiting.
        std::thread worker([message = std::move(message)] {
            try {
                tavro::panic(message);
            } catch (tavro::PanicError const&) {
            }
        });
        worker.join();
    }
    std::vector<std::string> previous_calls() {
        std::lock_guard lock(m_mutex);
        return m_previous_calls;
    }

    std::mutex m_mutex;
    std::vector<std::string> m_previous_calls;
    tavro::PanicHook m_restore;
};

TEST_F(CrashHandlerTest, WritesASidecarEmitsTheEventAndCallsThePreviousHook) {
    tavro::test::LogCapture logs;
    panic_on_worker("index 3 out of range for /home/alice/data");
    auto const names = sidecar_names();
    ASSERT_THAT(names, SizeIs(1));
    auto const text = read(crash_folder() / names[0]);
    // The ordered type keeps the keys as they stand in the file; plain nlohmann::json would sort
    // them and hide a change of order.
    auto const record = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto const& [key, value] : record.items())
        keys.push_back(key);
    EXPECT_THAT(keys, testing::ElementsAre("schema_version", "signature", "install_id", "session_id_hash",
                                           "app_version", "shell_version", "os", "arch", "timestamp", "crash_recovery",
                                           "truncated", "error", "log_slice"));
    EXPECT_EQ(record.at("error").at("message"), "index 3 out of range for $HOME/data");
    EXPECT_EQ(record.at("error").at("kind"), "panic");
    ASSERT_THAT(record.at("error").at("stack"), SizeIs(1));
    EXPECT_THAT(record.at("error").at("stack")[0].get<std::string>(), HasSubstr("support_reports_test.cpp:"));
    EXPECT_EQ(record.at("crash_recovery"), true);
    EXPECT_EQ(record.at("app_version"), "1.2.3");
    auto const signature = record.at("signature").get<std::string>();
    // "crash-" takes 6 characters, then come 10 taken from the name itself, so their value is not
    // checked, then 12 of the signature.
    EXPECT_EQ(names[0], "crash-" + names[0].substr(6, 10) + "-" + signature.substr(0, 12) + ".json");
    // The signature comes from the redacted message and the first frame, so it can be computed
    // again from the record alone.
    EXPECT_EQ(signature, reports::crash_signature(record.at("error").at("message").get<std::string>(),
                                                  record.at("error").at("stack")[0].get<std::string>()));
    auto salt = reports::support_salt(app.handle());
    ASSERT_TRUE(salt);
    EXPECT_EQ(record.at("install_id"), reports::hmac_hex_prefix(*salt, "install"));
    EXPECT_EQ(record.at("session_id_hash"), reports::hmac_hex_prefix(*salt, "panic-session"));

    auto const events = app.events().events_named(reports::kPanicReportEvent);
    ASSERT_THAT(events, SizeIs(1));
    EXPECT_EQ(events[0].payload, text);
    // The previous hook gets the message as it was raised, with the home path still in it;
    // redaction applies to the record.
    EXPECT_EQ(previous_calls(), (std::vector<std::string>{"index 3 out of range for /home/alice/data"}));
    EXPECT_THAT(logs.lines_containing("[support-report] wrote panic sidecar "), SizeIs(1));
}

// The reduced file keeps 4,096 characters of the 6,000,000 and no stack, and says so in
// "truncated". The signature is the same in both forms, so file and event can still be matched.
TEST_F(CrashHandlerTest, AnOversizedRecordIsReducedOnDiskButWholeInTheEvent) {
    panic_on_worker(std::string(6'000'000, 'm'));
    auto const names = sidecar_names();
    ASSERT_THAT(names, SizeIs(1));
    auto const reduced = nlohmann::json::parse(read(crash_folder() / names[0]));
    EXPECT_EQ(reduced.at("truncated"), true);
    EXPECT_EQ(reduced.at("error").at("message").get<std::string>().size(), 4096u);
    EXPECT_EQ(reduced.at("error").at("stack"), nlohmann::json::array());
    auto const events = app.events().events_named(reports::kPanicReportEvent);
    ASSERT_THAT(events, SizeIs(1));
    auto const full = events[0].payload_json();
    EXPECT_EQ(full.at("truncated"), false);
    EXPECT_EQ(full.at("error").at("message").get<std::string>().size(), 6'000'000u);
    EXPECT_EQ(full.at("signature"), reduced.at("signature"));
}

TEST_F(CrashHandlerTest, AnUnwritableDataFolderStillEmitsAndCallsThePreviousHook) {
    // A plain file where the folder should be: it cannot be created.
    fs::create_directories(crash_folder().parent_path());
    std::ofstream(crash_folder()) << "not a folder";
    panic_on_worker("no folder");
    EXPECT_TRUE(fs::is_regular_file(crash_folder()));
    EXPECT_THAT(app.events().events_named(reports::kPanicReportEvent), SizeIs(1));
    EXPECT_EQ(previous_calls(), (std::vector<std::string>{"no folder"}));
}

TEST_F(CrashHandlerTest, APanicInsideTheHandlerGoesStraightToThePreviousHook) {
    // The listener panics while the outer panic is being handled. Going through the handler again
    // would emit the event again and recurse, so the inner panic skips it: it reaches the previous
    // hook first, writes no file, and the outer one still completes.
    auto listening = app.events().listen(std::string(reports::kPanicReportEvent),
                                         [](nlohmann::json const&) { tavro::panic("inside the handler"); });
    panic_on_worker("outer");
    EXPECT_EQ(previous_calls(), (std::vector<std::string>{"inside the handler", "outer"}));
    EXPECT_THAT(sidecar_names(), SizeIs(1));
}

TEST_F(CrashHandlerTest, AFailingTaskEndsAtTheRunTimeAndTheProcessLivesOn) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // The promise is passed as a parameter because parameters are copied into the coroutine frame;
    // a capture would live in the temporary lambda, which may be gone when the body runs.
    tavro::spawn_detached(app.runtime().executor(),
                          [](std::shared_ptr<std::promise<void>> signal) -> boost::asio::awaitable<void> {
                              // The failed assertion unwinds past co_return, so the signal is
                              // given by a destructor. The hook has run by then, and its records
                              // are complete when the future is ready.
                              struct Signal {
                                  std::shared_ptr<std::promise<void>> promise;
                                  ~Signal() { promise->set_value(); }
                              } guard{std::move(signal)};
                              TAVRO_ASSERT(1 + 1 == 3);
                              co_return;
                          }(done));
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(previous_calls(), (std::vector<std::string>{"assertion failed: 1 + 1 == 3"}));
    EXPECT_THAT(sidecar_names(), SizeIs(1));
}

}  // namespace
