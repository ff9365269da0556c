// Printing HTML to PDF with stand-in printers on a private PATH (tests/support/fake_pdf_converters),
// and, when Debian's chromium or wkhtmltopdf is installed, with the real one.
#include "workers/pdf_printer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/fake_pdf_converters.hpp"
#include "support/stand_in_server.hpp"

namespace tavro::pdf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kHtml = "<!DOCTYPE html><p>hi</p>";
constexpr std::string_view kWritesPdf = "printf '%%PDF-1.4 fake' > \"$out\"";

class PdfPrinterTest : public testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(printers.temp_leftovers(), std::vector<std::string>{}); }

    Result<std::string> print(std::chrono::milliseconds limit = kConverterTimeLimit) {
        return write_pdf_from_html(output.string(), kHtml, limit);
    }

    test::FakePdfConverters printers;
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

TEST_F(PdfPrinterTest, BrowserRunsWithoutScriptsNetworkOrItsUsualProfile) {
    printers.add("chromium", "stat -c %a \"$html\" > \"$out.mode\"\n" + std::string(kWritesPdf));
    ASSERT_TRUE(print());
    auto const args = printers.recorded_args("chromium");
    ASSERT_GE(args.size(), 8u);
    EXPECT_EQ(args[0], "--headless=new");
    EXPECT_EQ(args[1], "--disable-gpu");
    auto has = [&](std::string_view wanted) { return std::find(args.begin(), args.end(), wanted) != args.end(); };
    EXPECT_TRUE(has("--blink-settings=scriptEnabled=false"));
    EXPECT_TRUE(has("--proxy-bypass-list=<-loopback>"));
    EXPECT_EQ(has("--no-sandbox"), ::geteuid() == 0);
    std::string profile;
    for (auto const& arg : args) {
        if (arg.starts_with("--user-data-dir=")) profile = arg.substr(16);
        if (arg.starts_with("--proxy-server=")) {
            EXPECT_TRUE(arg.starts_with("--proxy-server=http://127.0.0.1:")) << arg;
        }
    }
    ASSERT_FALSE(profile.empty());
    EXPECT_FALSE(fs::exists(profile)) << "the fresh profile folder is removed";
    EXPECT_EQ(args[args.size() - 2], "--print-to-pdf=" + output.string());
    EXPECT_TRUE(args.back().starts_with("file://" + printers.temp().string() + "/tavro-pdf-"));
    std::ifstream mode(output.string() + ".mode");
    std::string bits;
    mode >> bits;
    EXPECT_EQ(bits, "600");
}

TEST_F(PdfPrinterTest, WkhtmltopdfRunsWithoutScriptsOrNetwork) {
    printers.add("wkhtmltopdf", std::string(kWritesPdf));
    ASSERT_TRUE(print());
    auto const args = printers.recorded_args("wkhtmltopdf");
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[0], "--quiet");
    EXPECT_EQ(args[1], "--disable-javascript");
    EXPECT_EQ(args[2], "--proxy");
    EXPECT_TRUE(args[3].starts_with("http://127.0.0.1:"));
    EXPECT_EQ(args[5], output.string());
}

struct FailureCase {
    char const* label;
    char const* body;
    char const* expected;  // "{out}" stands for the output path
};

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
}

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
    printers.add("chromium", "exit 0");
    printers.add("wkhtmltopdf", std::string(kWritesPdf));
    auto printed = print();
    ASSERT_FALSE(printed);
    EXPECT_TRUE(printed.error().message.starts_with("PDF was not created at")) << printed.error().message;
    EXPECT_TRUE(printers.recorded_args("wkhtmltopdf").empty());
}

TEST_F(PdfPrinterTest, HangIsKilledAtTheLimitAndTheNextPrinterTried) {
    printers.add("google-chrome", "exec sleep 60");
    printers.add("wkhtmltopdf", std::string(kWritesPdf));
    auto printed = print(200ms);
    ASSERT_TRUE(printed) << printed.error().message;
    printers.add("google-chrome-stable", "exec sleep 60");
    fs::remove(printers.bin() / "wkhtmltopdf");
    printed = print(200ms);
    ASSERT_FALSE(printed);
    EXPECT_EQ(printed.error().message,
              "PDF converters were present but failed:\n  - chromium: conversion timed out\n  - chromium: conversion "
              "timed out");
}

TEST_F(PdfPrinterTest, TwoFailingBrowsersAreBothListed) {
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
    EXPECT_TRUE(fs::is_directory(output.parent_path()));
}

TEST_F(PdfPrinterTest, CandidatesNeedAnExecuteBitAndComeInTableOrder) {
    printers.add("wkhtmltopdf", "exit 0");
    printers.add("chromium", "exit 0");
    ::chmod((printers.bin() / "chromium").c_str(), 0640);
    fs::create_directories(printers.bin() / "google-chrome");
    auto names = [] {
        std::vector<std::string> found;
        for (auto const& converter : converter_candidates())
            found.push_back(converter.path.filename().string());
        return found;
    };
    EXPECT_EQ(names(), std::vector<std::string>{"wkhtmltopdf"});
    ::chmod((printers.bin() / "chromium").c_str(), 0650);
    EXPECT_EQ(names(), (std::vector<std::string>{"chromium", "wkhtmltopdf"}));
}

// The real printer, when this machine has one: a PDF comes out, and neither the image nor the
// script of the page reaches the loopback server.
TEST(PdfPrinterReal, PrintsWithoutFetchingOrRunningScripts) {
    if (converter_candidates().empty()) GTEST_SKIP() << "no chromium or wkhtmltopdf installed";
    auto server = support::StandInServer::start();
    server->on("*", "/image.png", support::Reply::text(200, "x"));
    server->on("*", "/script", support::Reply::text(200, "x"));
    auto const folder = fs::temp_directory_path() / ("tavro-real-pdf-" + std::to_string(::getpid()));
    auto const output = folder / "page.pdf";
    std::string const html = "<!DOCTYPE html><html><body><p>Printed</p><img src=\"" + server->origin() +
                             "/image.png\"><script>fetch('" + server->origin() +
                             "/script');document.write('<img src=\"" + server->origin() +
                             "/script\">');</script></body></html>";
    auto printed = write_pdf_from_html(output.string(), html);
    ASSERT_TRUE(printed) << printed.error().message;
    std::ifstream in(output, std::ios::binary);
    char head[4] = {};
    in.read(head, 4);
    EXPECT_EQ(std::string(head, 4), "%PDF");
    EXPECT_TRUE(server->requests().empty());
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace tavro::pdf
