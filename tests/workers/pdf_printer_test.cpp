// Printing HTML to PDF with stand-in printers on a private PATH (tests/support/fake_pdf_converters),
// and with Debian's chromium. Every printer runs under the sandbox launcher of the built
// executable, as the application runs it.
#include "workers/pdf_printer.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/process.hpp"
#include "sandbox/sandbox_test_support.hpp"
#include "support/fake_pdf_converters.hpp"
#include "support/scoped_variable.hpp"
#include "support/stand_in_server.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::pdf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kHtml = "<!DOCTYPE html><p>hi</p>";
// printf turns %% into one percent sign, so the file holds "%PDF-1.4 fake", which is the 13 bytes
// named in the success message. The body relies on $out being the path this printer was asked to
// write.
constexpr std::string_view kWritesPdf = "printf '%%PDF-1.4 fake' > \"$out\"";

class PdfPrinterTest : public testing::Test {
protected:
    // Runs after a test that stopped at an ASSERT as well, so a path through the printing that
    // leaves a private folder behind fails the test that took it.
    void TearDown() override { EXPECT_EQ(printers.temp_leftovers(), std::vector<std::string>{}); }

    // The limit counts for each printer, not for the whole call: in the hang test the first
    // printer uses it up and the next one still has time to print.
    Result<std::string> print(std::chrono::milliseconds limit = kConverterTimeLimit) {
        return write_pdf_from_html(output.string(), kHtml, limit, test::launcher_executable());
    }

    test::TempAppData home;  // made before the printers' TMPDIR, so it is no leftover of theirs
    test::FakePdfConverters printers;
    // Built from printers.root(), so it must stay declared after printers. The folders above the
    // file are not made here; the printing has to make them.
    fs::path output = printers.root() / "out" / "nested" / "doc.pdf";
};

TEST_F(PdfPrinterTest, FirstWorkingPrinterWinsAndTheRestAreNotTried) {
    printers.add("chromium", std::string(kWritesPdf));
    printers.add("wkhtmltopdf", "touch \"$out.second\"");
    auto printed = print();
    ASSERT_TRUE(printed) << printed.error().message;
    EXPECT_EQ(*printed, "Successfully wrote PDF: " + output.string() + " (13 bytes)");
    EXPECT_FALSE(fs::exists(output.string() + ".second"));
}

// The arguments up to the page, then what the body printed after them.
struct Printed {
    std::vector<std::string> args;
    std::vector<std::string> extra;
};
Printed split_at_page(std::vector<std::string> lines, std::string_view last_argument_prefix) {
    auto const page = std::find_if(lines.begin(), lines.end(),
                                   [&](std::string const& line) { return line.starts_with(last_argument_prefix); });
    if (page == lines.end()) return {std::move(lines), {}};
    return {{lines.begin(), page + 1}, {page + 1, lines.end()}};
}

TEST_F(PdfPrinterTest, BrowserRunsWithoutScriptsNetworkOrItsUsualProfile) {
    // The body looks into the profile while it still exists, since the folder is gone once print
    // returns. It writes three lines after the arguments: the preferences, the mode of the page
    // file and HOME. The echo after cat ends the preferences line, which has no line feed of its
    // own.
    printers.add("chromium", test::FakePdfConverters::writes_pdf_with_arguments(
                                 "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) "
                                 "cat \"${a#--user-data-dir=}/Default/Preferences\"; echo;; esac; done; "
                                 "stat -c %a \"$html\"; printf '%s\\n' \"$HOME\""));
    ASSERT_TRUE(print());
    auto const [args, extra] = split_at_page(test::FakePdfConverters::lines_after_header(output), "file://");
    // Guards the indexing below, both from the front and from the back.
    ASSERT_GE(args.size(), 7u);
    EXPECT_EQ(args[0], "--headless=new");
    EXPECT_EQ(args[1], "--disable-gpu");
    auto has = [&](std::string_view wanted) { return std::find(args.begin(), args.end(), wanted) != args.end(); };
    // Chromium goes round a proxy for loopback addresses by default; this entry takes that
    // exception away, so requests to local servers go to the proxy too.
    EXPECT_TRUE(has("--proxy-bypass-list=<-loopback>"));
    EXPECT_TRUE(has("--no-sandbox")) << "confined by the launcher instead";
    std::string profile;
    for (auto const& arg : args) {
        // 16 is the length of "--user-data-dir=", so what remains is the folder alone.
        if (arg.starts_with("--user-data-dir=")) profile = arg.substr(16);
        if (arg.starts_with("--proxy-server=")) {
            EXPECT_TRUE(arg.starts_with("--proxy-server=http://127.0.0.1:")) << arg;
        }
    }
    ASSERT_FALSE(profile.empty());
    EXPECT_FALSE(fs::exists(profile)) << "the fresh profile folder is removed";
    auto const private_folder = printers.temp().string() + "/tavro-pdf-";
    // The browser is told to write into a private folder and not to the requested path; the
    // finished file reaches that path only afterwards.
    EXPECT_TRUE(args[args.size() - 2].starts_with("--print-to-pdf=" + private_folder)) << args[args.size() - 2];
    EXPECT_TRUE(args.back().starts_with("file://" + private_folder)) << args.back();
    ASSERT_EQ(extra.size(), 3u);
    EXPECT_EQ(extra[0], R"({"profile":{"default_content_setting_values":{"javascript":2}}})") << "scripts off";
    // The page file is readable and writable by its owner only.
    EXPECT_EQ(extra[1], "600");
    EXPECT_TRUE(extra[2].starts_with(profile)) << "its home is inside its profile: " << extra[2];
}

TEST_F(PdfPrinterTest, WkhtmltopdfRunsWithoutScriptsOrNetwork) {
    printers.add("wkhtmltopdf", test::FakePdfConverters::writes_pdf_with_arguments());
    ASSERT_TRUE(print());
    auto const args = test::FakePdfConverters::lines_after_header(output);
    // The exact count also catches an added argument. The last one, args[5], is the file to write,
    // and like the browser's it lies in the private folder.
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[0], "--quiet");
    EXPECT_EQ(args[1], "--disable-javascript");
    EXPECT_EQ(args[2], "--proxy");
    EXPECT_TRUE(args[3].starts_with("http://127.0.0.1:"));
    EXPECT_TRUE(args[5].starts_with(printers.temp().string() + "/tavro-pdf-")) << args[5];
}

// A model's page names local files; the printer, confined, cannot open them, nor write anywhere
// but its own folders, nor see the application's environment.
class ConfinedPrinter : public PdfPrinterTest, public testing::WithParamInterface<char const*> {};

TEST_P(ConfinedPrinter, CannotOpenTheHomesFilesOrWriteOutside) {
    auto const canary = home.home() / ".ssh" / "id_rsa";
    // The file has to exist: cat fails on a missing file as well, and that would read as "refused"
    // without any confinement.
    fs::create_directories(canary.parent_path());
    std::ofstream(canary) << "secret key";
    // Set in the test's own process, where a printer started with an inherited environment would
    // find it.
    test::ScopedVariable secret("TAVRO_PRINTER_PROBE_SECRET", "s3cret");
    // The printer reports what it could do inside a file that passes as a PDF: after the header
    // come one line for the reading, one for the writing and the number of environment lines that
    // hold PROBE_SECRET. grep -c prints 0 when nothing matches, so the third line is there in both
    // cases.
    printers.add(GetParam(), "if cat '" + canary.string() +
                                 "' > /dev/null 2>&1; then r=opened; else r=refused; fi\n"
                                 "if echo x > '" +
                                 (home.home() / "written").string() +
                                 "' 2> /dev/null; then w=wrote; else w=refused; fi\n"
                                 "printf '%%PDF-1.4\\n%s\\n%s\\n%s\\n' \"$r\" \"$w\" "
                                 "\"$(env | grep -c PROBE_SECRET)\" > \"$out\"");
    auto printed = print();
    ASSERT_TRUE(printed) << printed.error().message;
    EXPECT_EQ(test::FakePdfConverters::lines_after_header(output),
              (std::vector<std::string>{"refused", "refused", "0"}));
    EXPECT_FALSE(fs::exists(home.home() / "written"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConfinedPrinter, testing::Values("chromium", "wkhtmltopdf"));

TEST_F(PdfPrinterTest, RefusedConfinementPrintsNothing) {
    // Both printers would succeed if they were started, so the missing output at the end comes
    // from the launcher's refusal alone.
    printers.add("chromium", std::string(kWritesPdf));
    printers.add("wkhtmltopdf", std::string(kWritesPdf));
    // A launcher that cannot confine answers as the real one does: its line, then 69.
    auto const launcher = printers.root() / "refusing-launcher";
    // The launcher adds one line here at each start, so the number of line feeds is the number of
    // printers attempted.
    auto const runs = printers.root() / "launcher-runs";
    std::ofstream(launcher) << "#!/bin/sh\necho run >> '" << runs.string()
                            << "'\necho 'Tavro sandbox launcher: landlock_create_ruleset: Function not implemented (os "
                               "error 38)' >&2\nexit 69\n";
    fs::permissions(launcher, fs::perms::owner_all);
    auto printed = write_pdf_from_html(output.string(), kHtml, kConverterTimeLimit, launcher);
    ASSERT_FALSE(printed);
    // The launcher's own prefix, "Tavro sandbox launcher: ", is taken off and the rest of its line
    // is passed on. A refusal ends the whole call, unlike a printer that fails, because the next
    // printer would need the same launcher.
    EXPECT_EQ(printed.error().message,
              "The PDF converter could not be confined, so nothing was printed: landlock_create_ruleset: Function not "
              "implemented (os error 38)");
    EXPECT_FALSE(fs::exists(output));
    std::ifstream in(runs);
    EXPECT_EQ(std::count(std::istreambuf_iterator<char>(in), {}, '\n'), 1) << "the second printer is not tried";
}

struct FailureCase {
    // Becomes the last part of the test's name, so it must be unique and keep to letters, digits
    // and underscores.
    char const* label;
    char const* body;
    char const* expected;  // "{out}" stands for the output path
};

// Replaces the first "{out}" only, five characters long; a text without it comes back unchanged.
std::string with_output(std::string text, fs::path const& output) {
    if (auto at = text.find("{out}"); at != std::string::npos) text.replace(at, 5, output.string());
    return text;
}

class PdfPrinterFailure : public PdfPrinterTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(PdfPrinterFailure, NamesWhatWentWrong) {
    printers.add("chromium", GetParam().body);
    auto printed = print();
    ASSERT_FALSE(printed);
    EXPECT_EQ(printed.error().message, with_output(GetParam().expected, output));
    EXPECT_FALSE(fs::exists(output)) << "only a PDF reaches the path";
}

// There are two kinds of failure here. A printer that exits with an error or dies by a signal goes
// into the list of failed converters, with its stderr trimmed, and None stands where a signal left
// no exit code. A printer that exits with 0 is judged by its file: "<html>" is rejected by its
// first four bytes, 60, 104, 116 and 109 for "<htm", while two bytes already count as empty,
// before any header is compared.
INSTANTIATE_TEST_SUITE_P(
    Cases, PdfPrinterFailure,
    testing::Values(
        FailureCase{"ExitCodeWithStderr", "echo '  no display  ' >&2; exit 3",
                    "PDF converters were present but failed:\n  - chromium: exit Some(3): no display"},
        FailureCase{"KilledBySignal", "kill -9 $$",
                    "PDF converters were present but failed:\n  - chromium: exit None: "},
        FailureCase{"HtmlInsteadOfPdf", "printf '<html>' > \"$out\"",
                    "Converter produced a file at '{out}' but it is not a valid PDF (header: [60, 104, 116, 109])"},
        FailureCase{"TwoBytes", "printf '%%P' > \"$out\"", "Converter produced an empty file at '{out}' (2B)"},
        FailureCase{"ExitZeroWithoutFile", "exit 0",
                    "PDF was not created at '{out}': No such file or directory (os error 2)"}),
    [](testing::TestParamInfo<FailureCase> const& info) { return info.param.label; });

TEST_F(PdfPrinterTest, ExitZeroWithoutFileStopsThere) {
    // Exit code 0 without a file ends the search, where a non-zero code would move on to the next
    // printer. wkhtmltopdf would have worked, so its absence from the outcome shows that it was
    // not tried.
    printers.add("chromium", "exit 0");
    printers.add("wkhtmltopdf", std::string(kWritesPdf));
    auto printed = print();
    ASSERT_FALSE(printed);
    EXPECT_TRUE(printed.error().message.starts_with("PDF was not created at")) << printed.error().message;
    EXPECT_FALSE(fs::exists(output));
}

TEST_F(PdfPrinterTest, HangIsKilledAtTheLimitAndTheNextPrinterTried) {
    // exec puts sleep in the place of the shell, so the kill reaches the hanging program itself
    // and leaves no child behind.
    printers.add("google-chrome", "exec sleep 60");
    printers.add("wkhtmltopdf", std::string(kWritesPdf));
    // Long enough for the launcher to start the printer that works.
    auto printed = print(5s);
    ASSERT_TRUE(printed) << printed.error().message;
    // google-chrome from the first half is still there. With this second browser added and
    // wkhtmltopdf removed, every printer left hangs, and the error has one line for each.
    printers.add("google-chrome-stable", "exec sleep 60");
    fs::remove(printers.bin() / "wkhtmltopdf");
    // Both hang: nothing has to start within the limit now.
    printed = print(1s);
    ASSERT_FALSE(printed);
    EXPECT_EQ(printed.error().message,
              "PDF converters were present but failed:\n  - chromium: conversion timed out\n  - chromium: conversion "
              "timed out");
}

TEST_F(PdfPrinterTest, TwoFailingBrowsersAreBothListed) {
    // Both lines say "chromium", since the message names the kind of printer and not the program
    // file; the exit codes and the stderr texts tell the two apart.
    printers.add("google-chrome", "echo first >&2; exit 1");
    printers.add("chromium-browser", "echo second >&2; exit 2");
    auto printed = print();
    ASSERT_FALSE(printed);
    EXPECT_EQ(printed.error().message,
              "PDF converters were present but failed:\n  - chromium: exit Some(1): first\n  - chromium: exit Some(2): "
              "second");
}

TEST_F(PdfPrinterTest, NoPrinterStillMakesTheParentFolders) {
    auto printed = print();
    ASSERT_FALSE(printed);
    EXPECT_EQ(printed.error().message,
              "No PDF converter found. Install Google Chrome, Chromium, or wkhtmltopdf and retry.");
    // The folders are there although nothing could print, so they are made even when the search
    // for a printer finds none.
    EXPECT_TRUE(fs::is_directory(output.parent_path()));
}

TEST_F(PdfPrinterTest, CandidatesNeedAnExecuteBitAndComeInTableOrder) {
    printers.add("wkhtmltopdf", "exit 0");
    printers.add("chromium", "exit 0");
    ::chmod((printers.bin() / "chromium").c_str(), 0640);
    // A folder normally has execute bits too, so the bit alone is not enough: a candidate must
    // also not be a directory.
    fs::create_directories(printers.bin() / "google-chrome");
    // Searches again at each call, so a change of mode between two calls shows.
    auto names = [] {
        std::vector<std::string> found;
        for (auto const& converter : converter_candidates())
            found.push_back(converter.path.filename().string());
        return found;
    };
    EXPECT_EQ(names(), std::vector<std::string>{"wkhtmltopdf"});
    ::chmod((printers.bin() / "chromium").c_str(), 0650);
    // 0650 gives execute to the group only, and that is enough. chromium now comes first although
    // wkhtmltopdf was added first, so the order is that of the table.
    EXPECT_EQ(names(), (std::vector<std::string>{"chromium", "wkhtmltopdf"}));
}

// The real printer (Debian's chromium, from scripts/debian-packages.txt): a PDF comes out of a
// page that points at a file of the home from every kind of element, and the file is never
// opened; the page's script does not run (it would change the paper size) and nothing reaches the
// loopback server.
void print_real_page() {
    ASSERT_FALSE(converter_candidates().empty()) << "no chromium: see scripts/debian-packages.txt";
    test::TempAppData home;
    auto const canary = home.home() / "canary.txt";
    std::ofstream(canary) << "body { background: red }";
    // Non-blocking, so the read at the end returns at once with -1 when no event is waiting.
    UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    // The watch is set after the canary was written; earlier, the test's own opening of the file
    // would be recorded as well.
    ASSERT_GE(::inotify_add_watch(watch.get(), canary.c_str(), IN_OPEN | IN_ACCESS), 0);
    auto server = support::StandInServer::start();
    server->on("*", "/image.png", support::Reply::text(200, "x"));
    server->on("*", "/script", support::Reply::text(200, "x"));
    auto const file = "file://" + canary.string();
    auto const output = home.root() / "out" / "page.pdf";
    std::string const html = "<!DOCTYPE html><html><head><link rel=\"stylesheet\" href=\"" + file +
                             "\"></head><body><p>Printed</p><iframe src=\"" + file + "\"></iframe><img src=\"" + file +
                             "\"><object data=\"" + file + "\"></object><img src=\"" + server->origin() +
                             "/image.png\"><script>document.write('<style>@page{size:100mm 50mm}</style>');fetch('" +
                             server->origin() + "/script');</script></body></html>";
    auto printed = write_pdf_from_html(output.string(), html, kConverterTimeLimit, test::launcher_executable());
    ASSERT_TRUE(printed) << printed.error().message;
    std::ifstream in(output, std::ios::binary);
    std::string const pdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(pdf.starts_with("%PDF"));
    // 612 by 792 points at 72 to the inch is 8.5 by 11 inches, the default paper. Had the script
    // run, 100 by 50 mm would give about 283 by 142.
    EXPECT_NE(pdf.find("/MediaBox [0 0 612 792]"), std::string::npos) << "the script changed the paper size";
    EXPECT_TRUE(server->requests().empty());
    inotify_event event{};
    EXPECT_LT(::read(watch.get(), &event, sizeof event), 0) << "the canary was opened";
}

// The next test selects this one by its full name in a filter, so a new name has to be put there
// too.
TEST(PdfPrinterReal, PrintsWithoutOpeningLocalFilesFetchingOrRunningScripts) { print_real_page(); }

// As an ordinary user too. Run as root, this test runs the one above again as nobody, in a child
// run of this test binary.
TEST(PdfPrinterReal, PrintsAsAnOrdinaryUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test above already printed as this ordinary user";
    SpawnOptions options;
    options.program = "/usr/bin/setpriv";
    // The link is read here, in the test process, where it names this test binary; handed over as
    // /proc/self/exe it would point at setpriv. --clear-groups drops root's additional groups, and
    // "--" ends setpriv's own options.
    options.args = {"--reuid=65534",
                    "--regid=65534",
                    "--clear-groups",
                    "--",
                    fs::read_symlink("/proc/self/exe").string(),
                    "--gtest_filter=PdfPrinterReal.PrintsWithoutOpeningLocalFilesFetchingOrRunningScripts"};
    options.environment = Environment::current();
    // The child needs a temporary folder that an ordinary user can write to, which root's own
    // TMPDIR need not be.
    options.environment.set("TMPDIR", "/tmp");
    auto ran = run_and_capture(std::move(options));
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_TRUE(ran->status.success()) << ran->stdout_text << ran->stderr_text;
    // The exit status alone is not enough: a filter that matches no test also ends with success,
    // so the output must say that one test passed.
    EXPECT_NE(ran->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << ran->stdout_text;
}

}  // namespace
}  // namespace tavro::pdf
