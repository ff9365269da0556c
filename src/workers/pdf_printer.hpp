#pragma once
// HTML to PDF with whatever printer the user has installed: a Chromium-family browser or
// wkhtmltopdf found on the PATH. The HTML is written by a model, so every printer runs without
// JavaScript and without network access (a proxy on a loopback port nothing listens on, with no
// bypass), a browser with a fresh profile folder removed afterwards.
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

struct Converter {
    std::filesystem::path path;
    std::string name;  // "chromium" for every browser, "wkhtmltopdf"
    ConverterKind kind = ConverterKind::Browser;

    // The arguments after the program. `profile_dir` is used by browsers only.
    std::vector<std::string> arguments(std::filesystem::path const& html, std::filesystem::path const& pdf,
                                       std::filesystem::path const& profile_dir, int proxy_port) const;
    // One attempt. Failures: "spawn failed: {}", "conversion timed out", "exit Some(N): {stderr}"
    // or "exit None: {stderr}" for a signal.
    Result<void> run(std::filesystem::path const& html, std::filesystem::path const& pdf,
                     std::chrono::milliseconds limit = kConverterTimeLimit) const;
};

// The first PATH entry holding an executable regular file of that name (an empty entry is the
// current folder); nothing when PATH is unset.
std::optional<std::filesystem::path> which_on_path(std::string_view name);
// google-chrome, google-chrome-stable, chromium, chromium-browser, wkhtmltopdf, those found.
std::vector<Converter> converter_candidates();

// Every candidate in order until one succeeds; the failures listed, or "No PDF converter found...".
Result<void> run_converter(std::filesystem::path const& html, std::filesystem::path const& pdf,
                           std::chrono::milliseconds limit = kConverterTimeLimit);

// The tool's whole work: "Successfully wrote PDF: {} ({} bytes)", or the failure text. The
// temporary HTML (mode 0600, in the system temporary folder) is gone afterwards in every case.
Result<std::string> write_pdf_from_html(std::string_view path, std::string_view html,
                                        std::chrono::milliseconds limit = kConverterTimeLimit);

}  // namespace tavro::pdf
