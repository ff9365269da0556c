/*
 * Answers a hosted database API's project, branch and database requests from memory. answer()
 * strips the prefix, splits the path and calls projects_route under the mutex, which picks the
 * action by path depth and method. Projects own their branches and branches own their databases,
 * as nested vectors, so deleting a project drops everything below it. The helpers that return
 * pointers into those vectors rely on the lock that answer() holds.
 */
#include "support/hosted_db_model.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace tavro::support {

// Names unique to this file: the stand-ins build as one unity batch.
namespace {

using nlohmann::json;

// Used for unknown routes and wrong methods as well as absent resources, so an unsupported method
// gets 404 and not 405.
Reply hosted_missing(std::string_view what) {
    return Reply::json(404, json{{"message", fmt::format("{} not found", what)}}.dump());
}
Reply hosted_bad(std::string_view text) { return Reply::json(400, json{{"message", text}}.dump()); }
Reply hosted_data(int status, json value) { return Reply::json(status, json{{"data", std::move(value)}}.dump()); }

// Empty segments are dropped: "/a//b/" gives a and b, and an empty path gives no parts, which is
// the project collection.
std::vector<std::string> hosted_segments(std::string_view path) {
    std::vector<std::string> out;
    while (!path.empty()) {
        auto const slash = path.find('/');
        if (slash != 0) out.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// Returns the first match as sent, without percent-decoding. An absent key and an empty value both
// give an empty string.
std::string hosted_query_value(std::string_view target, std::string_view key) {
    auto const question = target.find('?');
    if (question == std::string_view::npos) return {};
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        auto const amp = query.find('&');
        auto const pair = query.substr(0, amp);
        // The '=' must follow the key directly: for key branch_id, "branch_id=br-2" gives br-2
        // while "branch_id2=x" does not match.
        if (pair.size() > key.size() && pair.starts_with(key) && pair[key.size()] == '=')
            return std::string(pair.substr(key.size() + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

// A non-empty "name" text, or nullopt.
std::optional<std::string> hosted_name(json const& body) {
    // A discarded parse is not an object, so malformed JSON ends here as nullopt and the caller
    // answers 400. contains() has to come before operator[], which is undefined for a missing key
    // on a const object.
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) return std::nullopt;
    auto name = body["name"].get<std::string>();
    if (name.empty()) return std::nullopt;
    return name;
}

// Leaves out the owner and the branches, which the model holds but does not show in a project's
// JSON.
json project_json(HostedDbModel::Project const& project) {
    return {{"id", project.id},
            {"name", project.name},
            {"region_id", project.region},
            {"default_branch_id", project.default_branch_id}};
}
json branch_json(HostedDbModel::Branch const& branch) {
    return {{"id", branch.id}, {"name", branch.name}, {"is_default", branch.is_default}};
}
json database_json(HostedDbModel::Database const& database) {
    return {{"id", database.id}, {"name", database.name}, {"branch_id", database.branch_id}};
}

}  // namespace

void HostedDbModel::set_branch_uri(std::string const& branch_id, std::string uri) {
    std::lock_guard lock(m_mutex);
    // Does not check that the branch exists; a second call for the same id replaces the first.
    m_uris[branch_id] = std::move(uri);
}

void HostedDbModel::on_database_created(
    std::function<void(std::string const&, std::string const&, std::string const&)> hook) {
    std::lock_guard lock(m_mutex);
    // Replaces any earlier hook, and an empty function turns notification off.
    m_created = std::move(hook);
}

void HostedDbModel::omit_data_once() {
    std::lock_guard lock(m_mutex);
    m_omit_data = true;
}

std::vector<HostedDbModel::Project> HostedDbModel::projects() const {
    std::lock_guard lock(m_mutex);
    // Returns a copy made under the lock, so later requests do not change what the caller holds.
    return m_projects;
}

HostedDbModel::Project* HostedDbModel::find_project(std::string const& id, std::string const& owner) {
    // Another owner's project looks the same as a missing one, so the caller answers 404 for both.
    // The pointer is good only until m_projects next changes.
    auto found = std::ranges::find_if(m_projects, [&](Project const& p) { return p.id == id && p.owner == owner; });
    return found == m_projects.end() ? nullptr : &*found;
}

HostedDbModel::Branch* HostedDbModel::find_branch(Project& project, std::string const& id) {
    auto found = std::ranges::find(project.branches, id, &Branch::id);
    return found == project.branches.end() ? nullptr : &*found;
}

Reply HostedDbModel::answer(RecordedRequest const& request, std::string const& owner) {
    std::string_view rest = request.path;
    if (!rest.starts_with(kPrefix)) return hosted_missing("route");
    rest.remove_prefix(kPrefix.size());
    auto const parts = hosted_segments(rest);
    std::optional<std::function<void()>> notify;
    // The lambda is called at once and exists to limit the lock: it is released when the lambda
    // returns, before the hook runs.
    Reply reply = [&] {
        std::lock_guard lock(m_mutex);
        auto result = projects_route(request, parts, owner);
        // A database just created: the hook runs after the lock is let go.
        if (result.status == 201 && parts.size() == 4 && parts[3] == "databases" && m_created) {
            // The name comes from the reply just built, so the hook hears of the database as it
            // was stored.
            auto const body = json::parse(result.body, nullptr, false);
            std::string const name = body["data"].value("name", "");
            // Captures copies, so the hook needs nothing guarded by the lock and can call back
            // into the model without waiting on this thread.
            notify = [hook = m_created, project = parts[0], branch = parts[2], name] { hook(project, branch, name); };
        }
        return result;
    }();
    // Runs before the reply is returned, so whatever the hook sets up is finished by the time the
    // client sees the 201.
    if (notify) (*notify)();
    return reply;
}

// The caller must hold the lock. By number of parts: none is the project collection, one a
// project, two its connection_uri or branches, three a branch, four its databases, five a single
// database.
Reply HostedDbModel::projects_route(RecordedRequest const& request, std::vector<std::string> const& parts,
                                    std::string const& owner) {
    auto const& method = request.method;
    auto list = [this](json items) {
        // exchange reads and clears the flag in one step, so one list reply lacks "data" and the
        // next is normal. Other replies do not pass here and leave the flag set.
        if (std::exchange(m_omit_data, false)) return Reply::json(200, "{}");
        return hosted_data(200, std::move(items));
    };
    if (parts.empty()) {
        if (method == "GET") {
            json items = json::array();
            for (auto const& project : m_projects)
                if (project.owner == owner) items.push_back(project_json(project));
            return list(std::move(items));
        }
        if (method != "POST") return hosted_missing("route");
        // With exceptions turned off, bad JSON yields a discarded value that hosted_name rejects.
        auto const body = json::parse(request.body, nullptr, false);
        auto const name = hosted_name(body);
        if (!name) return hosted_bad("name is required");
        Project project;
        // Projects, branches and databases share one counter. In a new model the first project is
        // proj-1 and its branch br-2; a database made next is db-3.
        project.id = fmt::format("proj-{}", ++m_counter);
        project.name = *name;
        project.region = body.is_object() ? body.value("region", "") : "";
        project.owner = owner;
        Branch branch;
        branch.id = fmt::format("br-{}", ++m_counter);
        branch.name = "production";
        branch.is_default = true;
        // Must be read before the next line moves the branch into the project.
        project.default_branch_id = branch.id;
        project.branches.push_back(std::move(branch));
        m_projects.push_back(project);
        // Returns the id alone; the default branch already exists, and the client has to ask for
        // it.
        return hosted_data(201, {{"id", project.id}});
    }
    auto* project = find_project(parts[0], owner);
    if (project == nullptr) return hosted_missing("project");
    if (parts.size() == 1) {
        if (method == "GET") return hosted_data(200, project_json(*project));
        if (method != "DELETE") return hosted_missing("route");
        // The `project` pointer is no longer valid after this. find_project has already checked
        // the owner, so comparing the id is enough.
        std::erase_if(m_projects, [&](Project const& entry) { return entry.id == parts[0]; });
        return Reply::text(204, "");
    }
    if (parts.size() == 2 && parts[1] == "connection_uri" && method == "GET") {
        // A missing branch_id becomes an empty string, which matches no generated id and ends as
        // 404.
        auto const branch_id = hosted_query_value(request.target, "branch_id");
        auto const* branch = find_branch(*project, branch_id);
        if (branch == nullptr) return hosted_missing("branch");
        auto const uri = m_uris.find(branch_id);
        // A URI given to set_branch_uri wins; otherwise one is made up with the branch id in its
        // host name, so branches differ.
        return hosted_data(
            200, {{"uri", uri != m_uris.end() ? uri->second
                                              : fmt::format("postgresql://stand-in@{}.db.test/neondb", branch_id)}});
    }
    // At least two parts are left here, so the index is in range. A connection_uri request with
    // another method also ends as 404.
    if (parts[1] != "branches") return hosted_missing("route");
    if (parts.size() == 2) {
        if (method == "GET") {
            json items = json::array();
            for (auto const& branch : project->branches)
                items.push_back(branch_json(branch));
            return list(std::move(items));
        }
        if (method != "POST") return hosted_missing("route");
        auto const name = hosted_name(json::parse(request.body, nullptr, false));
        if (!name) return hosted_bad("name is required");
        Branch branch;
        branch.id = fmt::format("br-{}", ++m_counter);
        branch.name = *name;
        // Copied and not moved, because the reply below still reads the branch.
        project->branches.push_back(branch);
        return hosted_data(201, {{"branch", branch_json(branch)}, {"endpoints", json::array()}});
    }
    auto* branch = find_branch(*project, parts[2]);
    if (branch == nullptr) return hosted_missing("branch");
    if (parts.size() == 3) return method == "GET" ? hosted_data(200, branch_json(*branch)) : hosted_missing("route");
    if (parts[3] != "databases") return hosted_missing("route");
    if (parts.size() == 4) {
        if (method == "GET") {
            json items = json::array();
            for (auto const& database : branch->databases)
                items.push_back(database_json(database));
            return list(std::move(items));
        }
        if (method != "POST") return hosted_missing("route");
        auto const name = hosted_name(json::parse(request.body, nullptr, false));
        if (!name) return hosted_bad("name is required");
        // Names must be unique within one branch only; the same name on another branch is
        // accepted.
        if (std::ranges::find(branch->databases, *name, &Database::name) != branch->databases.end())
            return Reply::json(409, json{{"message", fmt::format("database \"{}\" already exists", *name)}}.dump());
        Database database{.id = fmt::format("db-{}", ++m_counter), .name = *name, .branch_id = branch->id};
        branch->databases.push_back(database);
        return hosted_data(201, database_json(database));
    }
    if (parts.size() == 5 && method == "GET") {
        // Looked up by id, such as db-3, and not by name.
        auto const found = std::ranges::find(branch->databases, parts[4], &Database::id);
        return found == branch->databases.end() ? hosted_missing("database") : hosted_data(200, database_json(*found));
    }
    // Reached by longer paths and by methods other than GET on a single database.
    return hosted_missing("route");
}

}  // namespace tavro::support
