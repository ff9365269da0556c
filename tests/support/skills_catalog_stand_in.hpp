#pragma once
// The vendor's skills catalogue as a small model, served under "/publishers/tavro-skills" by the
// vendor stand-in. Skills come from a JSON text of the form of tests/support/skills_catalog.json
// ({"skills": [item + "skill_md" + "files" [{path, content | content_b64}]]}); publishing, new
// versions, visibility changes and deletes change the model; a Git author identity per user and a
// skills folder per organization are kept as they are set.
//
// Failures are scripted on the vendor stand-in itself (`script(method, path, reply)`: 401, 403, a 404
// manifest, a 500 single download, 502/503/504, Reply::close() for no answer); the one failure the
// model plays itself is a skill republished during a split download (`republish_during_download`).
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/stand_in_server.hpp"

namespace tavro::support {

class SkillsCatalogStandIn {
public:
    static constexpr std::string_view kPrefix = "/publishers/tavro-skills";

    // Replaces every skill; false when the text is not of the fixture's form.
    bool set_skills(std::string_view catalog_json);
    // The checked-in fixture shared with the page's tests.
    static std::string fixture_text();
    // The skill's bundle as the model holds it now, null when unknown.
    nlohmann::json skill(std::string const& slug) const;
    // From now on the file downloads of `slug` carry a version other than its manifest's.
    void republish_during_download(std::string const& slug);

    // Answers a request whose path starts with kPrefix. `user_id` is the signed-in account's when
    // the request carried the session's bearer token, else empty: the user's own listing and every
    // change then answer 401, and another user's private skill is unknown.
    Reply answer(RecordedRequest const& request, std::string const& user_id);

private:
    struct File {
        std::string path;
        std::string bytes;
    };
    struct Skill {
        nlohmann::json item;  // the listing's fields
        std::string skill_md;
        std::vector<File> files;
    };

    bool visible(Skill const& skill, std::string const& user_id) const;
    Reply list(RecordedRequest const& request, std::string const& user_id) const;
    Reply download(Skill const& skill, std::string_view part, RecordedRequest const& request) const;
    Reply publish(RecordedRequest const& request, std::string const& user_id);
    Reply change(Skill& skill, std::string_view part, RecordedRequest const& request);

    mutable std::mutex m_mutex;
    std::map<std::string, Skill> m_skills;               // by slug
    std::set<std::string> m_republishing;                // slugs whose files come out of step
    std::map<std::string, nlohmann::json> m_identities;  // user id -> {display_name, git_email}
    std::map<std::string, std::string> m_org_folders;    // org id -> folder slug
};

}  // namespace tavro::support
