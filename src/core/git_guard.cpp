/*
 * Runs git so that settings from a repository or the caller's environment start as few other
 * programs as possible. Two measures work side by side: environment variables that override git's
 * configuration, and a Landlock restriction on what the git process may execute. The caller puts
 * the guarded environment into the spawn options itself; the spawning functions add the
 * restriction alone. They locate the program, work out and remember what it may execute, then
 * start it from a short-lived restricted thread. Where no restriction can be set up the program
 * still runs, and a debug line says so.
 */
#include "core/git_guard.hpp"

#include <elf.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/logging.hpp"

namespace tavro::git_guard {
namespace {

namespace fs = std::filesystem;

log::Logger& git_guard_log() {
    static auto& instance = log::get("core::git_guard");
    return instance;
}

// Landlock's execute right, the only one handled: reads and writes stay as they are.
constexpr std::uint64_t kLandlockExecute = 1ULL << 0;

// The program a bare name would run, looked up on `path_text` like execvp.
std::optional<fs::path> git_guard_locate(std::string const& program, std::string_view path_text) {
    // As with execvp, a name containing a slash is a path already and PATH is not searched.
    if (program.find('/') != std::string::npos) return fs::path(program);
    while (true) {
        auto const colon = path_text.find(':');
        auto const entry = path_text.substr(0, colon);
        // An empty PATH entry means the current directory: "/usr/bin::/bin" tries /usr/bin, then
        // ".", then /bin.
        fs::path candidate = fs::path(entry.empty() ? "." : entry) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        path_text.remove_prefix(colon + 1);
    }
}

// The ELF interpreter of a 64-bit program (its PT_INTERP); none for anything else, a script
// included: a script's git needs a shell, which is just what the pinning keeps from git.
std::optional<fs::path> git_guard_interpreter(fs::path const& program) {
    std::ifstream file(program, std::ios::binary);
    Elf64_Ehdr header{};
    file.read(reinterpret_cast<char*>(&header), sizeof header);
    // A file that could not be opened also ends here, because nothing was read.
    if (file.gcount() != sizeof header || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64)
        return std::nullopt;
    // The limits on header count and on the interpreter's length keep a malformed file from
    // causing a long loop or a large allocation. Entry i lies at e_phoff + i * e_phentsize: with
    // 64 and 56, entry 2 starts at byte 176.
    for (std::size_t i = 0; i < header.e_phnum && i < 64; ++i) {
        Elf64_Phdr entry{};
        file.clear();
        file.seekg(static_cast<std::streamoff>(header.e_phoff + i * header.e_phentsize));
        file.read(reinterpret_cast<char*>(&entry), sizeof entry);
        if (file.gcount() != sizeof entry) return std::nullopt;
        if (entry.p_type != PT_INTERP || entry.p_filesz == 0 || entry.p_filesz > 4096) continue;
        std::string text(entry.p_filesz, '\0');
        file.seekg(static_cast<std::streamoff>(entry.p_offset));
        file.read(text.data(), static_cast<std::streamsize>(text.size()));
        // The segment stores the path with its terminating NUL, which must not become part of the
        // path.
        if (auto const nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
        return fs::path(text);
    }
    return std::nullopt;
}

// What a pinned git may execute: the program (canonical), its interpreter, and the folder of its
// own helper programs (`git --exec-path`, asked once per program with nothing of a repository's).
std::vector<fs::path> git_guard_allowed(fs::path const& program) {
    static std::mutex lock;
    static std::map<fs::path, std::vector<fs::path>> known;
    // Held through the git call below as well, so threads asking for the same program at once wait
    // for one answer. An empty list is a valid answer and means the program runs unpinned.
    std::lock_guard guard(lock);
    if (auto found = known.find(program); found != known.end()) return found->second;
    std::vector<fs::path> allowed;
    std::error_code error;
    auto const canonical = fs::canonical(program, error);
    // Not remembered, unlike the results below, so a later call tries the path again.
    if (error) return allowed;
    // Only a dynamically linked ELF git is pinned: anything else is left as it was.
    auto const interpreter = git_guard_interpreter(canonical);
    if (!interpreter) {
        known.emplace(program, allowed);
        return allowed;
    }
    auto resolved_interpreter = fs::canonical(*interpreter, error);
    if (error) {
        known.emplace(program, allowed);
        return allowed;
    }
    allowed.push_back(canonical);
    // The kernel opens the interpreter for execution too, so without this entry even the allowed
    // program could not start.
    allowed.push_back(std::move(resolved_interpreter));
    SpawnOptions ask;
    ask.program = canonical.native();
    ask.args = {"--exec-path"};
    ask.environment = guarded_environment(Environment::current());
    ask.working_directory = "/";
    CaptureOptions capture;
    capture.stdout_limit = 4096;
    capture.stderr_limit = 4096;
    capture.time_limit = std::chrono::seconds(10);
    // The qualified name matters: run_and_capture of this namespace would come back into this
    // function and lock the mutex a second time. If git gives no usable answer, the list stays at
    // the program and its interpreter.
    if (auto asked = ::tavro::run_and_capture(std::move(ask), std::move(capture)); asked && asked->status.success()) {
        auto text = asked->stdout_text;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        if (auto resolved = fs::canonical(text, error); !error && !text.empty()) allowed.push_back(resolved);
    }
    known.emplace(program, allowed);
    return allowed;
}

// A Landlock ruleset that handles execution only and allows it on `allowed`; none when the
// kernel has no Landlock or a rule cannot be made.
UniqueFd git_guard_ruleset(std::vector<fs::path> const& allowed) {
    struct landlock_ruleset_attr attributes{};
    attributes.handled_access_fs = kLandlockExecute;
    int const made = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0));
    if (made < 0) return {};
    UniqueFd ruleset(made);
    for (auto const& path : allowed) {
        UniqueFd target(::open(path.c_str(), O_PATH | O_CLOEXEC));
        // One path that cannot be added discards the whole ruleset, since a partial one would stop
        // git from running something it needs. UniqueFd closes what was opened.
        if (!target) return {};
        struct landlock_path_beneath_attr rule{};
        // On a folder the rule covers everything beneath it, on a file just that file.
        rule.allowed_access = kLandlockExecute;
        rule.parent_fd = target.get();
        if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) return {};
    }
    return ruleset;
}

// Runs `work` on a thread of its own that can execute only what the ruleset allows; what it
// starts keeps that. The restriction ends with the thread. Unpinned when there is no ruleset.
template <class Work>
auto git_guard_pinned(SpawnOptions const& options, Work work) -> decltype(work()) {
    auto const path = options.environment.get("PATH");
    // The PATH given to the child decides which program is meant; this process's own PATH is used
    // when the options have none.
    std::string const search = path ? std::string(*path) : (::getenv("PATH") ? ::getenv("PATH") : "");
    std::vector<fs::path> allowed;
    if (auto program = git_guard_locate(options.program, search)) allowed = git_guard_allowed(*program);
    UniqueFd ruleset = allowed.empty() ? UniqueFd() : git_guard_ruleset(allowed);
    if (!ruleset) {
        git_guard_log().debug("[GitGuard] {} runs without execution pinning", options.program);
        return work();
    }
    std::optional<decltype(work())> outcome;
    try {
        std::thread pinned([&] {
            // The kernel asks for no_new_privs before an unprivileged thread may restrict itself.
            // Neither step can be undone, which is why they happen on a thread that ends
            // afterwards. If either fails, `work` is not run: once a ruleset exists, there is no
            // unpinned fallback.
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                ::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
                outcome.emplace(
                    fail(ErrorKind::Io, fmt::format("failed to spawn {}: execution pinning failed: {}", options.program,
                                                    std::system_category().message(errno))));
                return;
            }
            outcome.emplace(work());
        });
        // The join makes it sound to read `outcome` here and to let the thread use this function's
        // locals by reference.
        pinned.join();
    } catch (std::system_error const& error) {
        // Reached when the thread could not be created.
        return fail(ErrorKind::Io, fmt::format("failed to spawn {}: {}", options.program, error.what()));
    }
    return std::move(*outcome);
}

}  // namespace

std::vector<Setting> const& fixed_settings() {
    // Each of these settings could otherwise make git run another program or enter submodules:
    // hooks, a file system monitor, signature checks.
    static std::vector<Setting> const settings{
        {"core.hooksPath", "/dev/null"},
        {"core.fsmonitor", "false"},
        {"submodule.recurse", "false"},
        {"log.showSignature", "false"},
    };
    return settings;
}

std::set<std::string> filter_driver_names(std::string_view listing) {
    std::set<std::string> drivers;
    while (!listing.empty()) {
        auto const end = listing.find('\0');
        auto const name = listing.substr(0, end);
        auto const first = name.find('.');
        auto const last = name.rfind('.');
        // Takes what lies between the first and last dot, as a driver name may hold dots itself:
        // "filter.a.b.clean" gives "a.b". A name with a single dot, such as "filter.clean", has no
        // driver and is skipped.
        if (first != std::string_view::npos && last > first + 1)
            drivers.emplace(name.substr(first + 1, last - first - 1));
        if (end == std::string_view::npos) break;
        listing.remove_prefix(end + 1);
    }
    return drivers;
}

std::vector<Setting> filter_blanking_settings(std::string_view listing) {
    std::vector<Setting> settings;
    for (auto const& driver : filter_driver_names(listing)) {
        for (char const* key : {"clean", "smudge", "process"})
            settings.emplace_back(fmt::format("filter.{}.{}", driver, key), "");
        // With the commands blank, a driver still marked as required would make git fail instead
        // of passing the content through.
        settings.emplace_back(fmt::format("filter.{}.required", driver), "false");
    }
    return settings;
}

Environment guarded_environment(Environment const& base, std::vector<Setting> const& extra) {
    Environment environment;
    for (auto const& [name, value] : base.entries()) {
        // Inherited GIT_ variables could point git at another repository or bring in
        // configuration, so they are dropped before the ones below are set.
        if (!name.starts_with("GIT_")) environment.set(name, value);
    }
    environment.set("GIT_TERMINAL_PROMPT", "0");
    environment.set("GIT_OPTIONAL_LOCKS", "0");
    std::size_t index = 0;
    auto add = [&](Setting const& setting) {
        environment.set(fmt::format("GIT_CONFIG_KEY_{}", index), setting.first);
        environment.set(fmt::format("GIT_CONFIG_VALUE_{}", index), setting.second);
        ++index;
    };
    for (auto const& setting : fixed_settings())
        add(setting);
    for (auto const& setting : extra)
        add(setting);
    // Git reads exactly this many numbered pairs, so the count must be written last. With two
    // extra settings the four fixed ones take 0 to 3, the extras 4 and 5, and the count is 6.
    environment.set("GIT_CONFIG_COUNT", std::to_string(index));
    return environment;
}

std::vector<std::string> filter_listing_arguments() {
    // The -z and --name-only options give the NUL-separated names that filter_driver_names()
    // splits. Git exits with status 1 when nothing matches, which here means there are no filters.
    return {"config", "-z", "--name-only", "--get-regexp", "^filter\\."};
}

Result<std::unique_ptr<Process>> spawn(SpawnOptions options) {
    // `options` is passed by reference and moved from inside `work`, so the pinning code must read
    // the program and PATH before it calls `work`.
    return git_guard_pinned(options,
                            [&]() -> Result<std::unique_ptr<Process>> { return Process::spawn(std::move(options)); });
}

Result<CapturedOutput> run_and_capture(SpawnOptions options, CaptureOptions capture) {
    return git_guard_pinned(options, [&]() -> Result<CapturedOutput> {
        return ::tavro::run_and_capture(std::move(options), std::move(capture));
    });
}

bool execution_pinned() {
    struct landlock_ruleset_attr attributes{};
    attributes.handled_access_fs = kLandlockExecute;
    // Creating a ruleset restricts nothing by itself, so this is a harmless probe. It answers for
    // the kernel, not for a given program: one without an ELF interpreter still runs unpinned.
    int const made = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0));
    if (made < 0) return false;
    ::close(made);
    return true;
}

}  // namespace tavro::git_guard
