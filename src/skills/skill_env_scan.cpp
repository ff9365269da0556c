/*
 * Walks the direct subfolders of a skills root, reads each one's ".env" under a size cap and hands
 * the text to build_env_migration_proposals_for_file. The coroutine runs that walk on the blocking
 * executor and turns the result into a JSON array. One folder or file that fails ends the whole
 * scan with an error, and the proposals found until then are dropped.
 */
#include "skills/skill_env_scan.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "skills/secret_broker.hpp"
#include "skills/skill_paths.hpp"

namespace tavro::secret_broker {

namespace {

namespace fs = std::filesystem;

Error io_error(std::error_code const& code) {
    return Error{.message = code.message(), .kind = ErrorKind::Io, .code = {}};
}

}  // namespace

Result<std::vector<SkillEnvMigrationProposal>> scan_skill_env_files(std::optional<std::string> const& skills_root) {
    std::optional<fs::path> root;
    if (skills_root) {
        root = fs::path(*skills_root);
    } else {
        root = default_skills_root();
    }
    if (!root) return fail(ErrorKind::NotFound, "Could not resolve skills root");
    std::error_code code;
    (void)fs::status(*root, code);
    // A root that does not exist is an empty list, not an error; only a root that cannot be worked
    // out fails.
    if (code || !fs::exists(*root, code)) return std::vector<SkillEnvMigrationProposal>{};
    fs::directory_iterator entries(*root, code);
    if (code) return fail(io_error(code));
    std::vector<SkillEnvMigrationProposal> proposals;
    // increment with a code does not throw. On failure it sets the iterator to the end, so the
    // loop stops and the check after it reports the error.
    for (auto it = entries; it != fs::directory_iterator(); it.increment(code)) {
        if (code) return fail(io_error(code));
        auto const& entry = *it;
        bool const folder = entry.is_directory(code);
        if (code) return fail(io_error(code));
        if (!folder) continue;
        auto const env_path = entry.path() / ".env";
        // A folder without ".env" is skipped. Any code set here is left alone, since the next
        // increment overwrites it.
        if (!fs::is_regular_file(env_path, code)) continue;
        // Cleared so that the message cannot come from an older failure; EIO stands in if the
        // stream sets none.
        errno = 0;
        std::ifstream in(env_path, std::ios::binary);
        if (!in) return fail(ErrorKind::Io, std::system_category().message(errno != 0 ? errno : EIO));
        // One byte past the cap tells a file at the cap from a larger one, without reading the rest.
        std::string text(kMaxSkillEnvBytes + 1, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        // A file shorter than the buffer sets the eof and fail bits, which is normal here, so only
        // bad counts. gcount then gives the true length.
        if (in.bad()) return fail(ErrorKind::Io, std::system_category().message(errno != 0 ? errno : EIO));
        text.resize(static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxSkillEnvBytes) {
            return fail(ErrorKind::InvalidInput,
                        fmt::format("{} is larger than {} bytes", skills::path_text(env_path), kMaxSkillEnvBytes));
        }
        if (!unicode::is_valid_utf8(text)) return fail(ErrorKind::Io, "stream did not contain valid UTF-8");
        auto const name = entry.path().filename().string();
        std::string const skill_id = unicode::is_valid_utf8(name) ? name : std::string();
        auto found = build_env_migration_proposals_for_file(skill_id, env_path, text);
        proposals.insert(proposals.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    if (code) return fail(io_error(code));
    return proposals;
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> scan_skill_env_migrations(
    AppHandle& app, std::optional<std::string> skills_root) {
    // skills_root is a by-value parameter and lives in the coroutine's frame, so the lambda's
    // reference holds until the co_await is done.
    auto scanning =
        run_blocking(app.runtime().blocking_executor(), [&skills_root] { return scan_skill_env_files(skills_root); });
    auto proposals = co_await std::move(scanning);
    if (!proposals) co_return fail(std::move(proposals).error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto const& proposal : *proposals)
        out.push_back(proposal_reply(proposal));
    co_return out;
}

}  // namespace tavro::secret_broker
