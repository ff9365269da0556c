/*
 * Finds the coding agents' session files that belong to conversations and unlinks them, in two
 * separate steps. Targets are read from the conversation rows while those exist, and the JSON pair
 * turns a target into text and back so that it can outlive its row. The removal later maps each
 * target to paths under two root folders and walks down to each file by open descriptors. The
 * unlink helpers hand back errno values, which remove_transcript turns into log lines and a yes or
 * no about trying again.
 */
#include "erasure/agent_transcripts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "agent_threads/relay_links.hpp"
#include "core/logging.hpp"
#include "core/uuid.hpp"
#include "database/sqlite.hpp"
#include "memory/claude_projects.hpp"
#include "terminals/session_capture.hpp"

namespace tavro::erasure {

namespace fs = std::filesystem;

namespace {

log::Logger& transcripts_log() {
    static auto& logger = log::get("erasure");
    return logger;
}

// Closes a descriptor when it leaves scope.
struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    Fd(Fd const&) = delete;
    Fd& operator=(Fd const&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Unlinks `name` inside the open folder when it is a regular file there. Answers errno, 0 when
// removed.
int unlink_regular_at(int folder, std::string const& name) {
    // AT_SYMLINK_NOFOLLOW makes this describe a link itself and not its destination, so a link
    // named like a transcript shows up as S_ISLNK below.
    struct stat info{};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    // These two codes are chosen here, not reported by a system call: ELOOP stands for a link,
    // EISDIR for anything else that is not a regular file, sockets and pipes included.
    // remove_transcript relies on both.
    if (!S_ISREG(info.st_mode)) return S_ISLNK(info.st_mode) ? ELOOP : EISDIR;
    if (::unlinkat(folder, name.c_str(), 0) != 0) return errno;
    return 0;
}

// Opens each component below `root` without following a link, then unlinks the file.
int unlink_below(fs::path const& root, fs::path const& file) {
    // Compares the path texts without touching the disk. Root /h/s and file /h/s/2025/a.jsonl give
    // 2025/a.jsonl; a file in /h/t gives a path that starts with "..", which is refused with
    // EXDEV.
    auto const relative = file.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") return EXDEV;
    Fd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd < 0) return errno;
    std::vector<std::string> parts;
    for (auto const& part : relative)
        parts.push_back(part.string());
    // Stops before the last part, which is the file name: for 2025/06/a.jsonl it opens 2025, then
    // 06. Each folder is opened relative to the one before it, and O_NOFOLLOW makes the open fail
    // when that component is a link.
    for (std::size_t index = 0; index + 1 < parts.size(); ++index) {
        int const next = ::openat(folder.fd, parts[index].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // The errno value is copied into the result before the Fd destructor closes the parent
        // folder, so that close cannot change it.
        if (next < 0) return errno;
        ::close(folder.fd);
        // The parent was closed just above, so the guard takes over the child and one folder at a
        // time stays open.
        folder.fd = next;
    }
    return unlink_regular_at(folder.fd, parts.back());
}

// Answers false only for a failure another attempt may get past: a missing file is gone already,
// and a link or a folder in the file's place is left there for good.
bool remove_transcript(fs::path const& root, fs::path const& file) {
    // ENOENT is the one outcome that logs nothing, so repeating a removal that already succeeded
    // stays quiet.
    int const failed = unlink_below(root, file);
    if (failed == 0) {
        transcripts_log().info("[Delete] Removed CLI session transcript {}", file.string());
    } else if (failed != ENOENT) {
        transcripts_log().warn("[Delete] Failed to remove CLI session transcript {}: {}", file.string(),
                               failed == ELOOP    ? "a symbolic link, left in place"
                               : failed == EISDIR ? "not a regular file"
                                                  : std::strerror(failed));
    }
    return failed == 0 || failed == ENOENT || failed == ELOOP || failed == EISDIR;
}

}  // namespace

Result<std::vector<AgentTranscriptTarget>> collect_agent_transcript_targets(database::Db& db,
                                                                            std::vector<std::string> const& ids) {
    std::vector<AgentTranscriptTarget> targets;
    if (ids.empty()) return targets;
    auto statement = TRY(db.prepare(
        "SELECT agent_type, agent_session_id, agent_cwd FROM conversations WHERE id = ?1 AND agent_session_id IS NOT "
        "NULL AND agent_session_id <> ''"));
    // One prepared statement serves the whole list. An id without a matching row adds nothing, and
    // an id listed twice adds its target twice.
    for (auto const& id : ids) {
        TRY(statement.bind_all(id));
        while (TRY(statement.step()) == database::StepResult::Row) {
            AgentTranscriptTarget target;
            target.agent_type = TRY(statement.get<std::optional<std::string>>(0)).value_or("");
            // Read as a plain string because the query has already filtered out NULL; the other
            // two columns may be NULL and go through optional.
            target.agent_session_id = TRY(statement.get<std::string>(1));
            target.agent_cwd = TRY(statement.get<std::optional<std::string>>(2));
            targets.push_back(std::move(target));
        }
    }
    return targets;
}

TranscriptRoots home_transcript_roots() {
    TranscriptRoots roots;
    // Each root is resolved on its own: without a Claude root that field stays unset and the Codex
    // root is still looked up.
    if (auto projects = memory::claude_projects_root()) roots.claude_projects = std::move(*projects);
    roots.codex_sessions = terminals::codex_sessions_root();
    return roots;
}

bool delete_agent_transcripts_best_effort(std::vector<AgentTranscriptTarget> const& targets) {
    if (targets.empty()) return true;
    return delete_agent_transcripts_best_effort(targets, home_transcript_roots());
}

bool delete_agent_transcripts_best_effort(std::vector<AgentTranscriptTarget> const& targets,
                                          TranscriptRoots const& roots) {
    bool done = true;
    // Each target is first sorted into Claude and Codex session ids. The two plain agent types
    // carry one id; any other type, the empty one included, goes through the paired-id split.
    for (auto const& target : targets) {
        agent_threads::SplitSessionIds ids;
        if (target.agent_type == "claude-code") {
            ids.claude_code.push_back(target.agent_session_id);
        } else if (target.agent_type == "codex") {
            ids.codex.push_back(target.agent_session_id);
        } else {
            ids = agent_threads::split_paired_session_ids(target.agent_type, target.agent_session_id);
        }
        // The path is built from the working folder and the id, so a target lacking either cannot
        // be located. Such skips leave done as it was: they do not ask for another attempt.
        for (auto const& id : ids.claude_code) {
            // The stored text names the file, so it must be a UUID: no separator, no "..".
            if (id.empty() || !target.agent_cwd || !roots.claude_projects || !is_uuid(id)) continue;
            // The removal stands on the left of && so that it still runs after an earlier file has
            // failed; the other way round, the first failure would skip every later removal.
            done = remove_transcript(*roots.claude_projects,
                                     memory::session_jsonl_path(*roots.claude_projects, *target.agent_cwd, id)) &&
                   done;
        }
        if (!roots.codex_sessions) continue;
        for (auto const& id : ids.codex) {
            if (id.empty()) continue;
            // Codex files are looked up by session id, without the working folder, and one id may
            // yield several files.
            for (auto const& file : terminals::codex_transcripts_for_session(*roots.codex_sessions, id))
                done = remove_transcript(*roots.codex_sessions, file) && done;
        }
    }
    return done;
}

std::string target_to_json_text(AgentTranscriptTarget const& target) {
    nlohmann::json value{{"agent_type", target.agent_type}, {"agent_session_id", target.agent_session_id}};
    // The key is written even without a folder, as null, which target_from_json_text reads back as
    // unset.
    value["agent_cwd"] = target.agent_cwd ? nlohmann::json(*target.agent_cwd) : nlohmann::json(nullptr);
    return value.dump();
}

std::optional<AgentTranscriptTarget> target_from_json_text(std::string const& text) {
    // With exceptions turned off, malformed text gives a discarded value. That is not an object,
    // so the next check covers broken JSON as well as arrays and plain values.
    auto const value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    auto const type = value.find("agent_type");
    auto const session = value.find("agent_session_id");
    auto const cwd = value.find("agent_cwd");
    if (type == value.end() || !type->is_string() || session == value.end() || !session->is_string())
        return std::nullopt;
    AgentTranscriptTarget target{type->get<std::string>(), session->get<std::string>(), std::nullopt};
    // The folder is optional: a missing key, null or a value of another type leaves it unset and
    // the target is still returned.
    if (cwd != value.end() && cwd->is_string()) target.agent_cwd = cwd->get<std::string>();
    return target;
}

}  // namespace tavro::erasure
