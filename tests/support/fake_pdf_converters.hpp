#pragma once
// Stand-ins for the HTML-to-PDF printers: shell scripts under the program names the printer
// looks for, alone on PATH, with TMPDIR pointed at a folder of their own so a test can tell
// that nothing was left behind. They run confined like any printer, so they can write only
// their output (and a browser's profile folder): what a test wants to know from inside goes into
// the PDF, which `writes_pdf_with_arguments` does with the arguments. Restores PATH and TMPDIR
// when it ends. Make one per test, before other threads start.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::test {

class FakePdfConverters {
public:
    FakePdfConverters();
    ~FakePdfConverters();
    FakePdfConverters(FakePdfConverters const&) = delete;
    FakePdfConverters& operator=(FakePdfConverters const&) = delete;

    // Writes `program` as an executable /bin/sh script. Before `body` runs, "$out" holds the
    // output path (from --print-to-pdf= for browsers, the last argument for wkhtmltopdf) and
    // "$html" the HTML file's path.
    void add(std::string_view program, std::string_view body);
    // A body writing a PDF whose lines after the first are the script's arguments, then `extra`
    // lines that the body's `extra` commands print.
    static std::string writes_pdf_with_arguments(std::string_view extra = {});
    // The lines after the first of a printed file.
    static std::vector<std::string> lines_after_header(std::filesystem::path const& pdf);

    std::filesystem::path const& root() const { return m_root; }
    std::filesystem::path bin() const { return m_root / "bin"; }
    std::filesystem::path temp() const { return m_root / "tmp"; }
    // What is left in temp().
    std::vector<std::string> temp_leftovers() const;

private:
    std::filesystem::path m_root;
    std::optional<std::string> m_saved_path;
    std::optional<std::string> m_saved_tmpdir;
};

}  // namespace tavro::test
