/*
 * Models the skills catalogue in memory and answers HTTP requests from it. answer strips the
 * prefix, takes the lock and routes by path to the identity, the organization folder or the skill
 * handlers, which read or change the maps directly. Successful replies wrap their value in "data"
 * and failures carry "error" with a message, except a deletion, which has an empty body. A skill
 * is held as its listing item, with the SKILL.md text and file bytes beside it, so listings stay
 * small and downloads put the parts together again.
 */
#include "support/skills_catalog_stand_in.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "core/encoding.hpp"
#include "core/hash.hpp"
#include "core/source_checkout.hpp"

namespace tavro::support {

namespace {

// Gives the empty string for a missing member, a member that is not a string and a value that is
// not an object. A body that failed to parse falls in the last group, so callers can test for
// empty without checking the JSON first.
std::string text_of(nlohmann::json const& object, char const* name) {
    if (!object.is_object()) return {};
    auto const found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string lower(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF, which the bytes of UTF-8 text can be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The query's value for `key`, percent-decoded with "+" as a space; nullopt when absent.
std::optional<std::string> query_value(std::string_view target, std::string_view key) {
    // Walks the "&"-separated pairs and returns the first whose name matches. Names are compared
    // as they stand in the query, without decoding; only the value is decoded.
    auto const start = target.find('?');
    if (start == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(start + 1);
    while (!query.empty()) {
        auto const end = query.find('&');
        std::string_view const pair = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        auto const equals = pair.find('=');
        if (pair.substr(0, equals) != key) continue;
        // A name without "=" yields an empty value, which callers can tell from an absent name.
        std::string_view const raw = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
        std::string decoded;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            int value = 0;
            // An escape needs both digits inside the value and both must be hexadecimal: "a%2Fb"
            // becomes "a/b", while the "%" in "100%" or "%zz" is kept as it is.
            if (raw[i] == '%' && i + 2 < raw.size() &&
                std::from_chars(raw.data() + i + 1, raw.data() + i + 3, value, 16).ptr == raw.data() + i + 3) {
                decoded.push_back(static_cast<char>(value));
                i += 2;
            } else {
                decoded.push_back(raw[i] == '+' ? ' ' : raw[i]);
            }
        }
        return decoded;
    }
    return std::nullopt;
}

// The whole text must be a number that fits: "25" gives 25, but "", "25x", "-1" and an overflowing
// value give the fallback.
std::size_t count_of(std::optional<std::string> const& text, std::size_t fallback) {
    if (!text) return fallback;
    std::size_t value = 0;
    auto const [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    return error == std::errc() && end == text->data() + text->size() ? value : fallback;
}

Reply error(int status, std::string_view message) {
    return Reply::json(status, nlohmann::json{{"error", {{"message", message}}}}.dump());
}

Reply data(nlohmann::json value, int status = 200) {
    return Reply::json(status, nlohmann::json{{"data", std::move(value)}}.dump());
}

}  // namespace

std::string SkillsCatalogStandIn::fixture_text() {
    // A file that cannot be opened leads to an empty text rather than an exception; set_skills
    // then returns false, since that is not JSON.
    std::ifstream in(tavro::source_checkout_dir() / "tests" / "support" / "skills_catalog.json", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Builds the new map aside and swaps it in only after every entry has been read, so a false return
// leaves the current skills untouched. Success also clears the republishing marks, but keeps
// identities and organization folders.
bool SkillsCatalogStandIn::set_skills(std::string_view catalog_json) {
    auto const parsed = nlohmann::json::parse(catalog_json, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("skills") || !parsed["skills"].is_array()) return false;
    std::map<std::string, Skill> skills;
    for (auto const& entry : parsed["skills"]) {
        std::string const slug = text_of(entry, "slug");
        if (slug.empty()) return false;
        Skill skill;
        skill.item = entry;
        // Text and files are kept outside the item, because list returns items unchanged; skill
        // adds both back.
        skill.item.erase("skill_md");
        skill.item.erase("files");
        skill.skill_md = text_of(entry, "skill_md");
        for (auto const& file : entry.value("files", nlohmann::json::array())) {
            File made{text_of(file, "path"), text_of(file, "content")};
            // The base64 form wins over "content" when a file has both, and text that does not
            // decode rejects the whole catalogue.
            if (file.contains("content_b64")) {
                auto decoded = base64_decode_to_string(text_of(file, "content_b64"));
                if (!decoded) return false;
                made.bytes = std::move(*decoded);
            }
            skill.files.push_back(std::move(made));
        }
        // A slug that occurs twice keeps the later entry.
        skills[slug] = std::move(skill);
    }
    std::lock_guard lock(m_mutex);
    m_skills = std::move(skills);
    m_republishing.clear();
    return true;
}

nlohmann::json SkillsCatalogStandIn::skill(std::string const& slug) const {
    std::lock_guard lock(m_mutex);
    auto const found = m_skills.find(slug);
    if (found == m_skills.end()) return nullptr;
    nlohmann::json files = nlohmann::json::array();
    // Contents come back as base64 even when the catalogue gave them as plain text, so a test must
    // decode them before comparing.
    for (auto const& file : found->second.files)
        files.push_back({{"path", file.path}, {"content_b64", base64_encode(file.bytes)}});
    auto bundle = found->second.item;
    bundle["skill_md"] = found->second.skill_md;
    bundle["files"] = std::move(files);
    return bundle;
}

void SkillsCatalogStandIn::republish_during_download(std::string const& slug) {
    std::lock_guard lock(m_mutex);
    // The slug need not exist yet. The mark stays until set_skills next succeeds; publishing or
    // deleting the skill does not remove it.
    m_republishing.insert(slug);
}

bool SkillsCatalogStandIn::visible(Skill const& skill, std::string const& user_id) const {
    // Only "private" hides a skill; "public", "paid" and a missing visibility are open to
    // everyone. The user id must be non-empty, or a private skill without a creator would match an
    // anonymous request.
    if (text_of(skill.item, "visibility") != "private") return true;
    return !user_id.empty() && text_of(skill.item, "created_by_user_id") == user_id;
}

Reply SkillsCatalogStandIn::answer(RecordedRequest const& request, std::string const& user_id) {
    std::string_view path = request.path;
    path.remove_prefix(std::min(path.size(), kPrefix.size()));
    // Held for the whole request, so each one sees and changes a consistent model. list, download,
    // publish and change rely on it and must not lock again, as std::mutex is not recursive.
    std::lock_guard lock(m_mutex);

    if (path == "/git-identity") {
        if (user_id.empty()) return error(401, "unauthorized");
        if (request.method == "GET") {
            auto const found = m_identities.find(user_id);
            return found == m_identities.end() ? error(404, "no git identity") : data(found->second);
        }
        auto const body = nlohmann::json::parse(request.body, nullptr, false);
        // Methods other than GET and PUT get this 400 too. The body may be unparsable here, since
        // text_of then gives an empty address.
        if (request.method != "PUT" || text_of(body, "git_email").empty()) return error(400, "git_email is required");
        m_identities[user_id] = {{"display_name", text_of(body, "display_name")},
                                 {"git_email", text_of(body, "git_email")}};
        return data(m_identities[user_id]);
    }
    if (path.starts_with("/organizations/") && path.ends_with("/folder")) {
        if (user_id.empty()) return error(401, "unauthorized");
        // 15 is the length of "/organizations/" and 7 that of "/folder":
        // "/organizations/acme/folder" has 26 characters, so 4 remain, "acme".
        std::string const org(path.substr(15, path.size() - 15 - 7));
        if (request.method == "GET") {
            auto const found = m_org_folders.find(org);
            return found == m_org_folders.end() ? error(404, "no folder")
                                                : data({{"org_id", org}, {"folder_slug", found->second}});
        }
        auto const body = nlohmann::json::parse(request.body, nullptr, false);
        std::string const folder = text_of(body, "folder_slug");
        if (folder.empty()) return error(400, "folder_slug is required");
        for (auto const& [other, taken] : m_org_folders) {
            // A folder belongs to one organization at a time, but an organization may set its own
            // folder again or move to a free one, which releases the old slug.
            if (taken == folder && other != org) return error(409, "folder already used");
        }
        m_org_folders[org] = folder;
        return data({{"org_id", org}, {"folder_slug", folder}}, 201);
    }
    if (path == "/skills") {
        if (request.method == "GET") return list(request, user_id);
        if (request.method == "POST") return publish(request, user_id);
        return error(405, "method not allowed");
    }
    if (!path.starts_with("/skills/")) return error(404, "not found");
    // Drops "/skills/" and splits the rest at its first slash: "pdf/download/file" gives the slug
    // "pdf" and the part "/download/file", while "pdf" alone gives an empty part.
    path.remove_prefix(8);
    auto const slash = path.find('/');
    std::string const slug(path.substr(0, slash));
    std::string_view const part = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    auto const found = m_skills.find(slug);
    // A hidden skill answers just like an unknown one, so the reply does not reveal that it
    // exists.
    if (found == m_skills.end() || !visible(found->second, user_id)) return error(404, "skill not found");
    // Placed before the account checks because anyone who can see a skill may download it. What
    // follows needs a signed-in user (401) who is also the creator (403).
    if (request.method == "GET" && part.starts_with("/download")) return download(found->second, part, request);
    if (user_id.empty()) return error(401, "unauthorized");
    if (text_of(found->second.item, "created_by_user_id") != user_id) return error(403, "not the skill's creator");
    if (request.method == "DELETE" && part.empty()) {
        m_skills.erase(found);
        return Reply::text(204, "");
    }
    return change(found->second, part, request);
}

Reply SkillsCatalogStandIn::list(RecordedRequest const& request, std::string const& user_id) const {
    bool const mine = query_value(request.target, "mine").value_or("") == "true";
    if (mine && user_id.empty()) return error(401, "unauthorized");
    std::string const needle = lower(query_value(request.target, "q").value_or(""));
    std::vector<nlohmann::json> matching;
    for (auto const& [slug, skill] : m_skills) {
        // The user's own listing goes by creator alone and so includes private and unlisted
        // skills; the general one shows what is visible and drops the unlisted.
        if (mine ? text_of(skill.item, "created_by_user_id") != user_id : !visible(skill, user_id)) continue;
        if (!mine && text_of(skill.item, "discoverability") == "unlisted") continue;
        // The line breaks keep a search from matching across the end of one field and the start of
        // the next.
        std::string const haystack =
            lower(slug + "\n" + text_of(skill.item, "name") + "\n" + text_of(skill.item, "description"));
        if (!needle.empty() && haystack.find(needle) == std::string::npos) continue;
        matching.push_back(skill.item);
    }
    // Clamped to the number of matches, so an offset past the end gives an empty page instead of a
    // bad index. With 5 matches, offset=4 and limit=3 return one item, and offset=9 is reported as
    // 5.
    std::size_t const offset = std::min(count_of(query_value(request.target, "offset"), 0), matching.size());
    std::size_t const limit = count_of(query_value(request.target, "limit"), 100);
    std::size_t const end = std::min(matching.size(), offset + limit);
    nlohmann::json page = nlohmann::json::array();
    for (std::size_t index = offset; index < end; ++index)
        page.push_back(matching[index]);
    // The total counts the matches before paging, so a client can tell whether more pages follow.
    return Reply::json(
        200, nlohmann::json{{"data", page},
                            {"pagination", {{"total", matching.size()}, {"offset", offset}, {"limit", limit}}}}
                 .dump());
}

Reply SkillsCatalogStandIn::download(Skill const& skill, std::string_view part, RecordedRequest const& request) const {
    std::string const version = text_of(skill.item, "current_version");
    Sha256 revision;
    // The revision hash covers "SKILL.md", a zero byte and the text, then for each file a zero
    // byte, the path, a zero byte and the contents. The separators keep a path from running into
    // its contents, and file order counts. The explicit length 1 is needed, as a view made from
    // "\0" alone would be empty.
    revision.update("SKILL.md").update(std::string_view("\0", 1)).update(skill.skill_md);
    nlohmann::json manifest_files = nlohmann::json::array();
    nlohmann::json files = nlohmann::json::array();
    for (auto const& file : skill.files) {
        revision.update(std::string_view("\0", 1))
            .update(file.path)
            .update(std::string_view("\0", 1))
            .update(file.bytes);
        // Two lists are filled in step: this one describes each file by size and hash, the other
        // carries its contents. The hash of a path is the same in both, so a split download can be
        // checked against the manifest.
        manifest_files.push_back(
            {{"path", file.path}, {"size_bytes", file.bytes.size()}, {"content_hash", sha256_hex(file.bytes)}});
        // The modes are octal in the code but plain numbers in JSON: 0755 is sent as 493 for .py
        // and .sh files, 0644 as 420 for the rest.
        files.push_back({{"path", file.path},
                         {"content_b64", base64_encode(file.bytes)},
                         {"content_hash", sha256_hex(file.bytes)},
                         {"mode", file.path.ends_with(".py") || file.path.ends_with(".sh") ? 0755 : 0644},
                         {"is_binary", false}});
    }
    std::string const content_hash = revision.finish_hex();
    nlohmann::json manifest = {{"version", version}, {"content_hash", content_hash}, {"files", manifest_files}};
    nlohmann::json bundle = {{"skill_md", skill.skill_md},
                             {"content_hash", content_hash},
                             {"skill", skill.item},
                             {"version", version},
                             {"manifest", manifest}};
    if (part == "/download") {
        bundle["files"] = files;
        return data(bundle);
    }
    if (part == "/download/manifest") {
        // Same bundle as the full download, but "files" holds the descriptions without contents,
        // to be fetched singly through /download/file.
        bundle["files"] = manifest_files;
        return data(bundle);
    }
    if (part != "/download/file") return error(404, "not found");
    std::string const wanted = query_value(request.target, "path").value_or("");
    for (auto const& file : files) {
        if (file["path"] != wanted) continue;
        auto answer = file;
        // Only the version changes, for example "1.2.0" to "1.2.0-next"; contents and hash still
        // match the manifest, so a client can notice the republishing by the version alone.
        bool const stale = m_republishing.contains(text_of(skill.item, "slug"));
        answer["version"] = stale ? version + "-next" : version;
        return data(answer);
    }
    return error(404, "file not found");
}

Reply SkillsCatalogStandIn::publish(RecordedRequest const& request, std::string const& user_id) {
    if (user_id.empty()) return error(401, "unauthorized");
    auto const body = nlohmann::json::parse(request.body, nullptr, false);
    std::string const slug = text_of(body, "slug");
    if (slug.empty() || text_of(body, "skill_md").empty()) return error(400, "slug and skill_md are required");
    // Slugs are unique across all users, and a private skill of someone else takes up its slug
    // too.
    if (m_skills.contains(slug)) return error(409, "slug already published");
    Skill skill;
    skill.item = {{"slug", slug},
                  {"skill_folder_name", slug},
                  {"name", text_of(body, "name")},
                  {"description", text_of(body, "description")},
                  {"tags", nlohmann::json::array()},
                  {"visibility", text_of(body, "visibility")},
                  {"discoverability", text_of(body, "discoverability")},
                  {"status", "published"},
                  {"current_version", text_of(body, "version")},
                  {"updated_at", "2026-12-01T00:00:00Z"},
                  {"created_by_user_id", user_id},
                  {"owner_user_id", user_id}};
    m_skills[slug] = std::move(skill);
    auto& stored = m_skills[slug];
    // Files and text are read by the same code as for a new version. It accepts "/versions" only
    // with POST, the one method for which answer calls publish.
    auto const applied = change(stored, "/versions", request);
    return applied.status >= 400 ? applied : data(stored.item, 201);
}

Reply SkillsCatalogStandIn::change(Skill& skill, std::string_view part, RecordedRequest const& request) {
    auto const body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return error(400, "a JSON object is required");
    if (request.method == "PATCH" && part.empty()) {
        std::string const visibility = text_of(body, "visibility");
        // Checked before the item is touched, so an unknown value leaves the old visibility in
        // place.
        if (visibility != "public" && visibility != "private" && visibility != "paid")
            return error(400, "unknown visibility");
        skill.item["visibility"] = visibility;
        return data(skill.item);
    }
    if (request.method != "POST" || part != "/versions") return error(404, "not found");
    // Collected aside, so a file without a path or with undecodable contents answers 400 before
    // anything in the skill changes.
    std::vector<File> files;
    if (body.contains("files") && body["files"].is_array()) {
        for (auto const& file : body["files"]) {
            auto decoded = base64_decode_to_string(text_of(file, "content_b64"));
            if (text_of(file, "path").empty() || !decoded) return error(400, "files need path and content_b64");
            files.push_back({text_of(file, "path"), std::move(*decoded)});
        }
    }
    // A version replaces the skill's contents as a whole: without "files" the old files are gone,
    // and a missing "skill_md" or "version" becomes empty. Nothing is merged from the previous
    // version.
    skill.skill_md = text_of(body, "skill_md");
    skill.files = std::move(files);
    skill.item["current_version"] = text_of(body, "version");
    return data(skill.item, 201);
}

}  // namespace tavro::support
