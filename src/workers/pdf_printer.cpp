#include "workers/pdf_printer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/process.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "workers/local_files.hpp"

namespace tavro::pdf {

namespace fs = std::filesystem;

namespace {

struct CandidateRow {
    std::string_view program;
    std::string_view name;
    ConverterKind kind;
};

constexpr std::array<CandidateRow, 5> kCandidateTable{{
    {"google-chrome", "chromium", ConverterKind::Browser},
    {"google-chrome-stable", "chromium", ConverterKind::Browser},
    {"chromium", "chromium", ConverterKind::Browser},
    {"chromium-browser", "chromium", ConverterKind::Browser},
    {"wkhtmltopdf", "wkhtmltopdf", ConverterKind::Wkhtmltopdf},
}};

// A loopback port bound but never listening: every connection to it is refused, and nobody else
// can take it while the printer runs.
class ClosedLoopbackPort {
public:
    ClosedLoopbackPort() {
        m_fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!m_fd) return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        m_port = ntohs(address.sin_port);
    }
    // Port 9 (discard) on loopback is the fallback: nothing serves it on a desktop.
    int port() const { return m_port != 0 ? m_port : 9; }

private:
    UniqueFd m_fd;
    int m_port = 0;
};

// A fresh profile folder for one browser run, removed with everything in it.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::error_code error;
        auto pattern = (fs::temp_directory_path(error) / "tavro-pdf-profile-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        if (!m_path.empty()) fs::remove_all(m_path, ignored);
    }
    TemporaryFolder(TemporaryFolder const&) = delete;
    TemporaryFolder& operator=(TemporaryFolder const&) = delete;
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

std::string errno_text() { return files::system_error_text(errno); }

}  // namespace

std::vector<std::string> Converter::arguments(fs::path const& html, fs::path const& pdf, fs::path const& profile_dir,
                                              int proxy_port) const {
    auto const proxy = fmt::format("http://127.0.0.1:{}", proxy_port);
    if (kind == ConverterKind::Wkhtmltopdf)
        return {"--quiet", "--disable-javascript", "--proxy", proxy, html.string(), pdf.string()};
    std::vector<std::string> args{"--headless=new", "--disable-gpu"};
    // The browser's own sandbox refuses to start as root; anyone else keeps it.
    if (::geteuid() == 0) args.emplace_back("--no-sandbox");
    args.emplace_back("--blink-settings=scriptEnabled=false");
    args.push_back("--user-data-dir=" + profile_dir.string());
    args.push_back("--proxy-server=" + proxy);
    // Without this the browser still reaches loopback directly.
    args.emplace_back("--proxy-bypass-list=<-loopback>");
    args.push_back("--print-to-pdf=" + pdf.string());
    args.push_back("file://" + html.string());
    return args;
}

Result<void> Converter::run(fs::path const& html, fs::path const& pdf, std::chrono::milliseconds limit) const {
    ClosedLoopbackPort const port;
    std::optional<TemporaryFolder> profile;
    if (kind == ConverterKind::Browser) profile.emplace();
    SpawnOptions options;
    options.program = path.string();
    options.args = arguments(html, pdf, profile ? profile->path() : fs::path(), port.port());
    options.environment = Environment::current();
    CaptureOptions capture;
    capture.time_limit = limit;
    auto ran = run_and_capture(std::move(options), capture);
    if (!ran) return fail(ErrorKind::Io, "spawn failed: " + ran.error().message);
    if (ran->timed_out == TimedOut::Yes) return fail(ErrorKind::Timeout, "conversion timed out");
    if (ran->status.success()) return {};
    auto const code = ran->status.code();
    auto const stderr_text = unicode::trim(unicode::to_valid_utf8(ran->stderr_text));
    return fail(ErrorKind::Io, fmt::format("exit {}: {}", code ? fmt::format("Some({})", *code) : "None", stderr_text));
}

std::optional<fs::path> which_on_path(std::string_view name) {
    char const* value = std::getenv("PATH");
    if (value == nullptr) return std::nullopt;
    std::string_view entries(value);
    for (;;) {
        auto const colon = entries.find(':');
        auto const entry = entries.substr(0, colon);
        fs::path candidate =
            entry.empty() ? fs::path(std::string(name)) : fs::path(std::string(entry)) / std::string(name);
        struct stat info{};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0)
            return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        entries.remove_prefix(colon + 1);
    }
}

std::vector<Converter> converter_candidates() {
    std::vector<Converter> found;
    for (auto const& row : kCandidateTable) {
        if (auto path = which_on_path(row.program))
            found.push_back({std::move(*path), std::string(row.name), row.kind});
    }
    return found;
}

Result<void> run_converter(fs::path const& html, fs::path const& pdf, std::chrono::milliseconds limit) {
    std::vector<std::string> failures;
    for (auto const& converter : converter_candidates()) {
        std::error_code error;
        (void)fs::status(converter.path, error);
        if (error) continue;
        auto ran = converter.run(html, pdf, limit);
        if (ran) return {};
        failures.push_back(fmt::format("{}: {}", converter.name, ran.error().message));
    }
    if (failures.empty()) {
        return fail(ErrorKind::NotFound,
                    "No PDF converter found. Install Google Chrome, Chromium, or wkhtmltopdf and retry.");
    }
    return fail(ErrorKind::Io,
                fmt::format("PDF converters were present but failed:\n  - {}", fmt::join(failures, "\n  - ")));
}

Result<std::string> write_pdf_from_html(std::string_view path, std::string_view html, std::chrono::milliseconds limit) {
    auto const output = TRY(path_util::expand_tilde(path));
    auto const parent = output.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error) {
            return fail(ErrorKind::Io, fmt::format("Failed to create parent directory '{}': {}", parent.string(),
                                                   files::system_error_text(error.value())));
        }
    }

    std::error_code temp_error;
    auto const temp_dir = fs::temp_directory_path(temp_error);
    if (temp_error) {
        return fail(ErrorKind::Io,
                    "Failed to write HTML intermediate: " + files::system_error_text(temp_error.value()));
    }
    auto const html_path = temp_dir / fmt::format("tavro-pdf-{}.html", uuid_v4().to_simple_string());
    {
        // Only we may read what the model wrote; an existing file is never reused.
        UniqueFd fd(::open(html_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd) return fail(ErrorKind::Io, "Failed to write HTML intermediate: " + errno_text());
        std::size_t written = 0;
        while (written < html.size()) {
            auto const put = ::write(fd.get(), html.data() + written, html.size() - written);
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) {
                auto const text = errno_text();
                fd.reset();
                ::unlink(html_path.c_str());
                return fail(ErrorKind::Io, "Failed to write HTML intermediate: " + text);
            }
            written += static_cast<std::size_t>(put);
        }
    }
    auto converted = run_converter(html_path, output, limit);
    ::unlink(html_path.c_str());
    if (!converted) return std::unexpected(converted.error());

    struct stat info{};
    if (::stat(output.c_str(), &info) != 0) {
        return fail(ErrorKind::Io, fmt::format("PDF was not created at '{}': {}", output.string(), errno_text()));
    }
    if (info.st_size < 4) {
        return fail(ErrorKind::Io,
                    fmt::format("Converter produced an empty file at '{}' ({}B)", output.string(), info.st_size));
    }
    std::array<unsigned char, 4> header{};
    if (UniqueFd fd(::open(output.c_str(), O_RDONLY | O_CLOEXEC)); fd) {
        if (::read(fd.get(), header.data(), header.size()) != static_cast<ssize_t>(header.size())) header.fill(0);
    }
    if (header == std::array<unsigned char, 4>{'%', 'P', 'D', 'F'}) {
        return fmt::format("Successfully wrote PDF: {} ({} bytes)", output.string(), info.st_size);
    }
    return fail(ErrorKind::InvalidInput,
                fmt::format("Converter produced a file at '{}' but it is not a valid PDF (header: [{}])",
                            output.string(), fmt::join(header, ", ")));
}

}  // namespace tavro::pdf
