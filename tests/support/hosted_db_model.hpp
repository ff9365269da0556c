#pragma once
// The vendor's hosted databases as the page's client sees them: projects (each created with its
// default branch "production"), their branches and the databases on each branch, under
// /publishers/tavro-db/projects with the session's bearer token. Replies wrap their payload in
// "data"; errors carry "message" (or "error" for an unknown route). Thread-safe.
//
//   GET    /projects                                list
//   POST   /projects {name, region}                 201 {"data": {"id"}}
//   GET    /projects/{id}  DELETE /projects/{id}     one project / 204
//   GET    /projects/{id}/branches                  list
//   POST   /projects/{id}/branches {name, add_endpoint}  201 {"data": {"branch": {"id"}}}
//   GET    /projects/{id}/branches/{bid}            one branch
//   GET    /projects/{id}/connection_uri?branch_id= {"data": {"uri"}}
//   GET    /projects/{id}/branches/{bid}/databases  list
//   POST   /projects/{id}/branches/{bid}/databases {name, owner_name}  201 {"data": {id, name, branch_id}}
//   GET    /projects/{id}/branches/{bid}/databases/{did}  one database
//
// Each project belongs to the owner that created it (the account signed in, as the vendor keeps an
// account's projects to itself): another owner neither lists nor finds it.
// Knobs: `omit_data_once` answers the next list without "data"; `on_database_created` is told of
// each database L12 creates (the e2e vendor makes it on the test cluster and answers its string).
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/stand_in_server.hpp"

namespace tavro::support {

class HostedDbModel {
public:
    static constexpr std::string_view kPrefix = "/publishers/tavro-db/projects";

    struct Database {
        std::string id;
        std::string name;
        std::string branch_id;
    };
    struct Branch {
        std::string id;
        std::string name;
        bool is_default = false;
        std::vector<Database> databases;
    };
    struct Project {
        std::string id;
        std::string name;
        std::string region;
        std::string default_branch_id;
        std::vector<Branch> branches;
        std::string owner;
    };

    // Answers one request under kPrefix for `owner` (the caller has checked the bearer token).
    Reply answer(RecordedRequest const& request, std::string const& owner = {});

    // The connection URI of a branch (L10); by default a placeholder naming the branch.
    void set_branch_uri(std::string const& branch_id, std::string uri);
    // Called, outside the model's lock, for each database created through the API: (project id,
    // branch id, database name).
    void on_database_created(std::function<void(std::string const&, std::string const&, std::string const&)> hook);
    void omit_data_once();

    std::vector<Project> projects() const;

private:
    Reply projects_route(RecordedRequest const& request, std::vector<std::string> const& parts,
                         std::string const& owner);
    Project* find_project(std::string const& id, std::string const& owner);
    Branch* find_branch(Project& project, std::string const& id);

    mutable std::mutex m_mutex;
    std::vector<Project> m_projects;
    std::map<std::string, std::string> m_uris;
    std::function<void(std::string const&, std::string const&, std::string const&)> m_created;
    bool m_omit_data = false;
    int m_counter = 0;
};

}  // namespace tavro::support
