/*
 * Ranks candidate models for a task and builds the skills text for a worker. For a ranking, the
 * statistics job and the prior fetch run side by side and meet in one seeded sampling call;
 * missing statistics empty the list, missing priors do not. For skills, each path passes a name
 * check, link resolution, a folder check and a bounded read, in that order, before its body joins
 * the text. A skill that fails one of these is logged and skipped, so the others still load.
 * Database reads and skill loading go to the blocking pool.
 */
#include "orchestrator/rankings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/app_handle.hpp"
#include "core/hash.hpp"
#include "core/joinable_task.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "database/db_jobs.hpp"
#include "orchestrator/priors.hpp"
#include "orchestrator/services.hpp"
#include "skills/known_skill_folders.hpp"

namespace tavro::orchestrator {

namespace {

log::Logger& rankings_log() {
    static log::Logger& logger = log::get("orchestrator");
    return logger;
}

// Lowest byte first whatever the machine's own byte order, so the seed does not depend on the
// platform: 0x0102 over 2 bytes gives 02 01.
void append_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Statistics from a connection of the job's own; none when it cannot be opened.
boost::asio::awaitable<std::optional<ModelStatsMap>> stats_job(AppHandle app, std::string task_type,
                                                               std::vector<std::string> candidates,
                                                               std::int64_t now_ms) {
    auto options = database::job_detail::own_connection_options(app);
    if (!options) co_return std::nullopt;
    // The lambda may refer to the parameters: they are held by value in this coroutine's frame,
    // which lives until the awaited job ends.
    auto loaded = co_await database::run_db_on_own_connection(
        app.runtime().blocking_executor(), *options,
        [&](database::Db& db) -> Result<ModelStatsMap> { return load_model_stats(db, task_type, candidates, now_ms); });
    // A failed query looks the same to the caller as a database that could not be opened.
    if (!loaded) co_return std::nullopt;
    co_return std::move(*loaded);
}

// The file's text, refusing anything but a regular file of bounded size.
Result<std::string> read_skill_file(std::string const& path) {
    // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer before fstat could
    // refuse it.
    int const fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(ErrorKind::Io, std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info{};
    // Asked of the open descriptor, not of the path, so the file examined is the one read below
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0) return fail(ErrorKind::Io, std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return fail(ErrorKind::Io, "not a regular file");
    // A file of exactly the limit passes. This is the early refusal; the loop counts the bytes
    // again as they arrive.
    if (static_cast<std::uintmax_t>(info.st_size) > kSkillFileMaxBytes) {
        return fail(ErrorKind::Io, fmt::format("file is larger than {} bytes", kSkillFileMaxBytes));
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        ssize_t const got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(ErrorKind::Io, std::strerror(errno));
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > kSkillFileMaxBytes) {  // grew while being read
            return fail(ErrorKind::Io, fmt::format("file is larger than {} bytes", kSkillFileMaxBytes));
        }
    }
    // Tested on the complete text, because a character may straddle two reads of the buffer.
    if (!unicode::is_valid_utf8(text)) return fail(ErrorKind::Io, "stream did not contain valid UTF-8");
    return text;
}

// The text after a leading "---" block closed by "\n---"; the whole text otherwise.
std::string_view skill_body(std::string_view text) {
    std::size_t const trimmed_size = unicode::trim_start(text).size();
    // Only the size of the trimmed text is used, so t remains a view into text and the caller can
    // compare data pointers.
    std::string_view const t = text.substr(text.size() - trimmed_size);
    if (!t.starts_with("---")) return text;
    std::string_view const rest = t.substr(3);
    auto const close = rest.find("\n---");
    if (close == std::string_view::npos) return text;
    // Skips the newline and three dashes. For "---\nname: x\n---\nBody" the close is at 8 in rest,
    // so the result is "\nBody", still with its line end.
    return rest.substr(close + 4);
}

}  // namespace

// Candidate order counts: the same models listed differently give another seed, and so another
// random sequence.
std::uint64_t ranking_seed(std::string_view task_type, std::span<std::string const> candidates,
                           ModelStatsMap const& stats) {
    std::string bytes;
    bytes.append(task_type);
    // The byte 0xFF never occurs in valid UTF-8, so it marks where a name ends: "ab" then "c" and
    // "a" then "bc" give different input.
    bytes.push_back('\xFF');
    for (auto const& candidate : candidates) {
        bytes.append(candidate);
        bytes.push_back('\xFF');
    }
    for (auto const& [model, entry] : stats) {  // the map is in ascending byte order
        bytes.append(model);
        bytes.push_back('\xFF');
        // The exact bits of each double are hashed, so the smallest change in a weight or cost
        // changes the seed. The fixed widths need no separator.
        append_le(bytes, std::bit_cast<std::uint64_t>(entry.positive_weight), 8);
        append_le(bytes, std::bit_cast<std::uint64_t>(entry.negative_weight), 8);
        append_le(bytes, std::bit_cast<std::uint64_t>(entry.cost_sum), 8);
        append_le(bytes, entry.cost_count, 4);
    }
    return siphash13(std::string_view(bytes));
}

boost::asio::awaitable<std::vector<ModelRanking>> get_rankings_for_task(AppHandle& app, std::string conversation_id,
                                                                        std::string task_type,
                                                                        std::vector<std::string> candidates,
                                                                        double cost_weight) {
    if (candidates.empty()) co_return std::vector<ModelRanking>{};
    std::int64_t const now = orchestrator_services(app).clock->now_ms();
    // Started before the priors are awaited, so the two waits overlap instead of adding up.
    auto stats_task = JoinableTask<std::optional<ModelStatsMap>>::spawn(
        app.runtime().executor(), stats_job(app, task_type, candidates, now), "model statistics");
    CommunityPriorMap priors =
        co_await fetch_community_priors_for_rankings(app, conversation_id, task_type, candidates);
    auto joined = co_await stats_task.join();
    // The first test is a failed task, the second a job without statistics. An empty map passes
    // both, so models nobody has rated yet are still ranked.
    if (!joined || !*joined) co_return std::vector<ModelRanking>{};
    ModelStatsMap const& stats = **joined;
    if (!priors.empty()) {
        rankings_log().debug("[Orchestrator] Applying {} community prior(s) for task_type={}", priors.size(),
                             task_type);
    }
    // The seed leaves out the priors and the cost weight; they influence the result only as
    // arguments of the sampling call.
    RankingGenerator generator(ranking_seed(task_type, candidates, stats));
    co_return sample_model_rankings(candidates, stats, priors.empty() ? nullptr : &priors, generator, cost_weight);
}

std::string load_skill_content_blocking(std::span<SkillRef const> skills,
                                        std::optional<std::string> const& project_root) {
    std::vector<std::string> sections;
    for (auto const& skill : skills) {
        if (std::filesystem::path(skill.path).filename() != "SKILL.md") {
            rankings_log().warn("[Orchestrator] Skipping skill {} — path does not end with SKILL.md: {}", skill.slug,
                                skill.path);
            continue;
        }
        std::error_code error;
        // Resolves links and ".." so that the folder check sees the real location. The error_code
        // form reports a missing file here instead of throwing, which would lose the other skills
        // too.
        auto const canonical = std::filesystem::canonical(skill.path, error);
        if (error) {
            rankings_log().warn("[Orchestrator] Failed to read skill {}: {}", skill.slug, error.message());
            continue;
        }
        // The page names the path; only a skill of ours may put text in front of the model.
        if (!skills::is_below_known_skills_dir(canonical, project_root)) {
            rankings_log().warn("[Orchestrator] Skipping skill {} — path is not inside a known skills folder: {}",
                                skill.slug, skill.path);
            continue;
        }
        // Reads the resolved path, the one the folder check accepted, rather than skill.path.
        auto text = read_skill_file(canonical.string());
        if (!text) {
            rankings_log().warn("[Orchestrator] Failed to read skill {}: {}", skill.slug, text.error().message);
            continue;
        }
        std::string_view body = skill_body(*text);
        // A cut body starts at least seven bytes into the text, so differing pointers prove that
        // front matter was removed. Text without front matter keeps its leading line ends.
        if (body.data() != text->data()) {  // the front matter was cut: drop the line ends it left
            while (body.starts_with('\n'))
                body.remove_prefix(1);
            while (body.starts_with('\r'))
                body.remove_prefix(1);
        }
        if (unicode::is_blank(body)) continue;
        sections.push_back(fmt::format("## Skill: {}\n\n{}", skill.name, body));
    }
    if (sections.empty()) return {};
    // The rule stands only between sections: two skills give one "---" line, a single skill none.
    return fmt::format("# Active Skills\n\n{}", fmt::join(sections, "\n\n---\n\n"));
}

boost::asio::awaitable<std::string> load_skill_content(AppHandle& app, std::vector<SkillRef> skills,
                                                       std::optional<std::string> project_root) {
    // Capturing by reference works because both parameters live in this coroutine's frame until
    // run_blocking has finished.
    auto job = [&skills, &project_root]() -> Result<std::string> {
        return load_skill_content_blocking(skills, project_root);
    };
    auto text = co_await run_blocking(app.runtime(), job);
    // The caller gets the same empty text as when no skill contributes, so a failure here does not
    // stop the request.
    if (!text) {
        rankings_log().warn("[Orchestrator] Failed to load skills: {}", text.error().message);
        co_return std::string();
    }
    co_return std::move(*text);
}

}  // namespace tavro::orchestrator
