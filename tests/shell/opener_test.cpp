/*
 * Covers showing files in the file manager, finding and launching an application for a URL, and
 * reading the page's arguments for both. The reveal tests use a private D-Bus daemon: with a fake
 * file manager on it the items go there as URIs, otherwise their folders go to a recording
 * fallback opener. The application tests write desktop entries into a temporary folder and launch
 * a script that saves its arguments to a file, which the test waits for. The argument readers and
 * file_uri are checked as plain functions.
 */
#include "shell/opener.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/private_bus.hpp"
#include "support/recording_opener.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::shell {
namespace {

namespace fs = std::filesystem;

// The first argument is the list of URIs and the second a startup id. The (as&s) format in
// file_manager has to match this.
constexpr char const* kFileManagerXml = R"(<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>)";

// A file manager on the private bus that records the URIs it is asked to show.
std::unique_ptr<test::BusPeer> file_manager(std::string const& address, std::vector<std::string>& shown) {
    // The handler keeps a reference to the caller's vector, which must outlive the peer.
    // RevealTest resets the peer in TearDown, before its members are destroyed.
    return std::make_unique<test::BusPeer>(address, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                           kFileManagerXml, [&shown](std::string const&, GVariant* parameters) {
                                               g_autoptr(GVariantIter) uris = nullptr;
                                               char const* startup = nullptr;
                                               g_variant_get(parameters, "(as&s)", &uris, &startup);
                                               char const* uri = nullptr;
                                               // With &s each step lends a pointer into the
                                               // message, so nothing is freed here, and
                                               // emplace_back makes the copy that lasts.
                                               while (g_variant_iter_next(uris, "&s", &uri))
                                                   shown.emplace_back(uri);
                                               // ShowItems has no output, so success is an empty
                                               // tuple.
                                               return g_variant_new("()");
                                           });
}

// No file manager is on the bus unless a test creates m_manager, so the fallback path is what a
// test gets by default.
class RevealTest : public testing::Test {
protected:
    void SetUp() override {
        // Comes before any bus call, so that the answers are delivered on the context that
        // reveal() runs.
        g_main_context_push_thread_default(m_context);
        m_bus = test::PrivateBus::start();
        ASSERT_NE(m_bus, nullptr) << "dbus-daemon did not start";
        fs::create_directories(m_folder / "docs");
        // The space in the name makes the escaping of URIs visible. Each temporary stream closes
        // at the end of its statement, so the files exist before the test starts.
        std::ofstream(m_folder / "docs" / "a report.txt") << "a";
        std::ofstream(m_folder / "docs" / "b.txt") << "b";
        std::ofstream(m_folder / "c.txt") << "c";
    }
    void TearDown() override {
        // The peer leaves the bus before the daemon stops, and the context they used goes last.
        m_manager.reset();
        m_bus.reset();
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }

    // Only joins text and does not look at the disk, so it also serves for missing files and for
    // names already written in escaped form.
    std::string path(char const* relative) const { return (m_folder / relative).string(); }

    std::optional<Result<void>> reveal(std::vector<std::string> paths) {
        std::optional<Result<void>> answer;
        reveal_items(
            std::move(paths), m_fallback, [&](Result<void> shown) { answer = std::move(shown); }, m_bus->address());
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. On a timeout the optional comes back empty, which the tests check first.
        EXPECT_TRUE(test::run_until(m_context, [&] { return answer.has_value(); })) << "no answer from the bus";
        return answer;
    }

    test::TempAppData m_home;
    // Built from m_home, so it has to be declared after it: members are initialized in the order
    // of declaration.
    fs::path m_folder = m_home.root() / "files";
    GMainContext* m_context = g_main_context_new();
    std::unique_ptr<test::PrivateBus> m_bus;
    std::unique_ptr<test::BusPeer> m_manager;
    std::vector<std::string> m_shown;
    std::shared_ptr<test::RecordingOpener> m_fallback = std::make_shared<test::RecordingOpener>();
};

TEST_F(RevealTest, AsksTheFileManagerToShowTheItems) {
    m_manager = file_manager(m_bus->address(), m_shown);
    ASSERT_TRUE(m_manager->ready());
    auto const answer = reveal({path("docs/a report.txt"), path("c.txt")});
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(*answer) << answer->error().message;
    // Slashes stay and the space becomes %20. The URIs arrive in the order in which the paths were
    // given.
    EXPECT_EQ(m_shown, (std::vector<std::string>{"file://" + path("docs/a%20report.txt"), "file://" + path("c.txt")}));
    EXPECT_TRUE(m_fallback->opened().empty());
}

// Three items lie in two folders: the first two share docs, and c.txt lies directly in files. Each
// folder is opened once, in the order in which it first appears.
TEST_F(RevealTest, OpensEachFolderOnceWithoutAFileManager) {
    auto const answer = reveal({path("docs/a report.txt"), path("docs/b.txt"), path("c.txt")});
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(*answer) << answer->error().message;
    EXPECT_EQ(m_fallback->opened(),
              (std::vector<std::string>{"file://" + path("docs"), "file://" + m_folder.string()}));
}

// A bus that takes the connection and never says a word: the folder opens at the limit.
TEST_F(RevealTest, ASilentBusEndsInTheFolderAtTheLimit) {
    auto const socket_path = m_home.root() / "silent-bus";
    int const listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // accept() is never called. The kernel completes the connection from the backlog, so the
    // client gets through and then waits for a reply that does not come.
    ASSERT_EQ(::listen(listener, 4), 0);
    auto const started = std::chrono::steady_clock::now();
    std::optional<Result<void>> answer;
    // Called directly because the reveal() helper passes the address of the private bus.
    reveal_items(
        {path("c.txt")}, m_fallback, [&](Result<void> shown) { answer = std::move(shown); },
        "unix:path=" + socket_path.string());
    EXPECT_TRUE(test::run_until(m_context, [&] { return answer.has_value(); })) << "no answer";
    ::close(listener);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(*answer) << answer->error().message;
    // The lower bound shows that the answer came from waiting the limit out, not from a connection
    // that failed at once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4500));
    EXPECT_EQ(m_fallback->opened(), std::vector<std::string>{"file://" + m_folder.string()});
}

// With no file manager the fallback has to do the work, and its error reaches the caller
// unchanged.
TEST_F(RevealTest, AnswersTheFallbacksFailure) {
    m_fallback->fail_with("no application opens folders");
    auto const answer = reveal({path("c.txt")});
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().message, "no application opens folders");
}

TEST_F(RevealTest, RefusesAMissingItemBeforeShowingAnything) {
    m_manager = file_manager(m_bus->address(), m_shown);
    ASSERT_TRUE(m_manager->ready());
    auto const missing = path("docs/gone.txt");
    // The existing item comes first and a file manager is ready, so handling the items one at a
    // time would leave a trace in m_shown. All paths have to be checked before any is shown.
    auto const answer = reveal({path("c.txt"), missing});
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().kind, ErrorKind::NotFound);
    EXPECT_EQ(answer->error().message, "Path " + missing + " does not exist");
    EXPECT_TRUE(m_shown.empty());
    EXPECT_TRUE(m_fallback->opened().empty());
}

// Desktop entries in a folder of the test's own, over a script that writes down its arguments.
class ApplicationTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(m_folder);
        auto const script = m_folder / "record-arguments";
        // Writes one argument per line to a .part file and then renames it, so whoever waits for
        // the .out file never reads it half written. $0 is the script's own path, which puts the
        // output beside it.
        std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.out.part\"\n"
                                 "mv \"$0.out.part\" \"$0.out\"\n";
        // The script is launched as a program and needs the execute bit.
        fs::permissions(script, fs::perms::owner_all);
        // In a desktop entry %u takes one URL, %U several and %f a single local file. The entries
        // differ in this so that launch_with has both kinds to deal with.
        add_entry("viewer.desktop", "Link Viewer", script.string() + " %u");
        add_entry("org.example.Browser.desktop", "Browser", "/usr/bin/true %U");
        add_entry("files-only.desktop", "Files Only", "/usr/bin/true %f");
        // Same executable file name as viewer's script, but the id is what it is asked for.
        add_entry("record-arguments.desktop", "Other", "/usr/bin/true %u");
    }

    void add_entry(std::string const& file, std::string const& name, std::string const& exec) {
        std::ofstream(m_folder / file) << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << exec
                                       << "\n";
        // The list keeps the order of the add_entry calls, which matters when several entries
        // match the same executable.
        m_entries.push_back(m_folder / file);
    }

    // Folds success and failure into one string, the application's name or the error message, so a
    // test can compare either in one line.
    std::string lookup(std::string_view with) {
        auto found = find_application(with, m_entries);
        return found ? found->name() : found.error().message;
    }

    // What the script wrote, once it has run; empty if it never did.
    std::vector<std::string> recorded_arguments() {
        auto const output = m_folder / "record-arguments.out";
        // The launched script runs on its own, so its output is polled for: 200 tries 50 ms apart,
        // about 10 seconds at most. If the file never appears, the stream does not open and the
        // list stays empty.
        for (int attempt = 0; attempt < 200 && !fs::exists(output); ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(output);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    test::TempAppData m_home;
    fs::path m_folder = m_home.root() / "applications";
    std::vector<fs::path> m_entries;
};

// "record-arguments" is both the id of Other and the file name of the viewer's program, and the id
// wins; the full path can only mean the program and gives Link Viewer. "link viewer" matches the
// name whatever its case. "true" is the program of three entries, and the expected one, Browser,
// was added first.
TEST_F(ApplicationTest, FindsByIdThenExecutableThenName) {
    EXPECT_EQ(lookup("viewer"), "Link Viewer");
    EXPECT_EQ(lookup("viewer.desktop"), "Link Viewer");
    EXPECT_EQ(lookup("org.example.Browser"), "Browser");
    EXPECT_EQ(lookup("record-arguments"), "Other");
    EXPECT_EQ(lookup((m_folder / "record-arguments").string()), "Link Viewer");
    EXPECT_EQ(lookup("link viewer"), "Link Viewer");
    EXPECT_EQ(lookup("true"), "Browser");
}

TEST_F(ApplicationTest, RefusesAnUnknownApplication) {
    auto const found = find_application("no-such-app", m_entries);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(found.error().message, "Unknown application no-such-app");
    // A folder's program is not found under another folder's path.
    EXPECT_EQ(lookup("/opt/record-arguments"), "Unknown application /opt/record-arguments");
}

TEST_F(ApplicationTest, UnknownAmongTheInstalledApplications) {
    // Without a list of entries the installed applications are searched, so the name has to be one
    // that no machine would have.
    auto const found = find_application("tavro-no-such-application-anywhere");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message, "Unknown application tavro-no-such-application-anywhere");
}

TEST_F(ApplicationTest, LaunchesWithTheUrlAsOneArgument) {
    auto viewer = find_application("viewer", m_entries);
    ASSERT_TRUE(viewer) << viewer.error().message;
    // Holds a space, a command substitution, separators and quotes. Splitting the URL or passing
    // it through a shell would change the recorded lines, so finding this single string again
    // shows that it arrived whole.
    std::string const url = "https://example.com/a b?q=$(touch x);y&z='1'";
    ASSERT_TRUE(viewer->launch_with(url));
    EXPECT_EQ(recorded_arguments(), std::vector<std::string>{url});
}

// The lookup succeeds, and the refusal comes from launch_with, because the Exec line offers %f and
// no place for a URL.
TEST_F(ApplicationTest, RefusesAnApplicationThatTakesOnlyFiles) {
    auto files_only = find_application("files-only", m_entries);
    ASSERT_TRUE(files_only) << files_only.error().message;
    auto const launched = files_only->launch_with("https://example.com/");
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().message, "Files Only cannot open URLs");
}

struct OpenArgsCase {
    std::string_view label, args;
    std::string_view url, with;  // with "-": absent
    // Empty means that the arguments are accepted. When it is set, url and with are not compared.
    std::string_view error;
};

class ReadOpenUrlArgsTest : public testing::TestWithParam<OpenArgsCase> {};

TEST_P(ReadOpenUrlArgsTest, ReadsUrlAndApplication) {
    auto const& c = GetParam();
    auto const read = read_open_url_args(nlohmann::json::parse(c.args));
    if (!c.error.empty()) {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, c.error);
        return;
    }
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->url, c.url);
    if (c.with == "-") {
        EXPECT_FALSE(read->with.has_value());
    } else {
        EXPECT_EQ(read->with, std::string(c.with));
    }
}

// The message names the argument at fault: `url` when it is missing, not text or the input is no
// object, `with` when the URL is good but the application is not.
constexpr std::string_view kBadUrl = "invalid args `url` for command plugin:opener|open_url";
constexpr std::string_view kBadWith = "invalid args `with` for command plugin:opener|open_url";

// A null `with` counts as absent, whereas an empty string is refused: it names no application.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadOpenUrlArgsTest,
    testing::Values(OpenArgsCase{"url_only", R"({"url":"https://a.test"})", "https://a.test", "-", ""},
                    OpenArgsCase{"with_app", R"({"url":"https://a.test","with":"firefox"})", "https://a.test",
                                 "firefox", ""},
                    OpenArgsCase{"with_null", R"({"url":"https://a.test","with":null})", "https://a.test", "-", ""},
                    OpenArgsCase{"no_url", R"({"with":"firefox"})", "", "", kBadUrl},
                    OpenArgsCase{"url_number", R"({"url":1})", "", "", kBadUrl},
                    OpenArgsCase{"not_object", R"("https://a.test")", "", "", kBadUrl},
                    OpenArgsCase{"with_number", R"({"url":"https://a.test","with":1})", "", "", kBadWith},
                    OpenArgsCase{"with_empty", R"({"url":"https://a.test","with":""})", "", "", kBadWith}),
    [](auto const& info) { return std::string(info.param.label); });

struct RevealArgsCase {
    std::string_view label, args;
    // An empty list can stand for refusal because an empty `paths` is itself refused, so no
    // accepted row could expect one.
    std::vector<std::string> expected;  // empty: refused
};

class ReadRevealArgsTest : public testing::TestWithParam<RevealArgsCase> {};

TEST_P(ReadRevealArgsTest, ReadsAbsolutePaths) {
    auto const& c = GetParam();
    auto const read = read_reveal_args(nlohmann::json::parse(c.args));
    if (c.expected.empty()) {
        ASSERT_FALSE(read);
        // The message speaks of `paths` even when the page sent the single `path`.
        EXPECT_EQ(read.error().message, "invalid args `paths` for command plugin:opener|reveal_item_in_dir");
        return;
    }
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, c.expected);
}

// When both keys are present `paths` is used and `path` ignored. One relative or non-text entry
// refuses the whole list, so ["/tmp/a","a"] does not shrink to its first item. "~/a" is not
// expanded and counts as relative.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRevealArgsTest,
    testing::Values(RevealArgsCase{"one_path", R"({"path":"/tmp/a"})", {"/tmp/a"}},
                    RevealArgsCase{"several", R"({"paths":["/tmp/a","/tmp/b c"]})", {"/tmp/a", "/tmp/b c"}},
                    RevealArgsCase{"paths_win", R"({"paths":["/tmp/a"],"path":"/tmp/b"})", {"/tmp/a"}},
                    RevealArgsCase{"none", R"({})", {}}, RevealArgsCase{"empty_list", R"({"paths":[]})", {}},
                    RevealArgsCase{"relative", R"({"path":"docs/a"})", {}},
                    RevealArgsCase{"one_relative", R"({"paths":["/tmp/a","a"]})", {}},
                    RevealArgsCase{"not_text", R"({"paths":["/tmp/a",3]})", {}},
                    RevealArgsCase{"home_shorthand", R"({"path":"~/a"})", {}}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(FileUri, EscapesAbsolutePathsAndRefusesRelativeOnes) {
    // An unescaped # would start a fragment and a bare % would read as the start of an escape, so
    // they become %23 and %25; the slashes stay as they are.
    EXPECT_EQ(file_uri("/tmp/a b#c%d"), "file:///tmp/a%20b%23c%25d");
    EXPECT_FALSE(file_uri("relative/path"));
}

}  // namespace
}  // namespace tavro::shell
