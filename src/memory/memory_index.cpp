#include "memory/memory_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "core/unicode.hpp"

namespace tavro::memory {
namespace {

namespace fs = std::filesystem;

log::Logger& index_log() {
    static auto& logger = log::get("memory");
    return logger;
}

// One lock per memory folder, made on first use and kept while anyone holds it.
class FolderLocks {
public:
    std::shared_ptr<std::mutex> lock_for(fs::path const& folder) {
        std::lock_guard guard(m_mutex);
        for (auto it = m_locks.begin(); it != m_locks.end();) {
            it = it->second.expired() ? m_locks.erase(it) : std::next(it);
        }
        auto& slot = m_locks[folder.lexically_normal().string()];
        auto held = slot.lock();
        if (!held) {
            held = std::make_shared<std::mutex>();
            slot = held;
        }
        return held;
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::weak_ptr<std::mutex>> m_locks;
};

FolderLocks& folder_locks() {
    static FolderLocks locks;
    return locks;
}

std::string strip_line_breaks(std::string_view text) {
    while (!text.empty() && (text.front() == '\n' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    return std::string(text);
}

std::string index_errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The new MEMORY.md text around `block`, from the old text (nullopt: there is none).
std::string splice_index(std::optional<std::string> const& old, std::string const& block) {
    std::string fresh = fmt::format("# Claude Memory\n\n{}\n", block);
    if (!old) return fresh;
    auto const begin = old->find(kBeginMarker);
    if (begin != std::string::npos) {
        auto const end = old->find(kEndMarker, begin);
        if (end != std::string::npos) {
            return old->substr(0, begin) + block + old->substr(end + kEndMarker.size());
        }
    }
    std::string_view kept = *old;
    while (!kept.empty() && (kept.back() == '\n' || kept.back() == '\r'))
        kept.remove_suffix(1);
    if (kept.empty()) return fresh;
    return fmt::format("{}\n\n{}\n", kept, block);
}

// MEMORY.md's text; nullopt when it does not exist.
Result<std::optional<std::string>> read_index(fs::path const& path) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return fail(ErrorKind::Io, fmt::format("failed to read MEMORY.md: {}", index_errno_text(errno)));
    }
    if (!S_ISREG(info.st_mode)) return fail(ErrorKind::Io, "MEMORY.md is not a regular file; left unchanged");
    if (static_cast<std::uintmax_t>(info.st_size) > kIndexReadLimit) {
        return fail(ErrorKind::Io, fmt::format("MEMORY.md is over {} bytes; left unchanged", kIndexReadLimit));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(ErrorKind::Io, fmt::format("failed to read MEMORY.md: {}", index_errno_text(errno)));
    std::ostringstream text;
    text << in.rdbuf();
    std::string bytes = std::move(text).str();
    if (!unicode::is_valid_utf8(bytes))
        return fail(ErrorKind::InvalidInput, "MEMORY.md is not UTF-8 text; left unchanged");
    return std::optional<std::string>(std::move(bytes));
}

Result<void> write_whole(fs::path const& path, std::string_view bytes) {
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(ErrorKind::Io, index_errno_text(errno));
    while (!bytes.empty()) {
        auto const written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            int const error = errno;
            ::close(fd);
            return fail(ErrorKind::Io, index_errno_text(error));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(fd) != 0) return fail(ErrorKind::Io, index_errno_text(errno));
    return {};
}

}  // namespace

void restrict_permissions(fs::path const& path, unsigned mode) {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
        index_log().debug("[ClaudeMemory] could not set mode {:o} on {}: {}", mode, path.string(),
                          index_errno_text(errno));
    }
}

Result<fs::path> write_rendered_memory_md(fs::path const& project_dir, std::string_view body) {
    fs::path const folder = project_dir / "memory";
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return fail(ErrorKind::Io, fmt::format("failed to create claude memory dir: {}", error.message()));
    // A linked memory folder would have the index written (and its mode changed) elsewhere.
    if (fs::is_symlink(fs::symlink_status(folder, error))) {
        return fail(ErrorKind::Io, "failed to create claude memory dir: the memory folder is a symbolic link");
    }
    auto held = folder_locks().lock_for(folder);
    std::lock_guard serialised(*held);
    restrict_permissions(folder, 0700);

    std::string const block = fmt::format("{}\n{}\n{}", kBeginMarker, strip_line_breaks(body), kEndMarker);
    fs::path index = folder / "MEMORY.md";
    auto old = TRY(read_index(index));
    std::string const content = splice_index(old, block);

    fs::path const temp = folder / fmt::format("{}.tmp", "MEMORY.md");
    if (auto written = write_whole(temp, content); !written) {
        return fail(ErrorKind::Io, fmt::format("failed to write temp MEMORY.md: {}", written.error().message));
    }
    restrict_permissions(temp, 0600);
    if (::rename(temp.c_str(), index.c_str()) != 0) {
        return fail(ErrorKind::Io, fmt::format("failed to finalize MEMORY.md: {}", index_errno_text(errno)));
    }
    restrict_permissions(index, 0600);
    auto const size = fs::file_size(index, error);
    if (!error && size > kIndexSizeBudget) {
        index_log().warn(
            "[ClaudeMemory] {} is {} bytes, over the {}-byte budget — consider consolidating memories (bodies stay in "
            "TavroDB)",
            index.string(), size, kIndexSizeBudget);
    }
    return index;
}

boost::asio::awaitable<Result<fs::path>> render_memory_md_from_db(TavroDbSqlClient& client, TavroDbConfig config,
                                                                  fs::path project_dir) {
    std::string const project = project_dir.filename().string();
    if (project.empty() || !unicode::is_valid_utf8(project))
        co_return fail(ErrorKind::InvalidInput, "invalid claude project dir name");
    auto statement = CO_TRY(build_select_preferences_sql(project));
    auto querying = client.run_sql(std::move(config), std::move(statement), true);
    auto result = co_await std::move(querying);
    if (!result) co_return fail(result.error().kind, fmt::format("tavrodb SELECT failed: {}", result.error().message));
    index_log().debug("[ClaudeMemory] SELECT returned {} preference rows for project {}", result->row_count, project);
    co_return write_rendered_memory_md(project_dir, render_preferences_as_markdown(result->rows));
}

}  // namespace tavro::memory
