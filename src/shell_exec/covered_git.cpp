#include "shell_exec/covered_git.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/git_guard.hpp"
#include "core/unicode.hpp"
#include "gate/capability_lease.hpp"

namespace tavro::shell_exec {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kGitListingCap = 256 * 1024;
constexpr std::chrono::milliseconds kGitListingLimit{10000};
constexpr std::array<std::string_view, 5> kFilterListing{"config", "-z", "--name-only", "--get-regexp", "^filter\\."};

std::unexpected<Error> listing_failed(std::string_view why) {
    return fail(ErrorKind::Io, fmt::format("Could not read git's filter drivers: {}", why));
}

using Clock = std::chrono::steady_clock;

// Whether a run the caller would pin is pinned (a test build can turn the pin off).
#ifdef TAVRO_TEST_BUILD
std::atomic<bool>& pin_in_force() {
    static std::atomic<bool> on{true};
    return on;
}
bool pins(bool pinned) { return pinned && pin_in_force().load(); }
#else
bool pins(bool pinned) { return pinned; }
#endif

// One bounded listing: `base` (program, options, folder, environment) with `args` appended.
Result<CapturedOutput> run_listing(SpawnOptions const& base, std::vector<std::string> const& args, bool pinned,
                                   Clock::time_point deadline) {
    SpawnOptions listing = base;
    listing.args.insert(listing.args.end(), args.begin(), args.end());
    listing.standard_input = Stdio::null();
    // The listing itself starts no fsmonitor or hook either.
    put_git_settings(listing.environment, covered_git_pins());
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return listing_failed("the listing did not finish");
    CaptureOptions capture;
    capture.stdout_limit = kGitListingCap;
    capture.stderr_limit = 4096;
    capture.time_limit = left;
    auto ran = pins(pinned) ? git_guard::run_and_capture(std::move(listing), std::move(capture))
                            : run_and_capture(std::move(listing), std::move(capture));
    if (!ran) return listing_failed(ran.error().message);
    if (ran->timed_out == TimedOut::Yes || ran->stdout_truncated) return listing_failed("the listing did not finish");
    return std::move(*ran);
}

// The drivers of a `config -z --name-only` listing, added to `drivers`; 1 is git's "none".
Result<void> add_listed_drivers(CapturedOutput const& ran, std::set<std::string>& drivers) {
    auto const code = ran.status.code();
    if (code == 1) return {};
    if (code != 0) return listing_failed(unicode::trim(unicode::to_valid_utf8(ran.stderr_text)));
    for (auto const& driver : git_guard::filter_driver_names(ran.stdout_text))
        drivers.insert(driver);
    return {};
}

// The one line of a rev-parse answer, none when git said no (not a repository, no work tree).
std::optional<fs::path> rev_parse_path(CapturedOutput const& ran) {
    if (!ran.status.success()) return std::nullopt;
    std::string text = ran.stdout_text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (text.empty() || text.find('\n') != std::string::npos) return std::nullopt;
    fs::path path(text);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

// A small text file another program may have written: regular only, opened without blocking.
std::optional<std::string> read_small_file(fs::path const& file, std::size_t cap) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::string text(cap + 1, '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        auto const got = ::read(fd.get(), text.data() + used, text.size() - used);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        used += static_cast<std::size_t>(got);
    }
    if (used > cap) return std::nullopt;
    text.resize(used);
    return text;
}

// The paths of the gitlinks in `git ls-files -z --stage`, read as git writes them: the index may
// be large, so only those are kept.
Result<std::vector<std::string>> index_gitlinks(SpawnOptions listing, bool pinned, Clock::time_point deadline) {
    listing.standard_input = Stdio::null();
    listing.standard_output = Stdio::pipe();
    listing.standard_error = Stdio::null();
    put_git_settings(listing.environment, covered_git_pins());
    auto spawned = spawn_git_child(std::move(listing), pinned);
    if (!spawned) return listing_failed(spawned.error().message);
    auto& child = **spawned;
    IndexGitlinks reader;
    std::array<char, 65536> buffer{};
    for (;;) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return listing_failed("the listing did not finish");
        pollfd watch{child.stdout_fd(), POLLIN, 0};
        int const ready = ::poll(&watch, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return listing_failed("the listing did not finish");
        auto const got = child.read_stdout(buffer);
        if (!got) return listing_failed(got.error().message);
        if (*got == 0) break;
        TRY(reader.feed(std::string_view(buffer.data(), *got)));
    }
    auto const status = child.wait();
    if (!status) return listing_failed(status.error().message);
    if (!status->success()) return listing_failed(fmt::format("git's index listing ended with {}", status->describe()));
    return reader.finish();
}

bool is_plain_directory(fs::path const& path) {
    std::error_code error;
    return fs::is_directory(fs::symlink_status(path, error));
}

bool looks_like_git_dir(fs::path const& folder) {
    std::error_code error;
    return fs::is_regular_file(folder / "HEAD", error) && fs::is_regular_file(folder / "config", error);
}

// The git folders of the submodules, nested repositories and their own submodules that a run over
// the repository at `common` (its work tree `top`, if any) may enter.
class NestedSearch {
public:
    explicit NestedSearch(Clock::time_point deadline) : m_deadline(deadline) {}

    Result<void> modules_of(fs::path const& git_dir, int depth = 0) {
        auto const modules = git_dir / "modules";
        if (!is_plain_directory(modules)) return {};
        return walk_modules(modules, depth);
    }

    // The gitlinks of the index of the work tree at `folder` (the line's own, a submodule's, a
    // nested repository's): a run enters those whose folder holds a ".git", and each of them has
    // an index of its own. `git` is a git at that work tree: the line's own with its options, or
    // "-C <folder>". An untracked repository in the work tree is never entered.
    Result<void> work_tree(SpawnOptions const& git, fs::path const& folder, bool pinned, int depth = 0) {
        std::error_code error;
        auto canonical = fs::canonical(folder, error);
        if (error || depth > 16 || !m_work_trees.insert(canonical).second) return {};
        SpawnOptions listing = git;
        // Every entry, named from the top, wherever in the work tree the git stands.
        for (auto const* arg : {"ls-files", "-z", "--stage", "--full-name", "--", ":/"})
            listing.args.emplace_back(arg);
        auto const links = TRY(index_gitlinks(std::move(listing), pinned, m_deadline));
        for (auto const& link : links) {
            auto const inner = canonical / fs::path(link);
            auto const dot_git = inner / ".git";
            auto const status = fs::status(dot_git, error);  // a linked .git counts as git reads it
            if (fs::is_directory(status)) {
                TRY(add(dot_git));
            } else if (fs::is_regular_file(status)) {
                auto const text = read_small_file(dot_git, kMaxGitdirFileBytes);
                auto const target = text ? gitdir_file_target(*text, inner) : std::nullopt;
                if (!target) continue;
                TRY(add(*target));
            } else {
                continue;  // not checked out: nothing to enter
            }
            SpawnOptions nested;
            nested.program = git.program;
            nested.environment = git.environment;
            nested.args = {"-C", inner.string()};
            TRY(work_tree(nested, inner, pinned, depth + 1));
        }
        return {};
    }

    std::vector<fs::path> const& found() const { return m_found; }

    // Adds a git folder once, with its own submodules.
    Result<void> add(fs::path const& git_dir, int depth = 0) {
        std::error_code error;
        auto canonical = fs::canonical(git_dir, error);
        if (error || !looks_like_git_dir(canonical)) return {};
        if (!m_seen.insert(canonical).second) return {};
        if (m_found.size() >= kMaxNestedRepositories) {
            return listing_failed(
                fmt::format("the work tree holds more than {} nested repositories", kMaxNestedRepositories));
        }
        m_found.push_back(canonical);
        return modules_of(canonical, depth + 1);
    }

    void skip(fs::path const& git_dir) {
        std::error_code error;
        auto canonical = fs::canonical(git_dir, error);
        if (!error) m_seen.insert(std::move(canonical));
    }

private:
    Result<void> count() {
        if (++m_entries > kMaxWalkedEntries) {
            return listing_failed(fmt::format("git's modules folder holds more than {} entries", kMaxWalkedEntries));
        }
        if ((m_entries & 0xff) == 0 && Clock::now() > m_deadline) return listing_failed("the listing did not finish");
        return {};
    }

    // A submodule's name may hold "/": a folder that is no git folder is searched further down.
    Result<void> walk_modules(fs::path const& folder, int depth) {
        if (depth > 16) return {};
        std::error_code error;
        fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
        if (error) return {};
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (error) return {};
            TRY(count());
            if (!fs::is_directory(it->symlink_status(error))) continue;
            if (looks_like_git_dir(it->path())) {
                TRY(add(it->path(), depth));
            } else {
                TRY(walk_modules(it->path(), depth + 1));
            }
        }
        return {};
    }

    Clock::time_point m_deadline;
    std::size_t m_entries = 0;
    std::set<fs::path> m_seen;
    std::set<fs::path> m_work_trees;
    std::vector<fs::path> m_found;
};

#ifdef TAVRO_TEST_BUILD
std::mutex& hook_lock() {
    static std::mutex lock;
    return lock;
}

std::function<void()>& hook_slot() {
    static std::function<void()> hook;
    return hook;
}
#endif

}  // namespace

GitSettings covered_git_pins() { return {{"core.fsmonitor", "false"}, {"core.hooksPath", "/dev/null"}}; }

void put_git_settings(Environment& environment, GitSettings const& settings) {
    std::size_t count = 0;
    if (auto const had = environment.get("GIT_CONFIG_COUNT")) {
        std::size_t parsed = 0;
        auto const [end, error] = std::from_chars(had->data(), had->data() + had->size(), parsed);
        if (error == std::errc() && end == had->data() + had->size() && parsed < 10000) count = parsed;
    }
    for (auto const& [key, value] : settings) {
        environment.set(fmt::format("GIT_CONFIG_KEY_{}", count), key);
        environment.set(fmt::format("GIT_CONFIG_VALUE_{}", count), value);
        ++count;
    }
    if (!settings.empty()) environment.set("GIT_CONFIG_COUNT", std::to_string(count));
}

bool pinned_git_subcommand(std::string_view subcommand) {
    static constexpr std::array<std::string_view, 8> kUnpinned{"fetch",     "pull",   "push",      "clone",
                                                               "ls-remote", "remote", "submodule", "bisect"};
    return std::find(kUnpinned.begin(), kUnpinned.end(), subcommand) == kUnpinned.end();
}

Result<GitSettings> covered_git_settings(SpawnOptions const& listing, bool pinned) {
    auto const deadline = Clock::now() + kGitListingLimit;
    std::set<std::string> drivers;
    std::vector<std::string> const filter_args(kFilterListing.begin(), kFilterListing.end());
    auto const own = TRY(run_listing(listing, filter_args, pinned, deadline));
    TRY(add_listed_drivers(own, drivers));

    // A submodule's or nested repository's git reads its own configuration too: the settings below
    // reach it, so its drivers are blanked by name as well.
    auto const common = rev_parse_path(
        TRY(run_listing(listing, {"rev-parse", "--path-format=absolute", "--git-common-dir"}, pinned, deadline)));
    if (common) {
        NestedSearch search(deadline);
        search.skip(*common);
        TRY(search.modules_of(*common));
        auto const top = rev_parse_path(TRY(run_listing(listing, {"rev-parse", "--show-toplevel"}, pinned, deadline)));
        if (top) TRY(search.work_tree(listing, *top, pinned));
        for (auto const& git_dir : search.found()) {
            SpawnOptions nested;
            nested.program = listing.program;
            nested.environment = listing.environment;
            nested.working_directory = listing.working_directory;
            std::vector<std::string> args{"--git-dir=" + git_dir.string()};
            args.insert(args.end(), filter_args.begin(), filter_args.end());
            auto const ran = TRY(run_listing(nested, args, pinned, deadline));
            TRY(add_listed_drivers(ran, drivers));
        }
    }

    GitSettings settings = covered_git_pins();
    // Key and value travel apart, so a driver whose name holds "=" is switched off too.
    for (auto const& driver : drivers) {
        for (char const* key : {"clean", "smudge", "process"})
            settings.emplace_back(fmt::format("filter.{}.{}", driver, key), "");
        settings.emplace_back(fmt::format("filter.{}.required", driver), "false");
    }
    return settings;
}

Result<CoveredGitLine> covered_git_line(std::string_view command, std::optional<fs::path> const& cwd,
                                        Environment const& environment) {
    auto const start = gate::git_options_before_subcommand(command);
    if (!start)
        return fail(ErrorKind::InvalidInput, "Could not read git's filter drivers: the line is no plain git run");
    // "git --version" and the like touch no work tree.
    if (!start->has_subcommand) return CoveredGitLine{.settings = covered_git_pins(), .argv = {}, .pinned = false};

    // The line runs without a shell, so that git is all that starts; its words must read as the
    // gate read them up to the subcommand ("~" aside, which the shell would have expanded).
    auto const home = environment.get("HOME");
    auto words = plain_line_words(command, home);
    auto const unreadable = [] {
        return fail(ErrorKind::InvalidInput,
                    "The git line could not be read word by word; approve it to run it as written");
    };
    auto const& options = start->options;
    if (!words || words->size() < options.size() + 2 || fs::path(words->front()).filename() != "git")
        return unreadable();
    for (std::size_t i = 0; i < options.size(); ++i) {
        auto const& read = (*words)[i + 1];
        auto const& gated = options[i];
        bool const same =
            read == gated || (home && gated.starts_with('~') && read == std::string(*home) + gated.substr(1));
        if (!same) return unreadable();
    }
    auto const& subcommand = (*words)[options.size() + 1];
    if (subcommand.starts_with('-')) return unreadable();

    bool const pinned = pinned_git_subcommand(subcommand);
    SpawnOptions listing;
    listing.program = words->front();
    listing.args.assign(words->begin() + 1, words->begin() + 1 + static_cast<std::ptrdiff_t>(options.size()));
    listing.environment = environment;
    if (cwd) listing.working_directory = *cwd;
    auto settings = TRY(covered_git_settings(listing, pinned));
    return CoveredGitLine{.settings = std::move(settings), .argv = std::move(*words), .pinned = pinned};
}

Result<std::unique_ptr<Process>> spawn_git_child(SpawnOptions options, bool pinned) {
    if (pins(pinned)) return git_guard::spawn(std::move(options));
    return Process::spawn(std::move(options));
}

#ifdef TAVRO_TEST_BUILD
void set_execution_pin_for_testing(bool on) { pin_in_force() = on; }

void set_after_git_listing_for_testing(std::function<void()> hook) {
    std::lock_guard guard(hook_lock());
    hook_slot() = std::move(hook);
}

void after_git_listing() {
    std::function<void()> hook;
    {
        std::lock_guard guard(hook_lock());
        hook = hook_slot();
    }
    if (hook) hook();
}
#endif

}  // namespace tavro::shell_exec
