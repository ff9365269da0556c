#pragma once
// Stand-ins for the HTML-to-PDF printers: shell scripts under the program names the printer
// looks for, alone on PATH, with TMPDIR pointed at a folder of their own so a test can tell
// that nothing was left behind. Each script sees its arguments as "$@"; the helpers below
// give it the output path. Restores PATH and TMPDIR when it ends. Make one per test, before
// other threads start.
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
    // "$html" the HTML file's path; every argument is appended, one per line, to
    // `args_file(program)`.
    void add(std::string_view program, std::string_view body);
    std::filesystem::path args_file(std::string_view program) const;
    std::vector<std::string> recorded_args(std::string_view program) const;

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
