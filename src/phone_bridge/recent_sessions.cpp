#include "phone_bridge/recent_sessions.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "memory/claude_projects.hpp"
#include "phone_bridge/line_reader.hpp"

namespace tavro::phone_bridge {

namespace fs = std::filesystem;

namespace {

std::int64_t now_ms() {
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

bool is_hex_or_hyphen(char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string collapse_white_space(std::string_view text) {
    std::string out;
    std::size_t offset = 0;
    bool gap = false;
    while (offset < text.size()) {
        std::size_t const start = offset;
        char32_t const c = unicode::next_scalar(text, offset);
        if (unicode::is_white_space(c)) {
            gap = !out.empty();
            continue;
        }
        if (gap) out.push_back(' ');
        gap = false;
        out.append(text.substr(start, offset - start));
    }
    return out;
}

std::optional<std::string> title_candidate(nlohmann::json const& value) {
    auto type = value.find("type");
    if (type == value.end() || *type != "user") return std::nullopt;
    auto message = value.find("message");
    if (message == value.end() || !message->is_object()) return std::nullopt;
    auto content = message->find("content");
    if (content == message->end()) return std::nullopt;
    if (content->is_string()) return content->get<std::string>();
    if (!content->is_array()) return std::nullopt;
    for (auto const& block : *content) {
        if (!block.is_object()) continue;
        auto kind = block.find("type");
        auto text = block.find("text");
        if (kind != block.end() && *kind == "text" && text != block.end() && text->is_string() &&
            !text->get_ref<std::string const&>().empty())
            return text->get<std::string>();
    }
    return std::nullopt;
}

}  // namespace

nlohmann::ordered_json to_json(ExternalClaudeSession const& session) {
    nlohmann::ordered_json out;
    out["sessionId"] = session.session_id;
    out["cwd"] = session.cwd;
    out["title"] = session.title;
    out["updatedAt"] = session.updated_at;
    return out;
}

bool is_transcript_name(std::string_view name) {
    if (name.size() != 42 || !name.ends_with(".jsonl")) return false;
    return std::ranges::all_of(name.substr(0, 36), is_hex_or_hyphen);
}

std::vector<TranscriptCandidate> recent_transcript_paths(fs::path const& root, std::int64_t now, std::int64_t age_limit,
                                                         std::size_t count_limit) {
    std::vector<TranscriptCandidate> out;
    std::error_code error;
    fs::directory_iterator projects(root, error);
    if (error) return out;
    for (auto project = projects; project != fs::directory_iterator(); project.increment(error)) {
        if (error) break;
        std::error_code type_error;
        if (!project->is_directory(type_error) || project->is_symlink(type_error)) continue;
        std::error_code list_error;
        fs::directory_iterator files(project->path(), list_error);
        if (list_error) continue;
        for (auto file = files; file != fs::directory_iterator(); file.increment(list_error)) {
            if (list_error) break;
            auto const name = unicode::to_valid_utf8(file->path().filename().string());
            if (!is_transcript_name(name)) continue;
            // A pipe, device or link with a transcript's name would block or redirect the reading.
            std::error_code kind_error;
            if (!fs::is_regular_file(fs::symlink_status(file->path(), kind_error)) || kind_error) continue;
            std::error_code time_error;
            auto const modified = fs::last_write_time(file->path(), time_error);
            if (time_error) continue;
            auto const system = fs::file_time_type::clock::to_sys(modified);
            auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(system.time_since_epoch()).count();
            if (ms < 0) continue;
            if (now - ms > age_limit) continue;
            out.push_back({file->path(), name.substr(0, 36), static_cast<std::int64_t>(ms)});
        }
    }
    std::ranges::stable_sort(out, std::greater<>{}, &TranscriptCandidate::modified_ms);
    if (out.size() > count_limit) out.resize(count_limit);
    return out;
}

std::optional<std::pair<std::string, std::string>> read_cwd_and_title(fs::path const& path) {
    // The entry may have been swapped since the listing: never block on open, never follow a link.
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::optional<std::string> cwd;
    std::optional<std::string> title;
    BoundedLineReader reader;
    std::array<char, kSupervisorReadBuffer> buffer{};
    std::size_t lines = 0;
    bool done = false;
    auto take = [&](LineOutcome const& outcome) {
        ++lines;
        if (outcome.kind != LineOutcome::Kind::Line) {
            done = true;  // an unreadable line ends the reading
            return;
        }
        auto const trimmed = unicode::trim(outcome.text);
        if (trimmed.empty()) return;
        auto document = parse_strict(trimmed);
        if (!document) return;
        auto const& value = document->root();
        if (!cwd && value.is_object()) {
            auto member = value.find("cwd");
            if (member != value.end() && member->is_string() && !member->get_ref<std::string const&>().empty())
                cwd = member->get<std::string>();
        }
        if (!title && value.is_object()) {
            if (auto candidate = title_candidate(value)) {
                auto normal = collapse_white_space(*candidate);
                if (!normal.empty()) {
                    if (unicode::count_scalars(normal) > kTitleChars)
                        normal = unicode::cut_to_scalars(normal, kTitleChars) + "\u2026";
                    title = std::move(normal);
                }
            }
        }
        if (cwd && title) done = true;
    };
    while (!done && lines < kTranscriptLines) {
        ssize_t const n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (auto last = reader.finish()) take(*last);
            break;
        }
        reader.push(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        while (!done && lines < kTranscriptLines) {
            auto line = reader.next();
            if (!line) break;
            take(*line);
        }
    }
    ::close(fd);
    if (!cwd) return std::nullopt;
    return std::pair{std::move(*cwd), title.value_or(std::string{})};
}

std::vector<ExternalClaudeSession> scan_recent_sessions(fs::path const& root, std::int64_t now,
                                                        std::vector<std::string> const& left_out) {
    std::vector<ExternalClaudeSession> out;
    for (auto& candidate : recent_transcript_paths(root, now, kRecentSessionAge, kRecentSessionCount)) {
        if (std::ranges::find(left_out, candidate.session_id) != left_out.end()) continue;
        auto read = read_cwd_and_title(candidate.path);
        if (!read) continue;
        out.push_back(
            {std::move(candidate.session_id), std::move(read->first), std::move(read->second), candidate.modified_ms});
    }
    return out;
}

std::vector<std::string> project_roots(fs::path const& root, std::int64_t now) {
    std::vector<std::string> out;
    for (auto const& candidate : recent_transcript_paths(root, now, kProjectRootAge, kProjectRootCount)) {
        auto read = read_cwd_and_title(candidate.path);
        if (read && std::ranges::find(out, read->first) == out.end()) out.push_back(std::move(read->first));
    }
    return out;
}

std::vector<ExternalClaudeSession> scan_recent_sessions(std::vector<std::string> const& left_out) {
    auto root = memory::claude_projects_root();
    if (!root) return {};
    return scan_recent_sessions(*root, now_ms(), left_out);
}

std::vector<std::string> project_roots() {
    auto root = memory::claude_projects_root();
    if (!root) return {};
    return project_roots(*root, now_ms());
}

}  // namespace tavro::phone_bridge
