#pragma once
// HTML to PDF with whatever printer the user has installed: a Chromium-family browser or
// wkhtmltopdf found on the PATH. The HTML is written by a model, so every printer runs without
// JavaScript and without network access (a proxy on a loopback port nothing listens on, with no
// bypass), and confined by the sandbox launcher: it reads only the system folders and the page,
// and writes only a fresh profile folder and a private output folder, all in one private folder
// removed afterwards. So a page that names a local file (`<iframe src="file:///…">`) prints
// without it. The PDF is then moved to the path the gate allowed. Where the launcher refuses to
// confine, nothing prints.
//
// Blocking throughout (child processes and files): run it on the blocking pool.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tavro::pdf {

inline constexpr std::chrono::seconds kConverterTimeLimit{60};

enum class ConverterKind { Browser, Wkhtmltopdf };

// Where one print happens. The converter may read `page_folder` (holding `html`) and write
// `profile_folder` and `output_folder` (where `pdf` goes); `launcher` is the executable whose
// "__tavro-sandbox-run" mode confines it.
struct PrintJob {
    std::filesystem::path html;
    std::filesystem::path pdf;
    std::filesystem::path page_folder;
    std::filesystem::path profile_folder;
    std::filesystem::path output_folder;
    std::filesystem::path launcher;
};

struct Converter {
    std::filesystem::path path;
    std::string name;  // "chromium" for every browser, "wkhtmltopdf"
    ConverterKind kind = ConverterKind::Browser;

    // The arguments after the program. `profile_dir` is used by browsers only.
    std::vector<std::string> arguments(std::filesystem::path const& html, std::filesystem::path const& pdf,
                                       std::filesystem::path const& profile_dir, int proxy_port) const;
    // One attempt. Failures: "spawn failed: {}", "conversion timed out", "exit Some(N): {stderr}"
    // or "exit None: {stderr}" for a signal; a refused confinement fails with ErrorKind::Unavailable
    // and the launcher's reason.
    Result<void> run(PrintJob const& job, std::chrono::milliseconds limit = kConverterTimeLimit) const;
};

// The first PATH entry holding an executable regular file of that name (an empty entry is the
// current folder); nothing when PATH is unset.
std::optional<std::filesystem::path> which_on_path(std::string_view name);
// google-chrome, google-chrome-stable, chromium, chromium-browser, wkhtmltopdf, those found.
std::vector<Converter> converter_candidates();

// Every candidate in order until one succeeds; the failures listed, or "No PDF converter found...".
// A refused confinement ends the attempts at once: "The PDF converter could not be confined, so
// nothing was printed: {reason}".
Result<void> run_converter(PrintJob const& job, std::chrono::milliseconds limit = kConverterTimeLimit);

// The tool's whole work: "Successfully wrote PDF: {} ({} bytes)", or the failure text. The
// private folder (mode 0700, in the system temporary folder, the page in it 0600) is gone
// afterwards in every case. An empty `launcher` is tavro-launcher beside this executable.
Result<std::string> write_pdf_from_html(std::string_view path, std::string_view html,
                                        std::chrono::milliseconds limit = kConverterTimeLimit,
                                        std::filesystem::path launcher = {});

}  // namespace tavro::pdf
