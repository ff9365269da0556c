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
#include "files/local_files.hpp"
#include "sandbox/launcher_location.hpp"
#include "sandbox/policy.hpp"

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

// One print's private folder (0700) in the system temporary folder, removed with everything in it.
class PrintFolder {
public:
    PrintFolder() {
        std::error_code error;
        auto const temp = fs::temp_directory_path(error);
        if (error) {
            m_error = error.value();
            return;
        }
        auto pattern = (temp / "tavro-pdf-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            m_error = errno;
            return;
        }
        m_path = pattern;
        for (auto const& folder : {page(), profile(), output()}) {
            if (::mkdir(folder.c_str(), 0700) != 0) {
                m_error = errno;
                return;
            }
        }
    }
    ~PrintFolder() {
        std::error_code ignored;
        if (!m_path.empty()) fs::remove_all(m_path, ignored);
    }
    PrintFolder(PrintFolder const&) = delete;
    PrintFolder& operator=(PrintFolder const&) = delete;

    int error() const { return m_error; }
    fs::path page() const { return m_path / "page"; }
    fs::path profile() const { return m_path / "profile"; }
    fs::path output() const { return m_path / "output"; }

private:
    fs::path m_path;
    int m_error = 0;
};

std::string errno_text() { return files::system_error_text(errno); }

}  // namespace

std::vector<std::string> Converter::arguments(fs::path const& html, fs::path const& pdf, fs::path const& profile_dir,
                                              int proxy_port) const {
    auto const proxy = fmt::format("http://127.0.0.1:{}", proxy_port);
    if (kind == ConverterKind::Wkhtmltopdf)
        return {"--quiet", "--disable-javascript", "--proxy", proxy, html.string(), pdf.string()};
    std::vector<std::string> args{"--headless=new", "--disable-gpu"};
    // The launcher's confinement stands in for the browser's own sandbox, which cannot start under
    // it: the setuid one is off with no_new_privs, and the namespace one must write
    // /proc/self/uid_map, outside what the browser may write (as root it refuses to start anyway).
    args.emplace_back("--no-sandbox");
    // Scripts are off through the profile's preferences (see write_browser_preferences): the
    // blink-settings switch for it leaves headless printing with no PDF at all.
    args.push_back("--user-data-dir=" + profile_dir.string());
    args.push_back("--proxy-server=" + proxy);
    // Without this the browser still reaches loopback directly.
    args.emplace_back("--proxy-bypass-list=<-loopback>");
    args.push_back("--print-to-pdf=" + pdf.string());
    args.push_back("file://" + html.string());
    return args;
}

namespace {

// JavaScript blocked for every page of the fresh profile.
Result<void> write_browser_preferences(fs::path const& profile_dir) {
    auto const folder = profile_dir / "Default";
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return fail(ErrorKind::Io, "spawn failed: " + files::system_error_text(error.value()));
    auto written = files::write_file((folder / "Preferences").string(),
                                     R"({"profile":{"default_content_setting_values":{"javascript":2}}})");
    if (!written) return fail(ErrorKind::Io, "spawn failed: " + written.error().message);
    return {};
}

// What the converter may see of ours: no secret of the process, since /proc/self/environ is a
// local file it could print; home, caches and temporary files inside its profile folder.
Environment converter_environment(fs::path const& profile_dir) {
    auto const current = Environment::current();
    Environment environment;
    for (char const* name : {"PATH", "LANG", "LC_ALL", "LC_CTYPE", "TZ"})
        if (auto value = current.get(name)) environment.set(name, *value);
    std::error_code ignored;
    for (char const* sub : {"home", "tmp", "cache", "config", "data"})
        fs::create_directories(profile_dir / sub, ignored);
    environment.set("HOME", (profile_dir / "home").string());
    environment.set("TMPDIR", (profile_dir / "tmp").string());
    environment.set("XDG_CACHE_HOME", (profile_dir / "cache").string());
    environment.set("XDG_CONFIG_HOME", (profile_dir / "config").string());
    environment.set("XDG_DATA_HOME", (profile_dir / "data").string());
    return environment;
}

// The launcher's own failures: one line with this prefix, then exit 64, 65 or 69 (nothing was
// confined) or 127 (the command could not be started).
constexpr std::string_view kLauncherPrefix = "Tavro sandbox launcher: ";

}  // namespace

Result<void> Converter::run(PrintJob const& job, std::chrono::milliseconds limit) const {
    ClosedLoopbackPort const port;
    // Each attempt starts from empty folders: nothing a failed printer left is seen by the next.
    for (auto const& folder : {job.profile_folder, job.output_folder}) {
        std::error_code error;
        fs::remove_all(folder, error);
        if (error || ::mkdir(folder.c_str(), 0700) != 0) {
            return fail(ErrorKind::Io,
                        "spawn failed: " + (error ? files::system_error_text(error.value()) : errno_text()));
        }
    }
    if (kind == ConverterKind::Browser) TRY(write_browser_preferences(job.profile_folder));
    // Read only the page's folder (and the system's), write only the profile and the output
    // folder, connect nowhere.
    auto policy = sandbox::SandboxPolicy::create(sandbox::SandboxMode::ReadOnly, {job.page_folder},
                                                 {job.profile_folder, job.output_folder}, {}, false);
    if (!policy) return fail(ErrorKind::Unavailable, policy.error().message);
    // Chromium will not start without its single-instance socket in the profile folder; the page it
    // prints runs no script, and its environment names no bus.
    policy->local_sockets = true;
    auto encoded = sandbox::encode_policy(*policy);
    if (!encoded) return fail(ErrorKind::Unavailable, encoded.error().message);

    SpawnOptions options;
    options.program = job.launcher.string();
    options.args = {"__tavro-sandbox-run", std::move(*encoded), "--", path.string()};
    auto converter_args = arguments(job.html, job.pdf, job.profile_folder, port.port());
    options.args.insert(options.args.end(), converter_args.begin(), converter_args.end());
    options.environment = converter_environment(job.profile_folder);
    CaptureOptions capture;
    capture.time_limit = limit;
    auto ran = run_and_capture(std::move(options), capture);
    if (!ran) return fail(ErrorKind::Io, "spawn failed: " + ran.error().message);
    if (ran->timed_out == TimedOut::Yes) return fail(ErrorKind::Timeout, "conversion timed out");
    if (ran->status.success()) return {};
    auto const code = ran->status.code();
    auto const stderr_text = unicode::trim(unicode::to_valid_utf8(ran->stderr_text));
    if (code && stderr_text.starts_with(kLauncherPrefix)) {
        auto const reason = std::string(stderr_text.substr(kLauncherPrefix.size()));
        // 127: confined, but the converter itself could not be started.
        if (*code == 127) return fail(ErrorKind::Io, "spawn failed: " + reason);
        if (*code == 64 || *code == 65 || *code == 69) return fail(ErrorKind::Unavailable, reason);
    }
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

Result<void> run_converter(PrintJob const& job, std::chrono::milliseconds limit) {
    std::vector<std::string> failures;
    for (auto const& converter : converter_candidates()) {
        std::error_code error;
        (void)fs::status(converter.path, error);
        if (error) continue;
        auto ran = converter.run(job, limit);
        if (ran) return {};
        if (ran.error().kind == ErrorKind::Unavailable) {
            return fail(ErrorKind::Unavailable,
                        "The PDF converter could not be confined, so nothing was printed: " + ran.error().message);
        }
        failures.push_back(fmt::format("{}: {}", converter.name, ran.error().message));
    }
    if (failures.empty()) {
        return fail(ErrorKind::NotFound,
                    "No PDF converter found. Install Google Chrome, Chromium, or wkhtmltopdf and retry.");
    }
    return fail(ErrorKind::Io,
                fmt::format("PDF converters were present but failed:\n  - {}", fmt::join(failures, "\n  - ")));
}

namespace {

// The converter's PDF to the allowed path: renamed when both are on one file system, else copied
// onto a target that must be a regular file (a FIFO there would block the copy).
Result<void> move_pdf(fs::path const& from, fs::path const& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    if (errno != EXDEV)
        return fail(ErrorKind::Io, fmt::format("Failed to move the PDF to '{}': {}", to.string(), errno_text()));
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return fail(ErrorKind::Io, fmt::format("Failed to move the PDF to '{}': {}", to.string(), errno_text()));
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
    struct stat info{};
    if (!out || ::fstat(out.get(), &info) != 0)
        return fail(ErrorKind::Io, fmt::format("Failed to move the PDF to '{}': {}", to.string(), errno_text()));
    if (!S_ISREG(info.st_mode))
        return fail(ErrorKind::Io, fmt::format("Failed to move the PDF to '{}': not a regular file", to.string()));
    if (::fcntl(out.get(), F_SETFL, 0) != 0 || ::ftruncate(out.get(), 0) != 0)
        return fail(ErrorKind::Io, fmt::format("Failed to move the PDF to '{}': {}", to.string(), errno_text()));
    char buffer[65536];
    for (;;) {
        auto const got = ::read(in.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0)
            return fail(ErrorKind::Io, fmt::format("Failed to move the PDF to '{}': {}", to.string(), errno_text()));
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            auto const put = ::write(out.get(), buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) {
                return fail(ErrorKind::Io,
                            fmt::format("Failed to move the PDF to '{}': {}", to.string(), errno_text()));
            }
            done += put;
        }
    }
    return {};
}

}  // namespace

Result<std::string> write_pdf_from_html(std::string_view path, std::string_view html, std::chrono::milliseconds limit,
                                        fs::path launcher) {
    auto const output = TRY(path_util::expand_tilde(path));
    if (launcher.empty()) {
        auto found = sandbox::launcher_executable();
        if (!found) {
            return fail(ErrorKind::Unavailable,
                        "The PDF converter could not be confined, so nothing was printed: " + found.error().message);
        }
        launcher = std::move(*found);
    }
    auto const parent = output.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error) {
            return fail(ErrorKind::Io, fmt::format("Failed to create parent directory '{}': {}", parent.string(),
                                                   files::system_error_text(error.value())));
        }
    }

    PrintFolder const folder;
    if (folder.error() != 0)
        return fail(ErrorKind::Io, "Failed to write HTML intermediate: " + files::system_error_text(folder.error()));
    PrintJob job;
    job.page_folder = folder.page();
    job.profile_folder = folder.profile();
    job.output_folder = folder.output();
    job.html = job.page_folder / fmt::format("tavro-pdf-{}.html", uuid_v4().to_simple_string());
    job.pdf = job.output_folder / "document.pdf";
    job.launcher = std::move(launcher);
    {
        // Only we may read what the model wrote; an existing file is never reused.
        UniqueFd fd(::open(job.html.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd) return fail(ErrorKind::Io, "Failed to write HTML intermediate: " + errno_text());
        std::size_t written = 0;
        while (written < html.size()) {
            auto const put = ::write(fd.get(), html.data() + written, html.size() - written);
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return fail(ErrorKind::Io, "Failed to write HTML intermediate: " + errno_text());
            written += static_cast<std::size_t>(put);
        }
    }
    TRY(run_converter(job, limit));

    // Checked before it moves, so only a real PDF reaches the allowed path; the texts name that path.
    struct stat info{};
    if (::stat(job.pdf.c_str(), &info) != 0) {
        return fail(ErrorKind::Io, fmt::format("PDF was not created at '{}': {}", output.string(), errno_text()));
    }
    if (info.st_size < 4) {
        return fail(ErrorKind::Io,
                    fmt::format("Converter produced an empty file at '{}' ({}B)", output.string(), info.st_size));
    }
    std::array<unsigned char, 4> header{};
    if (UniqueFd fd(::open(job.pdf.c_str(), O_RDONLY | O_CLOEXEC)); fd) {
        if (::read(fd.get(), header.data(), header.size()) != static_cast<ssize_t>(header.size())) header.fill(0);
    }
    if (header != std::array<unsigned char, 4>{'%', 'P', 'D', 'F'}) {
        return fail(ErrorKind::InvalidInput,
                    fmt::format("Converter produced a file at '{}' but it is not a valid PDF (header: [{}])",
                                output.string(), fmt::join(header, ", ")));
    }
    TRY(move_pdf(job.pdf, output));
    return fmt::format("Successfully wrote PDF: {} ({} bytes)", output.string(), info.st_size);
}

}  // namespace tavro::pdf
