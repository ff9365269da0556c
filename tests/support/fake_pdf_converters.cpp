/*
 * Builds a temporary folder with bin and tmp inside, points PATH and TMPDIR there for the whole
 * process, and puts both back on destruction. Scripts written by add() find their output and HTML
 * paths before the given body runs. A body from writes_pdf_with_arguments puts the arguments into
 * the output file, where lines_after_header reads them back.
 */
#include "support/fake_pdf_converters.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tavro::test {

namespace fs = std::filesystem;

namespace {

// nullopt means unset, as distinct from set but empty, so that restore_env can unset the variable
// again.
std::optional<std::string> read_env(char const* name) {
    char const* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void restore_env(char const* name, std::optional<std::string> const& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

}  // namespace

// Both values are saved before the body changes them. The root is made before TMPDIR moves, so it
// lies in the caller's temporary folder.
FakePdfConverters::FakePdfConverters() : m_saved_path(read_env("PATH")), m_saved_tmpdir(read_env("TMPDIR")) {
    std::string pattern = (fs::temp_directory_path() / "tavro-fake-pdf-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_root = pattern;
    fs::create_directories(bin());
    fs::create_directories(temp());
    ::setenv("PATH", bin().c_str(), 1);
    ::setenv("TMPDIR", temp().c_str(), 1);
}

FakePdfConverters::~FakePdfConverters() {
    restore_env("PATH", m_saved_path);
    restore_env("TMPDIR", m_saved_tmpdir);
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
}

void FakePdfConverters::add(std::string_view program, std::string_view body) {
    auto const path = bin() / std::string(program);
    // Without --print-to-pdf, the script's last loop shifts every argument through: for "-q
    // in.html out.pdf", html ends as in.html and out as out.pdf.
    std::ofstream script(path);
    // The printer's PATH holds only the fakes; the scripts themselves need the usual tools.
    script << "#!/bin/sh\nPATH=/usr/bin:/bin\n"
           << "out=''; html=''\n"
           << "for a in \"$@\"; do case \"$a\" in --print-to-pdf=*) out=\"${a#--print-to-pdf=}\";; "
              "file://*) html=\"${a#file://}\";; esac; done\n"
           << "if [ -z \"$out\" ]; then for a in \"$@\"; do html=\"$out\"; out=\"$a\"; done; fi\n"
           << body << "\n";
    // Closing flushes the text, and Linux refuses to execute a file that is still open for
    // writing.
    script.close();
    ::chmod(path.c_str(), 0755);
}

std::string FakePdfConverters::writes_pdf_with_arguments(std::string_view extra) {
    // printf turns %% into one percent sign and repeats '%s\n' for each argument. The braces send
    // the output of `extra` to the same file.
    std::string body = "{ printf '%%PDF-1.4\\n'; printf '%s\\n' \"$@\"; ";
    body += extra;
    body += "\n} > \"$out\"";
    return body;
}

std::vector<std::string> FakePdfConverters::lines_after_header(fs::path const& pdf) {
    std::vector<std::string> lines;
    std::ifstream in(pdf);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::vector<std::string> FakePdfConverters::temp_leftovers() const {
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(temp()))
        names.push_back(entry.path().filename().string());
    return names;
}

}  // namespace tavro::test
