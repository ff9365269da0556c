/*
 * Plays the vendor's employee API from memory, so that tests can take a client through hiring,
 * conversations, runs, approvals and credential changes. answer() and organization() lock the
 * mutex, log POST and PATCH bodies, then route on the path's segments to handlers that take no
 * lock of their own. The methods a test calls to set up or inspect state lock the same mutex. One
 * counter numbers the readable ids across all kinds, so those ids depend on the order of calls. A
 * credential change goes from a proposal to a secrets setup, then to the approval from
 * approved_delegation(), then to an apply, whose shared checks are in apply_once(). An apply that
 * changes an employee gives it a new active_revision_id, and requests that expect the older one
 * are refused.
 */
#include "support/employees_model.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/uuid.hpp"

namespace tavro::support {

// Names unique to this file: the stand-ins build as one unity batch.
namespace {

using nlohmann::json;

// The same 404 answers an unknown path, an unknown id and a known path with a method it does not
// take, so a test cannot tell these apart by the reply.
Reply employee_not_found() { return Reply::json(404, R"({"message":"not found"})"); }
// Successful calls share this envelope, creations included, so a new record also answers 200.
// Callers pass braced pairs: when each inner pair starts with a string, the JSON library builds an
// object from them.
Reply employee_data(json value) { return Reply::json(200, json{{"data", std::move(value)}}.dump()); }

// "a/b/c" split at "/".
std::vector<std::string> employee_segments(std::string_view path) {
    // A trailing slash adds no part, because the loop stops once the rest is empty: "a/b/" gives
    // "a" and "b". A doubled or leading slash does give an empty part, so "a//b" gives three. An
    // empty path gives none, which is why callers test the size before they index.
    std::vector<std::string> out;
    while (!path.empty()) {
        auto const slash = path.find('/');
        out.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// Reads one raw value out of the query string; percent escapes stay as they were sent. The first
// match wins. A missing key and a key with an empty value both come back as an empty string, so
// callers cannot tell these two apart.
std::string employee_query_value(std::string_view target, std::string_view key) {
    auto const question = target.find('?');
    if (question == std::string_view::npos) return {};
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        auto const amp = query.find('&');
        auto const pair = query.substr(0, amp);
        // The character after the key must be "=", so "file" does not match the pair
        // "file_name=a.txt". The size test comes first to keep that index inside the pair.
        if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=')
            return std::string(pair.substr(key.size() + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

// Flooring to whole seconds keeps a fraction out of the printed time. Records made within the same
// second get equal stamps, so the lists rely on insertion order rather than on these times.
std::string employee_now_iso() {
    return fmt::format("{:%FT%TZ}", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// One server-sent event; the blank line at the end is what completes it for the client. Dumping
// the text as JSON escapes its line breaks, so the payload stays on a single "data:" line. The
// event id is repeated as sequence_number, so a client can recognise an event it has already had.
std::string employee_text_event(int id, std::string const& text) {
    return fmt::format("id: {}\nevent: run.event\ndata: {}\n\n", id,
                       json{{"type", "text"}, {"text", text}, {"sequence_number", id}}.dump());
}

}  // namespace

// Seeds an employee as if it had been hired earlier. No active_revision_id, organization_id or
// run_kinds is filled in here, so a test that needs the routes depending on them must put them
// into the item.
void EmployeesModel::add_employee(json item) {
    std::lock_guard lock(m_mutex);
    // The default text is built before the look-up, so the counter moves on even when the item
    // brings its own id. The numbers in later ids can therefore have gaps.
    std::string const id = item.value("id", fmt::format("dep-{}", ++m_counter));
    json full{{"id", id},
              {"skill_slug", item.value("skill_slug", id)},
              {"name", item.value("name", id)},
              {"mode", item.value("mode", "always_on")},
              {"status", item.value("status", "running")},
              {"desired_lifecycle_state", "running"},
              {"created_at", "2026-01-01T00:00:00Z"},
              {"updated_at", "2026-01-01T00:00:00Z"},
              {"model_id", item.value("model_id", "tavro/fast")},
              {"managed_agent", {{"model_policy", "balanced"}}}};
    // The item's own members win over the defaults, and members unknown to the defaults, such as
    // run_kinds, get in this way. The merge is shallow: an item with its own managed_agent
    // replaces that whole object.
    full.update(item);
    // m_order holds the order in which employees are listed. Adding an id again replaces its
    // record but keeps its place, and the test here keeps the id from being listed twice.
    if (!m_employees.contains(id)) m_order.push_back(id);
    m_employees[id] = std::move(full);
}

// Seeds a conversation under the given deployment, whatever deployment_id the row carried. The row
// must be a JSON object, because value() throws on any other kind. Messages that are not an array
// count as none.
void EmployeesModel::add_conversation(std::string const& deployment_id, json row, json messages) {
    std::lock_guard lock(m_mutex);
    std::string const id = row.value("conversation_id", fmt::format("cloud-{}", ++m_counter));
    // The id is written back, so that a row that came without one still shows it in listing(),
    // which returns the stored row as it is.
    row["conversation_id"] = id;
    row["deployment_id"] = deployment_id;
    if (!row.contains("created_at")) row["created_at"] = "2026-01-01T00:00:00Z";
    row["message_count"] = messages.is_array() ? messages.size() : 0;
    row["last_activity_at"] = "2026-01-01T00:00:00Z";
    m_conversations[id] = json{{"row", std::move(row)}, {"messages", messages.is_array() ? messages : json::array()}};
}

void EmployeesModel::set_reply(std::string text) {
    std::lock_guard lock(m_mutex);
    m_reply = std::move(text);
}

// Makes the next session message answer with a waiting task in place of a run. The number says how
// many reads of the session it takes until the run shows: with 2, the first read still says
// "waiting" and the second says "running" and gives the run id. One message uses the setting up.
void EmployeesModel::queue_next_message(int reads) {
    std::lock_guard lock(m_mutex);
    m_next_queue_reads = reads;
}

// The next apply, of whichever proposal, is carried out in full and then answered with a 502. It
// lets a test check that a client repeats the call with the same key and gets the stored reply.
void EmployeesModel::lose_next_apply_reply() {
    std::lock_guard lock(m_mutex);
    m_lose_apply_reply = true;
}

// Counts how often a proposal's change was really made. A repeat answered from the stored reply
// does not add to it, so after a lost reply and a retry the count is still 1. An unknown id gives
// 0.
int EmployeesModel::applied_count(std::string const& proposal_id) const {
    std::lock_guard lock(m_mutex);
    auto const found = m_apply_counts.find(proposal_id);
    return found == m_apply_counts.end() ? 0 : found->second;
}

// While held, a managed change is reported as "pending" and reading the action leaves it so. After
// the release, the next read of that action turns it to "applied". The employee record itself
// changes at once in both cases; the hold is about the reported state alone.
void EmployeesModel::hold_actions(std::string const& deployment_id, bool held) {
    std::lock_guard lock(m_mutex);
    if (held)
        m_held_actions.insert(deployment_id);
    else
        m_held_actions.erase(deployment_id);
}

// Keyed by agent_slug and used up by one deploy. That deploy still creates the employee, so it
// shows in the list although the caller saw a 502; a client that simply deploys again ends up with
// two.
void EmployeesModel::lose_next_deploy_reply(std::string slug) {
    std::lock_guard lock(m_mutex);
    m_lost_deploys.insert(std::move(slug));
}

// Follows m_order, so the result is in hiring order, the same as the GET of the deployments list
// gives a client.
json EmployeesModel::deployments() const {
    std::lock_guard lock(m_mutex);
    json list = json::array();
    for (auto const& id : m_order)
        if (auto const found = m_employees.find(id); found != m_employees.end()) list.push_back(found->second);
    return list;
}

// A cancelled schedule is still in this list with its status changed, so a test can tell a
// cancellation from a schedule that was never made.
json EmployeesModel::schedules(std::string const& deployment_id) const {
    std::lock_guard lock(m_mutex);
    auto const found = m_schedules.find(deployment_id);
    return found == m_schedules.end() ? json::array() : found->second;
}

namespace {

// True for a non-empty string member. contains() answers false for anything but an object, so a
// body that failed to parse is turned down here without an exception, and callers may read the
// member once this returned true.
bool hired_text(json const& body, char const* key) {
    return body.contains(key) && body[key].is_string() && !body[key].get<std::string>().empty();
}

// A schedule body as the vendor takes it: a message and either five cron fields (digits, "*", ",",
// "-" and "/"; minutes up to 59) or one UTC time.
bool hired_schedule_ok(json const& body) {
    if (!body.is_object() || !hired_text(body, "message")) return false;
    if (hired_text(body, "cron")) {
        std::vector<std::string> fields;
        std::string field;
        // The added space closes the last field, which would otherwise never be pushed. Several
        // spaces in a row add no empty fields, because a field is pushed only when it holds
        // something.
        for (char const c : body["cron"].get<std::string>() + " ") {
            if (c != ' ') {
                if (std::string_view("0123456789*,-/").find(c) == std::string_view::npos) return false;
                field += c;
            } else if (!field.empty()) {
                fields.push_back(std::exchange(field, {}));
            }
        }
        // A body may not give both forms. The mere presence of run_at beside a cron text is
        // refused, even when its value is null.
        if (fields.size() != 5 || body.contains("run_at")) return false;
        std::string number;
        for (char const c : fields[0] + ",") {
            if (c >= '0' && c <= '9') {
                number += c;
            } else {
                if (number.size() > 2 || (!number.empty() && std::stoi(number) > 59)) return false;
                number.clear();
            }
        }
        return true;
    }
    // Only the ending is looked at: a time with an offset such as "+02:00" is refused, while the
    // rest of the text is not parsed.
    return hired_text(body, "run_at") && body["run_at"].get<std::string>().ends_with("Z");
}

// An address appears only on a connected channel, so a "pending" or "not_connected" record has no
// such member at all, rather than a null one.
json hired_channel(std::string const& channel, std::string const& status) {
    json record{{"channel", channel}, {"status", status}};
    if (status == "connected") record["address"] = channel == "slack" ? "#stand-in" : "+1 555 0100";
    return record;
}

}  // namespace

// Answers schedules, webhooks and channels of a deployment. An empty optional means that the
// request is not for this handler, and the caller goes on to its next route; a 404 returned from
// here is final. `cloud` tells which of the two prefixes the request came under: schedules are
// answered under one, webhooks and channels under the other.
std::optional<Reply> EmployeesModel::hired_work(std::string const& deployment_id, std::vector<std::string> const& parts,
                                                RecordedRequest const& request, bool cloud) {
    // An employee opts in to these routes by having a run_kinds member; without it the request
    // falls through to the caller. Callers have already checked that the id exists, as operator[]
    // would otherwise create an entry for it.
    if (parts.size() < 3 || !m_employees[deployment_id].contains("run_kinds")) return std::nullopt;
    auto const& kind = parts[2];
    // An empty body is read as an empty object. Malformed JSON gives a discarded value instead of
    // an exception, and hired_text() then answers false for it. The checks must stay ahead of the
    // value() calls below, which throw on anything but an object.
    auto const body = json::parse(request.body.empty() ? "{}" : request.body, nullptr, false);
    if (cloud && kind == "schedules") {
        auto& list = m_schedules.try_emplace(deployment_id, json::array()).first->second;
        if (parts.size() == 3 && request.method == "GET") return employee_data({{"schedules", list}});
        if (parts.size() == 3 && request.method == "POST") {
            if (!hired_schedule_ok(body))
                return Reply::json(422,
                                   R"({"message":"a message and either a five-field cron or run_at are required"})");
            // A cron schedule gets "UTC" when no timezone is sent and a fixed next_run_at that is
            // not worked out from the cron fields. A one-time schedule has null for the cron
            // fields, and its run_at becomes next_run_at unchanged.
            json schedule{{"id", fmt::format("sched-{}", ++m_counter)},
                          {"status", "scheduled"},
                          {"message", body["message"]},
                          {"cron_schedule", body.value("cron", json())},
                          {"cron_timezone", body.contains("cron") ? body.value("timezone", json("UTC")) : json()},
                          {"next_run_at", body.value("run_at", json("2030-01-01T09:00:00Z"))},
                          {"last_error", nullptr}};
            list.push_back(schedule);
            return employee_data(schedule);
        }
        if (parts.size() == 4 && request.method == "DELETE") {
            for (auto& schedule : list) {
                // Cancelling keeps the entry and changes its status. A second DELETE of the same
                // id no longer finds it "scheduled" and gets the 404.
                if (schedule["id"] == parts[3] && schedule["status"] == "scheduled") {
                    schedule["status"] = "cancelled";
                    return Reply::text(204, "");
                }
            }
            return employee_not_found();
        }
        return std::nullopt;
    }
    if (!cloud && kind == "webhooks") {
        if (parts.size() == 3 && request.method == "GET") {
            auto const found = m_webhooks.find(deployment_id);
            return employee_data(found == m_webhooks.end() ? json::array() : json::array({found->second}));
        }
        if (parts.size() == 3 && request.method == "POST") {
            // The counter moves once and the token reuses its value, so the id and the token of
            // one webhook end in the same number.
            auto const id = fmt::format("hook-{}", ++m_counter);
            json hook{{"id", id},
                      {"url", fmt::format("https://hooks.tavro.test/{}", id)},
                      {"header", "X-Tavro-Webhook-Token"},
                      {"token", fmt::format("whk_stand_in_{}", m_counter)},
                      {"created_at", employee_now_iso()}};
            // A deployment has one webhook: creating another replaces it, the list holds one entry
            // at most, and a DELETE with the replaced id gets a 404.
            m_webhooks[deployment_id] = hook;
            return employee_data(hook);
        }
        if (parts.size() == 4 && request.method == "DELETE") {
            auto const found = m_webhooks.find(deployment_id);
            if (found == m_webhooks.end() || found->second["id"] != parts[3]) return employee_not_found();
            m_webhooks.erase(found);
            return Reply::text(204, "");
        }
        return std::nullopt;
    }
    if (!cloud && kind == "channels") {
        // The first channel request of a deployment, of any kind, creates both records, one
        // already connected and one not. A test can thus try disconnecting and connecting without
        // setting anything up. The references from the map stay valid while this handler writes to
        // them.
        auto& channels = m_channels
                             .try_emplace(deployment_id, json{{"slack", hired_channel("slack", "connected")},
                                                              {"text", hired_channel("text", "not_connected")}})
                             .first->second;
        if (parts.size() == 3 && request.method == "GET") {
            json rows = json::array();
            for (auto const& [name, record] : channels.items())
                rows.push_back(record);
            return employee_data({{"channels", rows}});
        }
        // A request on the bare channel list with a method other than GET has three parts and ends
        // here, before parts[3] is read.
        if (parts.size() < 4 || !channels.contains(parts[3])) return employee_not_found();
        auto const& channel = parts[3];
        if (parts.size() == 4 && request.method == "DELETE") {
            channels[channel] = hired_channel(channel, "not_connected");
            return Reply::text(204, "");
        }
        // Only the text channel is connected by a code. The full path has six parts: deployments,
        // the id, channels, text, verify, and then start or check.
        bool const verify = parts.size() == 6 && parts[4] == "verify" && request.method == "POST" && channel == "text";
        if (verify && parts[5] == "start" && hired_text(body, "handle")) {
            channels[channel] = hired_channel(channel, "pending");
            return employee_data(channels[channel]);
        }
        if (verify && parts[5] == "check" && hired_text(body, "handle")) {
            // One fixed code is accepted. A body without a code compares as an empty string and
            // gets the same 422 as a wrong one. The check does not ask for an earlier start, so it
            // works from any state of the channel.
            if (body.value("code", std::string()) != "123456")
                return Reply::json(422, R"({"message":"the code does not match"})");
            channels[channel] = hired_channel(channel, "connected");
            // The answer is a copy: the caller reads "approved" as the outcome of the check, while
            // the stored channel keeps "connected", which is what the next list shows.
            json answer = channels[channel];
            answer["status"] = "approved";
            return employee_data(answer);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// The logged requests in order of arrival, each as "METHOD path" and its body. PUT and DELETE are
// not logged. The result is a copy, so requests that arrive later do not change it.
std::vector<std::pair<std::string, std::string>> EmployeesModel::writes() const {
    std::lock_guard lock(m_mutex);
    return m_writes;
}

// Takes no lock: the caller must hold the mutex. cloud() calls it from inside a request, where
// answer() has locked already. An upload that cannot be decoded is passed over, and the search
// goes on.
std::optional<std::string> EmployeesModel::stored_upload(std::string const& file_id) const {
    for (auto const& upload : m_uploads) {
        if (upload["file_id"] != file_id) continue;
        auto bytes = base64_decode_to_string(upload["body_base64"].get<std::string>());
        if (bytes) return std::move(*bytes);
    }
    return std::nullopt;
}

// The locking way in to stored_upload(), for callers outside a request.
std::optional<std::string> EmployeesModel::storage_object(std::string const& file_id) const {
    std::lock_guard lock(m_mutex);
    return stored_upload(file_id);
}

json EmployeesModel::uploads() const {
    std::lock_guard lock(m_mutex);
    return m_uploads;
}

// Tells whether a cloud path belongs to this model, which depends on its data as well as on the
// path's form: the same path stops being served once its employee is deleted.
bool EmployeesModel::serves(std::string_view path) const {
    if (!path.starts_with(kCloudPrefix)) return false;
    auto const parts = employee_segments(path.substr(kCloudPrefix.size()));
    // Without a deployment in the path, only the list of pending approvals is claimed. This is
    // settled from the text alone, so the lock is taken only afterwards, for the look-up.
    if (parts.size() < 2 || parts[0] != "deployments") return parts.size() == 1 && parts[0] == "pending_approvals";
    std::lock_guard lock(m_mutex);
    return m_employees.contains(parts[1]);
}

// Sends back what it received, so a test can check the upload from the reply. The body goes in as
// base64 because JSON text cannot carry arbitrary bytes. It reads no member and so needs no lock.
Reply EmployeesModel::template_avatar(RecordedRequest const& request, std::string const& organization_id,
                                      std::string const& template_slug) {
    nlohmann::json echo{{"organization_id", organization_id},
                        {"template_slug", template_slug},
                        {"content_type", request.header("Content-Type").value_or("")},
                        {"body_base64", base64_encode(request.body)}};
    return Reply::json(200, nlohmann::json{{"data", echo}}.dump());
}

// Holds the lock for the whole request, so each request sees and leaves a consistent state.
// Whatever is called from here must use the members directly and not the public methods, which
// lock again.
Reply EmployeesModel::answer(RecordedRequest const& request) {
    std::lock_guard lock(m_mutex);
    // Logged before routing, so that a request which is later refused or not found still appears
    // in writes().
    if (request.method == "POST" || request.method == "PATCH")
        m_writes.emplace_back(request.method + " " + request.path, request.body);
    std::string_view const path = request.path;
    if (path.starts_with(kAgentPrefix)) return agent(request, path.substr(kAgentPrefix.size()));
    if (path.starts_with(kCloudPrefix)) return cloud(request, path.substr(kCloudPrefix.size()));
    return employee_not_found();
}

// The routes for the account as a whole come first, compared as full text; everything below the
// check for "deployments" may then count on an existing employee.
Reply EmployeesModel::agent(RecordedRequest const& request, std::string_view rest) {
    auto const parts = employee_segments(rest);
    if (request.method == "GET" && rest == "health") {
        json deployments = json::array();
        for (auto const& id : m_order)
            deployments.push_back({{"deployment_id", id}, {"name", m_employees[id]["name"]}});
        return employee_data({{"status", "ok"},
                              {"generated_at", "2026-01-01T00:00:00Z"},
                              {"deployments", deployments},
                              {"findings", json::array()}});
    }
    if (request.method == "POST" && rest == "deploy") {
        auto const body = json::parse(request.body, nullptr, false);
        // agent_slug has to be there but may be of any kind. One that is not a string is stored as
        // sent and counts as an empty slug for the lost-reply check below.
        if (!body.is_object() || !body.contains("name") || !body["name"].is_string() || !body.contains("agent_slug"))
            return Reply::json(422, R"({"message":"name and agent_slug are required"})");
        // A deploy takes two numbers: with the counter at 4, the employee becomes "dep-5" and its
        // first revision "rev-6".
        std::string const id = fmt::format("dep-{}", ++m_counter);
        json item{{"id", id},
                  {"skill_slug", body["agent_slug"]},
                  {"name", body["name"]},
                  {"mode", body.value("mode", "always_on")},
                  {"status", "running"},
                  {"desired_lifecycle_state", "running"},
                  {"created_at", employee_now_iso()},
                  {"updated_at", employee_now_iso()},
                  {"model_id", nullptr},
                  {"active_revision_id", fmt::format("rev-{}", ++m_counter)},
                  {"managed_agent", {{"model_policy", body.value("model_policy", "balanced")}}}};
        // An employee hired before set_organization() has no organization_id, and checkpoints()
        // then refuses every request for it with a 403. A test must therefore name the
        // organization before it hires.
        if (!m_organization.empty()) item["organization_id"] = m_organization;
        m_order.push_back(id);
        m_employees[id] = item;
        // erase() both tests the slug and uses it up, as it returns the number of entries removed.
        // It comes after the employee is stored, so that only the reply is lost and not the
        // hiring.
        if (m_lost_deploys.erase(body["agent_slug"].is_string() ? body["agent_slug"].get<std::string>() : "") > 0)
            return Reply::json(502, R"({"message":"upstream reset"})");
        return employee_data(item);
    }
    if (request.method == "GET" && rest == "deployments") {
        json list = json::array();
        for (auto const& id : m_order)
            if (m_employees.contains(id)) list.push_back(m_employees[id]);
        return employee_data(list);
    }
    // Below this line the id is known to exist, so the operator[] look-ups cannot create an empty
    // employee by accident.
    if (parts.size() < 2 || parts[0] != "deployments" || !m_employees.contains(parts[1])) return employee_not_found();
    auto const& id = parts[1];
    auto& employee = m_employees[id];
    // Goes first so that employees with run_kinds have their webhooks and channels answered there;
    // an empty optional continues with the routes below.
    if (auto work = hired_work(id, parts, request, false)) return std::move(*work);
    if (parts.size() == 2 && request.method == "DELETE") {
        // `id` refers to the text in `parts`, not to the map's key, so it is still valid for the
        // next line. `employee` refers to the erased entry and must not be used after this.
        m_employees.erase(id);
        std::erase(m_order, id);
        return Reply::text(204, "");
    }
    if (parts.size() == 3 && parts[2] == "health" && request.method == "GET")
        return employee_data({{"deployment", {{"deployment_id", id}, {"name", employee["name"]}}},
                              {"status", "ok"},
                              {"findings", json::array()}});
    if (parts.size() == 3 && (parts[2] == "start" || parts[2] == "stop") && request.method == "POST") {
        employee["status"] = parts[2] == "start" ? "running" : "stopped";
        return employee_data(json::object());
    }
    if (parts.size() >= 3 && parts[2] == "managed") {
        // The basic record has a null llm_connection. Members the employee really has are laid
        // over it afterwards, so an employee without credentials still answers with the member
        // present.
        if (parts.size() == 3 && request.method == "GET") {
            json record{{"model_id", employee["model_id"]},
                        {"active_revision_id", employee.value("active_revision_id", json())},
                        {"llm_connection", nullptr},
                        {"template", "research_monitor"},
                        {"tool_presets", json::array({"live_data"})},
                        {"approval_policy", "read_only"},
                        {"visibility", "open"},
                        {"bundle", {{"instructions", json::array()}, {"assets", json::array()}}}};
            // Must follow the defaults: update() overwrites, so the employee's own llm_connection
            // replaces the null above.
            record.update(credential_members(employee));
            return employee_data(record);
        }
        // An action is read by the Idempotency-Key it was sent with. A change sent without a key
        // is not stored and cannot be read back.
        if (parts.size() == 5 && parts[3] == "actions" && request.method == "GET") {
            auto const found = m_actions.find(parts[4]);
            if (found == m_actions.end()) return employee_not_found();
            // Reading is what moves an action on: the first read after a change, or after a hold
            // is lifted, stores "applied". The hold is looked up for the deployment named in the
            // path.
            if (!m_held_actions.contains(id)) found->second["reconciliation"]["state"] = "applied";
            return employee_data(found->second);
        }
        if (request.method == "PATCH" || request.method == "POST") {
            // An action sent again with its key is applied once.
            auto const key = request.header("Idempotency-Key").value_or("");
            // A repeat gets the stored reply with its reconciliation state as of now, which an
            // action read may have moved to "applied" since. The body of the repeat is not looked
            // at. Without a key, each request is carried out anew.
            if (!key.empty() && m_actions.contains(key)) return employee_data(m_actions[key]);
            auto const body = json::parse(request.body, nullptr, false);
            if (body.is_object() && body.contains("name") && body["name"].is_string()) employee["name"] = body["name"];
            if (body.is_object())
                if (auto refused = apply_credential_patch(employee, body)) return *refused;
            // The employee is copied into the reply, so a replay shows it as it was right after
            // the change, even if it has changed again since.
            json reply{{"deployment", employee},
                       {"reconciliation",
                        {{"request_id", key},
                         {"state", m_held_actions.contains(id) ? "pending" : "applied"},
                         {"reason", nullptr},
                         {"reason_detail", nullptr},
                         {"deferral", nullptr}}}};
            // A refused change has already returned above, so its key is not stored and the client
            // may use it again after reading the new revision.
            if (!key.empty()) m_actions[key] = reply;
            return employee_data(reply);
        }
    }
    return employee_not_found();
}

// The handlers are tried in an order that matters, as several share a first segment. Those that
// return an optional may pass a request on; those that return a Reply end it.
Reply EmployeesModel::cloud(RecordedRequest const& request, std::string_view rest) {
    auto const parts = employee_segments(rest);
    if (parts.size() == 1 && parts[0] == "pending_approvals") return employee_data(all_pending_approvals());
    if (!parts.empty() && parts[0] == "connectors") return connectors(parts, request);
    // At least three parts are needed from here on: the handlers below read parts[1] and parts[2]
    // without a check of their own.
    if (parts.size() < 3 || parts[0] != "deployments" || !m_employees.contains(parts[1])) return employee_not_found();
    auto const& id = parts[1];
    auto const& kind = parts[2];
    if (auto work = hired_work(id, parts, request, true)) return std::move(*work);
    // Must come before the "runs" routes below. It takes the listing, the starting of a run and
    // the ids it knows, and passes on other run ids, which may belong to runs started by a session
    // message.
    if (auto manual = manual_runs(id, parts, request)) return std::move(*manual);
    // Must come before the "sessions" routes: its paths for the latest checkpoint and for tool
    // calls also start with "sessions", and would be answered there with a 404.
    if (auto listed = checkpoints(id, parts, request)) return std::move(*listed);
    if (kind == "model-credential") return model_credential(id, parts, request);
    if (kind == "credentials") return publisher_credentials(id, parts, request);
    if (kind == "environment") return environment_proposals(id, parts, request);
    if (kind == "connectors") return deployment_connector(id, parts, request);
    if (kind == "sessions") {
        if (parts.size() == 3 && request.method == "POST") {
            auto const body = json::parse(request.body, nullptr, false);
            // A conversation_id in the body becomes the session id, so a client goes on with an
            // earlier conversation and its new messages join that conversation's list. Without
            // one, a new id is made that serves as both.
            std::string const session =
                body.is_object() && body.contains("conversation_id") && body["conversation_id"].is_string()
                    ? body["conversation_id"].get<std::string>()
                    : fmt::format("session-{}", ++m_counter);
            m_sessions[session] = id;
            return employee_data({{"session_id", session}, {"interactive_session_id", session}});
        }
        // A session has to be opened by the POST above before it can be read or written to. That
        // holds for conversations from add_conversation() too, which have no session at first.
        if (parts.size() < 4 || !m_sessions.contains(parts[3])) return employee_not_found();
        if (parts.size() == 4 && request.method == "GET") return employee_data(session_record(id, parts[3]));
        if (parts.size() == 5 && parts[4] == "messages" && request.method == "POST")
            return session_message(id, parts[3], request);
        return employee_not_found();
    }
    if (kind == "runs" && parts.size() >= 4) {
        auto const found = m_runs.find(parts[3]);
        if (found == m_runs.end()) return employee_not_found();
        if (parts.size() == 4 && request.method == "GET") return employee_data(run_record(parts[3]));
        if (parts.size() == 5 && parts[4] == "stream" && request.method == "GET") return run_stream(parts[3]);
        // Acknowledges the cancel and stores nothing: reading the run afterwards gives the same
        // record as before.
        if (parts.size() == 5 && parts[4] == "cancel" && request.method == "POST")
            return employee_data({{"status", "cancelled"}});
        return employee_not_found();
    }
    if (kind == "conversations") {
        if (parts.size() == 3 && request.method == "GET") return listing(id, request);
        if (parts.size() < 5 || !m_conversations.contains(parts[3])) return employee_not_found();
        auto& entry = m_conversations[parts[3]];
        if (parts[4] == "messages" && request.method == "GET")
            return employee_data({{"messages", entry["messages"]}, {"next_cursor", nullptr}});
        if (parts[4] == "tasks" && request.method == "GET") {
            json tasks = json::array();
            auto const queued = m_queued.find(parts[3]);
            // The task is listed only while reads of the session are still outstanding. This
            // request does not count as one of them; session_record() does the counting, so a
            // client that polls only this list keeps seeing the task wait.
            if (queued != m_queued.end() && queued->second.reads_left > 0)
                tasks.push_back({{"task_id", queued->second.task_id}, {"state", "waiting"}, {"position", 2}});
            return employee_data({{"tasks", tasks}});
        }
        return employee_not_found();
    }
    if (kind == "files" && parts.size() == 5 && parts[4] == "downloads" && request.method == "POST") {
        // The link points at a second loopback host ("localhost" for the stand-in's 127.0.0.1), as the
        // vendor's point at its storage hosts.
        auto const host = request.header("Host").value_or("");
        auto const colon = host.rfind(':');
        // The Host header must name a port, since the link is built from it. The cut keeps the
        // colon, so ":8123" is appended as it stands. An unknown file gets the 404 here, before
        // any link is given out.
        if (colon == std::string::npos || !stored_upload(parts[3])) return employee_not_found();
        auto const expires =
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + std::chrono::minutes(10));
        return employee_data({{"url", fmt::format("http://localhost{}/test/storage/{}", host.substr(colon), parts[3])},
                              {"expires_at", fmt::format("{:%FT%TZ}", expires)}});
    }
    if (kind == "files" && parts.size() == 3 && request.method == "POST") {
        // This id hides the deployment's id declared above, which is why the record takes the
        // deployment from parts[1].
        auto const id = fmt::format("file-{}", ++m_counter);
        auto const name = employee_query_value(request.target, "file_name");
        auto const type = request.header("Content-Type").value_or("");
        // The bytes are kept as base64, since JSON strings must be valid UTF-8 to be written out
        // and a file need not be. The idempotency key is recorded for uploads() to show; a
        // repeated upload is stored as another file.
        m_uploads.push_back({{"deployment_id", parts[1]},
                             {"file_id", id},
                             {"file_name", name},
                             {"content_type", type},
                             {"idempotency_key", employee_query_value(request.target, "idempotency_key")},
                             {"body_base64", base64_encode(request.body)}});
        return employee_data(
            {{"id", id}, {"file_name", name}, {"content_type", type}, {"byte_length", request.body.size()}});
    }
    return employee_not_found();
}

// Holds one model-credential proposal for each deployment: GET reads it, POST puts a new one in
// its place, and apply hands the checks to apply_once() with a function that makes the actual
// change.
Reply EmployeesModel::model_credential(std::string const& deployment_id, std::vector<std::string> const& parts,
                                       RecordedRequest const& request) {
    // model-credential/proposals[/{proposal_id}/apply]
    if (parts.size() < 4 || parts[3] != "proposals") return employee_not_found();
    auto const current = m_proposals.find(deployment_id);
    if (parts.size() == 4 && request.method == "GET")
        return current == m_proposals.end() ? employee_not_found() : employee_data(current->second);
    auto& employee = m_employees[deployment_id];
    if (parts.size() == 4 && request.method == "POST") {
        auto const body = json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("operation") || !body["operation"].is_string())
            return Reply::json(422, R"({"message":"operation is required"})");
        // The caller must have seen the present configuration. If it read "rev-3" and another
        // change has since made "rev-5", the proposal is refused and has to be built again from
        // the new state.
        if (body.value("expected_active_revision_id", json()) != employee.value("active_revision_id", json()))
            return Reply::json(409, R"({"message":"the active revision changed"})");
        auto const operation = body["operation"].get<std::string>();
        auto const method = body.value("auth_method", json());
        // A subscription has no secret to approve, so the connection from a finished sign-in has
        // to be named instead, for the two operations that bring in a credential.
        if (method == json("chatgpt_subscription") && (operation == "configure" || operation == "add_credential") &&
            !body.value("oauth_connection_id", json()).is_string())
            return Reply::json(422, R"({"message":"a ChatGPT sign-in needs its oauth_connection_id"})");
        // Says whether an apply must bring an approved secrets result. Reordering and subscription
        // sign-ins carry no secret and need none; other operations do, "remove_credential"
        // included, unless sent with the subscription method. apply_once() reads this from the
        // stored proposal.
        bool const needs_review = operation != "reorder_credentials" && method != json("chatgpt_subscription");
        if (current != m_proposals.end() && current->second["state"] == "awaiting_review")
            current->second["state"] = "superseded";
        json proposal{{"id", fmt::format("mcp-{}", ++m_counter)},
                      {"state", "awaiting_review"},
                      {"operation", operation},
                      {"model_id", body.value("model_id", json())},
                      {"auth_method", method},
                      {"credential_name", body.value("credential", json())},
                      {"credential_order", body.value("credential_order", json())},
                      {"expected_active_revision_id", body["expected_active_revision_id"]},
                      {"applied_revision_id", nullptr},
                      {"approval_request_id", nullptr},
                      {"result_id", nullptr},
                      {"requires_secret_resolution_result", needs_review},
                      {"requested_environment_names", needs_review ? json::array({"OPENAI_API_KEY"}) : json::array()},
                      {"oauth_connection_id", body.value("oauth_connection_id", json())},
                      {"fallback", body.value("fallback", json())}};
        // The newest proposal takes the deployment's only place. An older id that was not applied
        // then no longer matches, and its apply gets a 409.
        m_proposals[deployment_id] = proposal;
        return employee_data(proposal);
    }
    if (parts.size() != 6 || parts[5] != "apply" || request.method != "POST") return employee_not_found();
    // There may be no proposal at all. The null pointer is passed on, because apply_once() first
    // looks for a stored reply and only then needs the proposal.
    json* proposal = current == m_proposals.end() ? nullptr : &current->second;
    // The coverage check is off here, as the reference is taken from the first mapping entry
    // whatever its name. The function holds `employee` by reference, which is fine because
    // apply_once() calls it before returning.
    return apply_once(proposal, parts[4], request, false, [this, &employee](json& applied, json const& body) {
        // The connection the approved credential gives, as the managed record answers it.
        std::string const ref = body.contains("effective_mapping") && body["effective_mapping"].is_array() &&
                                        !body["effective_mapping"].empty() && body["effective_mapping"][0].is_object()
                                    ? body["effective_mapping"][0].value("ref_uri", "")
                                    : "";
        auto const method = applied["auth_method"];
        // Builds one credential entry in the form its method needs: a subscription points at its
        // sign-in connection, an API key at the approved secret reference. The secret itself is
        // not part of the entry.
        auto const credential_of = [&](std::string name) {
            json credential{{"name", std::move(name)}};
            if (method == json("chatgpt_subscription")) {
                credential["method"] = "chatgpt_subscription";
                credential["oauth_connection_id"] = applied["oauth_connection_id"];
            } else {
                credential["method"] = "api_key";
                credential["secret_ref"] = ref;
            }
            return credential;
        };
        auto const operation = applied.value("operation", "");
        json connection = employee.value("llm_connection", json());
        if (operation == "configure") {
            // A method sent as an object describes a provider's own key: its members are kept and
            // the approved reference is added. Either way "configure" builds a new connection with
            // a single credential and drops those that were there.
            if (method.is_object() && method.contains("provider_key")) {
                json key = method["provider_key"];
                key["secret_ref"] = ref;
                connection = {{"provider", "provider_keys"}, {"credentials", json::array({key})}};
            } else {
                connection = {{"provider", "codex"}, {"credentials", json::array({credential_of("primary")})}};
            }
            if (applied["model_id"].is_string()) connection["model_id"] = applied["model_id"];
            if (applied["fallback"].is_object()) connection["fallback"] = applied["fallback"];
        } else if (operation == "remove") {
            connection = nullptr;
        } else if (connection.is_object() && connection["credentials"].is_array()) {
            // These operations edit the credentials already there. An employee without a
            // connection keeps null, yet still gets a new revision at the end.
            auto& credentials = connection["credentials"];
            if (operation == "add_credential") {
                // The name comes from the present count: with two credentials in the list, the new
                // one is "credential-3".
                credentials.push_back(credential_of(fmt::format("credential-{}", credentials.size() + 1)));
            } else if (operation == "remove_credential") {
                json kept = json::array();
                for (auto const& credential : credentials)
                    if (credential.value("name", json()) != applied["credential_name"]) kept.push_back(credential);
                credentials = kept;
            } else if (operation == "reorder_credentials" && applied["credential_order"].is_array()) {
                // Rebuilt from the names in the order given. Names that match nothing are skipped,
                // and credentials left out of the order are dropped, so the order has to name
                // every one that should stay.
                json ordered = json::array();
                for (auto const& name : applied["credential_order"])
                    for (auto const& credential : credentials)
                        if (credential.value("name", json()) == name) ordered.push_back(credential);
                credentials = ordered;
            }
        }
        employee["llm_connection"] = connection;
        // A proposal without a model, such as a reorder, leaves the employee's model alone.
        if (applied["model_id"].is_string()) employee["model_id"] = applied["model_id"];
        applied["result_id"] = body.value("secret_resolution_result_id", json());
        // Made last, once the employee has its new credentials, and noted on the proposal so that
        // the client can see which revision came of it.
        applied["applied_revision_id"] = next_revision(employee);
    });
}

void EmployeesModel::record_message(std::string const& deployment_id, std::string const& conversation_id,
                                    json message) {
    auto& entry = m_conversations[conversation_id];
    // operator[] has just made a null entry if the conversation was new, and this gives it its
    // row. It is how a session opened without an earlier conversation comes to be listed, from its
    // first message on.
    if (entry.is_null()) {
        entry = json{{"row",
                      {{"conversation_id", conversation_id},
                       {"deployment_id", deployment_id},
                       {"created_at", employee_now_iso()}}},
                     {"messages", json::array()}};
    }
    entry["messages"].push_back(std::move(message));
    entry["row"]["message_count"] = entry["messages"].size();
    // The time is derived from the message count and not from the clock: the third message gives
    // second 03. The remainder keeps the seconds below 60, so the sixtieth gives 00 again. The day
    // is one later than that of seeded conversations, so they look older than any with a new
    // message.
    entry["row"]["last_activity_at"] = fmt::format("2026-01-02T00:00:{:02}Z", entry["messages"].size() % 60);
}

// Sets how the next session message's run will stream; run_stream() has a branch for each mode,
// and a text it does not know gives the usual drop and resume. The byte count matters only to
// "long_line" and "whole_event". The message that follows uses both up.
void EmployeesModel::set_next_stream(std::string mode, std::size_t bytes) {
    std::lock_guard lock(m_mutex);
    m_next_stream_mode = std::move(mode);
    m_next_stream_bytes = bytes;
}

// One entry for each connection made to a session run's stream, so a reconnect shows as a second
// one. "open" goes false once nothing holds the feed any more. The entry itself must not keep the
// feed alive, or a client's cancel could not be seen here.
json EmployeesModel::streams() const {
    std::lock_guard lock(m_mutex);
    json out = json::array();
    for (auto const& seen : m_streams)
        out.push_back({{"run_id", seen.run_id}, {"mode", seen.mode}, {"open", !seen.feed.expired()}});
    return out;
}

// Chooses what next_cursor the conversation list gives for this deployment. The modes are there to
// try a client that follows cursors, and stay in force until set again.
void EmployeesModel::set_listing_cursors(std::string const& deployment_id, std::string mode) {
    std::lock_guard lock(m_mutex);
    m_listing_cursors[deployment_id] = std::move(mode);
}

// Each page holds all the rows, whatever cursor was sent; only next_cursor differs. Without a mode
// it is null and the listing ends after one page.
Reply EmployeesModel::listing(std::string const& deployment_id, RecordedRequest const& request) {
    json rows = json::array();
    for (auto const& [conversation_id, entry] : m_conversations)
        if (entry["row"]["deployment_id"] == deployment_id) rows.push_back(entry["row"]);
    auto const mode = m_listing_cursors.contains(deployment_id) ? m_listing_cursors[deployment_id] : std::string();
    auto const cursor = employee_query_value(request.target, "cursor");
    json next = nullptr;
    if (mode == "cycle") {
        // The cursors go A, B, A and so on, so a client that follows them without noting those it
        // has seen would not stop. "fresh" gives a new cursor each time, which noting them does
        // not catch, and "not_string" gives a number where a text is expected.
        next = cursor == "A" ? "B" : "A";
    } else if (mode == "fresh") {
        next = fmt::format("page-{}", ++m_counter);
    } else if (mode == "not_string") {
        next = 7;
    }
    return employee_data({{"conversations", rows}, {"next_cursor", next}});
}

// A reply of `line_bytes` characters in all as one event's "data:" line.
std::string employee_text_of_line(std::size_t line_bytes) {
    // Measures the line with an empty text, then fills the rest. The fixed part comes to 51
    // characters, so a line of 100 gets 49 letters. Plain letters need no escaping, so each adds
    // exactly one byte. The sequence number must stay 1, as run_stream() sends it, or the length
    // would be off. A size at or below the fixed part gives an empty text.
    auto const overhead =
        std::string_view("data: ").size() + json{{"type", "text"}, {"text", ""}, {"sequence_number", 1}}.dump().size();
    std::string text;
    for (std::size_t i = 0; i + overhead < line_bytes; ++i)
        text.push_back(static_cast<char>('a' + i % 26));
    return text;
}

// Starts a run for the message and settles its outcome at once: text, stream mode and listed reply
// are all fixed here, and later requests only read them out. The caller has checked that the
// session exists.
Reply EmployeesModel::session_message(std::string const& deployment_id, std::string const& session_id,
                                      RecordedRequest const& request) {
    auto const body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("content") || !body["content"].is_string())
        return Reply::json(422, R"({"message":"content is required"})");
    // One step of the counter serves the whole exchange: "run-9" goes with "task-9", "msg-9" and
    // "reply-9", which makes a failing test easier to follow.
    std::string const run_id = fmt::format("run-{}", ++m_counter);
    std::string const task_id = fmt::format("task-{}", m_counter);
    // Reading and clearing in one step keeps the special stream to this message; the next run
    // streams in the usual way again.
    auto const mode = std::exchange(m_next_stream_mode, std::string());
    auto const bytes = std::exchange(m_next_stream_bytes, 0);
    std::string const reply = mode == "whole_event" ? employee_text_of_line(bytes) : m_reply;
    m_runs[run_id] = Run{deployment_id, session_id, reply, 0, mode, bytes};
    record_message(deployment_id, session_id,
                   {{"message_id", fmt::format("msg-{}", m_counter)},
                    {"role", "user"},
                    {"content", body["content"]},
                    {"created_at", employee_now_iso()},
                    {"run_id", run_id}});
    // A reply only the stream carries is not listed either, so the chat mirror cannot stand in for it.
    if (mode != "whole_event") {
        record_message(deployment_id, session_id,
                       {{"message_id", fmt::format("reply-{}", m_counter)},
                        {"role", "assistant"},
                        {"content", reply},
                        {"run_id", run_id},
                        {"run_summary", {{"run_id", run_id}, {"status", "completed"}}}});
    }
    // The run already exists, but the reply says null and gives only the task. The client has to
    // find the run id by reading the session. A second queued message in the same session replaces
    // the entry of the first.
    if (m_next_queue_reads > 0) {
        m_queued[session_id] = Queued{task_id, run_id, m_next_queue_reads};
        m_next_queue_reads = 0;
        return employee_data(
            {{"run", nullptr}, {"task", {{"task_id", task_id}, {"state", "waiting"}, {"position", 2}}}});
    }
    return employee_data(
        {{"run", {{"run_id", run_id}, {"status", "running"}}}, {"task", {{"task_id", task_id}, {"state", "running"}}}});
}

json EmployeesModel::session_record(std::string const& deployment_id, std::string const& session_id) {
    json messages = json::array();
    auto queued = m_queued.find(session_id);
    if (queued != m_queued.end()) {
        auto& waiting = queued->second;
        // Counts this read first and then answers. With 1 left, this very read already shows
        // "running" and the run id. The entry is not removed, so later reads go on showing it; the
        // test for zero keeps the count from going below.
        if (waiting.reads_left > 0) --waiting.reads_left;
        json task{{"task_id", waiting.task_id}, {"state", waiting.reads_left > 0 ? "waiting" : "running"}};
        if (waiting.reads_left > 0) task["position"] = 2;
        json message{{"message_id", "queued"}, {"role", "user"}, {"task", task}};
        if (waiting.reads_left == 0) message["run"] = {{"id", waiting.run_id}};
        messages.push_back(message);
    }
    (void)deployment_id;
    // Session, interactive session and conversation share one id here. The message list holds just
    // the queued message, if any; the conversation's own messages come from the conversations
    // route.
    return {{"session_id", session_id},
            {"interactive_session_id", session_id},
            {"conversation_id", session_id},
            {"messages", messages}};
}

// A session run reads as completed from the start, even while its stream is still open. For
// "whole_event" the output is left empty, so a client that lost the stream cannot get the text
// from here. An unknown id would throw, so the caller looks it up first.
json EmployeesModel::run_record(std::string const& run_id) const {
    auto const& run = m_runs.at(run_id);
    return {{"run_id", run_id}, {"status", "completed"}, {"output", run.stream_mode == "whole_event" ? "" : run.text}};
}

Reply EmployeesModel::run_stream(std::string const& run_id) {
    auto& run = m_runs.at(run_id);
    // The reply is cut at the middle by bytes: "Hello!" is sent as "Hel" and "lo!".
    auto const half = run.text.size() / 2;
    auto feed = std::make_shared<ChunkFeed>();
    // Noted before the mode is looked at, so that every connection is recorded, also those that
    // the branches below leave open.
    m_streams.push_back({run_id, run.stream_mode, feed});
    if (run.stream_mode == "silent") {
        // Then nothing, with the connection kept open: only the client can end it.
        feed->send(employee_text_event(1, run.text.substr(0, half)));
        return Reply::stream(std::move(feed));
    }
    if (run.stream_mode == "trickle") {
        // Then an empty piece every quarter second for two minutes: never idle and never ended, so
        // only the client's cancel ends it.
        feed->send(employee_text_event(1, run.text.substr(0, half)));
        // Ids 2 to 481 make 480 pieces, and at 250 ms each that comes to the two minutes. The feed
        // is not ended after the last one.
        for (int id = 2; id < 482; ++id) {
            feed->pause(std::chrono::milliseconds(250));
            feed->send(employee_text_event(id, ""));
        }
        return Reply::stream(std::move(feed));
    }
    if (run.stream_mode == "end_held") {
        // The whole reply and its "end" event, but the body never ends: the client must let go.
        feed->send(employee_text_event(1, run.text));
        feed->send("event: end\ndata: {}\n\n");
        return Reply::stream(std::move(feed));
    }
    if (run.stream_mode == "long_line") {
        // Sends filler without a line break, so the client never gets a complete line and has to
        // limit what it buffers. The last piece is what remains: 150000 bytes go out as 65536,
        // 65536 and 18928. The body stays open afterwards.
        constexpr std::size_t kPiece = 64 * 1024;
        for (std::size_t sent = 0; sent < run.stream_bytes; sent += kPiece)
            feed->send(std::string(std::min(kPiece, run.stream_bytes - sent), 'x'));
        return Reply::stream(std::move(feed));
    }
    if (run.stream_mode == "whole_event") {
        feed->send(employee_text_event(1, run.text));
        feed->send("event: end\ndata: {}\n\n");
        feed->end();
        return Reply::stream(std::move(feed));
    }
    // Sent on every connection. A client that reconnects gets event 1 a second time, under the
    // same id and sequence_number, and has to drop it, or the first half of the text would show
    // twice.
    feed->send(employee_text_event(1, run.text.substr(0, half)));
    // Counts the connections of this run: the first is cut off, later ones run to the end. It goes
    // by the count alone and does not look at the id the client says it had last.
    if (run.streams++ == 0) {
        // The first connection drops before the end. Its short retry brings the client back well inside
        // the test build's idle limit, which is as long as the default retry.
        feed->send("retry: 100\n\n");
        feed->abort();
    } else {
        feed->send(employee_text_event(2, run.text.substr(half)));
        feed->send("event: end\ndata: {}\n\n");
        feed->end();
    }
    return Reply::stream(std::move(feed));
}

// ---- Manual runs and session checkpoints ----

void EmployeesModel::hold_runs_for_approval(std::string const& deployment_id, std::string tool) {
    // From now on, manual runs of this deployment stop and ask for approval of this tool. An empty
    // tool name turns that off again. Runs already started keep their state.
    std::lock_guard lock(m_mutex);
    m_approval_tools[deployment_id] = std::move(tool);
}

// The artifacts are kept for each deployment, so all its manual runs answer with the same list,
// including runs started before this call.
void EmployeesModel::set_run_artifacts(std::string const& deployment_id, json artifacts) {
    std::lock_guard lock(m_mutex);
    m_run_artifacts[deployment_id] = std::move(artifacts);
}

// Gives the checkpoint an id and a time if it has none. It needs a session_id to be found by the
// routes that ask for one session's newest.
void EmployeesModel::add_checkpoint(std::string const& deployment_id, json checkpoint) {
    std::lock_guard lock(m_mutex);
    if (!checkpoint.contains("checkpoint_id")) checkpoint["checkpoint_id"] = fmt::format("cp-{}", ++m_counter);
    if (!checkpoint.contains("created_at")) checkpoint["created_at"] = employee_now_iso();
    checkpoint["deployment_id"] = deployment_id;
    auto& list = m_checkpoints[deployment_id];
    // Added at the front, as the list is kept newest first: checkpoints() takes the first match
    // for a session to be its latest.
    list.insert(list.begin(), std::move(checkpoint));
}

// The whole record is derived from the stored run at each read, so a change of status shows at
// once. completed_at is null until the run is completed and then equals the start time. The caller
// must know that the id exists, since at() throws otherwise.
json EmployeesModel::manual_run_record(std::string const& run_id) const {
    auto const& run = m_manual_runs.at(run_id);
    json record{{"id", run_id},
                {"run_id", run_id},
                {"deployment_id", run.deployment_id},
                {"status", run.status},
                {"source", "manual"},
                {"started_at", run.started_at},
                {"completed_at", run.status == "completed" ? json(run.started_at) : json()},
                {"execution_time_ms", 1250},
                {"inference_cost_atomic", 12000},
                {"compute_cost_atomic", 3000},
                {"output", run.output},
                {"output_events", json::array({{{"type", "text"}, {"text", run.output}}})}};
    if (run.status == "awaiting_approval") record["status_message"] = "Waiting for approval";
    return record;
}

// Goes over the runs of all deployments, oldest first. A run leaves this list as soon as it is
// resumed or cancelled, since its status is what counts.
json EmployeesModel::all_pending_approvals() const {
    json rows = json::array();
    for (auto const& run_id : m_manual_order) {
        auto const& run = m_manual_runs.at(run_id);
        if (run.status == "awaiting_approval")
            rows.push_back(
                {{"run_id", run_id}, {"deployment_id", run.deployment_id}, {"pending_approvals", run.approvals}});
    }
    return rows;
}

// Answers the spend summary and the runs started by hand. An empty optional also means "a run id
// not known here", which lets cloud() look for it among the session runs. The caller has checked
// that there are three parts.
std::optional<Reply> EmployeesModel::manual_runs(std::string const& deployment_id,
                                                 std::vector<std::string> const& parts,
                                                 RecordedRequest const& request) {
    auto const& kind = parts[2];
    if (kind == "spend" && parts.size() == 3 && request.method == "GET") {
        // Counts the deployment's manual runs whatever their status, cancelled and waiting ones
        // included. The costs beside it are fixed amounts and do not grow with the count.
        int count = 0;
        for (auto const& [run_id, run] : m_manual_runs)
            count += run.deployment_id == deployment_id ? 1 : 0;
        return employee_data({{"total_cost_usd", "0.015"},
                              {"inference_cost_usd", "0.012"},
                              {"compute_cost_usd", "0.003"},
                              {"run_count", count}});
    }
    if (kind != "runs") return std::nullopt;
    if (parts.size() == 3 && request.method == "POST") {
        std::string const run_id = fmt::format("manual-run-{}", ++m_counter);
        ManualRun run{deployment_id, "completed", employee_now_iso(), "", json::array(), m_reply};
        auto const tool = m_approval_tools.find(deployment_id);
        // A held run starts out waiting, with one approval and a checkpoint that a resume has to
        // name. Their ids share the run's number, such as "cp-4" and "ap-4" for "manual-run-4".
        if (tool != m_approval_tools.end() && !tool->second.empty()) {
            run.status = "awaiting_approval";
            run.checkpoint_id = fmt::format("cp-{}", m_counter);
            run.approvals.push_back({{"id", fmt::format("ap-{}", m_counter)},
                                     {"tool", tool->second},
                                     {"reason", "Sends mail outside the organization"},
                                     {"args", {{"to", "team@detail.test"}}},
                                     {"function_call_id", fmt::format("call-{}", m_counter)}});
            run.output = "Drafted the report; waiting to send it.";
        }
        m_manual_runs[run_id] = run;
        m_manual_order.push_back(run_id);
        // Says "running" although the stored run is already completed or waiting. The client
        // learns the real state only when it reads the run.
        return employee_data({{"run_id", run_id}, {"status", "running"}});
    }
    if (parts.size() == 3 && request.method == "GET") {
        // Newest first, as the vendor lists them; one page is enough here.
        json rows = json::array();
        for (auto it = m_manual_order.rbegin(); it != m_manual_order.rend(); ++it)
            if (m_manual_runs.at(*it).deployment_id == deployment_id) rows.push_back(manual_run_record(*it));
        // Not built with employee_data(), because the pagination stands beside "data" and not
        // inside it.
        return Reply::json(200, json{{"data", rows}, {"pagination", {{"has_more", false}}}}.dump());
    }
    // Ends with an empty optional and not a 404, since the id may be that of a session run. It
    // also keeps the operator[] below from creating a run.
    if (parts.size() < 4 || !m_manual_runs.contains(parts[3])) return std::nullopt;
    auto const& run_id = parts[3];
    auto& run = m_manual_runs[run_id];
    // A run asked for under another deployment is not found, so its existence does not show there.
    if (run.deployment_id != deployment_id) return employee_not_found();
    if (parts.size() == 4 && request.method == "GET") return employee_data(manual_run_record(run_id));
    // The choice between a part and a temporary gives a new string, and the const reference keeps
    // that alive to the end of the function. A longer path leaves it empty, which no route below
    // matches, so it ends in the 404.
    std::string const& what = parts.size() == 5 ? parts[4] : std::string();
    if (what == "stream" && request.method == "GET") {
        auto feed = std::make_shared<ChunkFeed>();
        // The whole text goes out as one event, and the stream ends on the first connection. A run
        // that waits for approval streams its interim text in the same way.
        feed->send(employee_text_event(1, run.output));
        feed->send("event: end\ndata: {}\n\n");
        feed->end();
        return Reply::stream(std::move(feed));
    }
    if (what == "pending_approvals" && request.method == "GET")
        return employee_data(
            {{"run_id", run_id},
             {"status", run.status},
             {"checkpoint_id", run.checkpoint_id.empty() ? json() : json(run.checkpoint_id)},
             {"pending_approvals", run.status == "awaiting_approval" ? run.approvals : json::array()}});
    if (what == "artifacts" && request.method == "GET") {
        auto const listed = m_run_artifacts.find(deployment_id);
        return employee_data(listed == m_run_artifacts.end() ? json::array() : listed->second);
    }
    // Works in any state. A waiting run that is cancelled drops out of the pending approvals, and
    // a later resume gets the 409 below.
    if (what == "cancel" && request.method == "POST") {
        run.status = "cancelled";
        return employee_data({{"status", "cancelled"}});
    }
    if (what == "resume" && request.method == "POST") {
        auto const body = json::parse(request.body, nullptr, false);
        if (run.status != "awaiting_approval")
            return Reply::json(409, R"({"message":"the run is not awaiting approval"})");
        // A resume must name the checkpoint the run stopped at, so a decision made for some other
        // stop is not taken for this one.
        if (!body.is_object() || body.value("resume_checkpoint_id", json()) != json(run.checkpoint_id))
            return Reply::json(409, R"({"message":"the checkpoint is not the run's current one"})");
        auto const decisions = body.value("approval_decisions", json::array());
        // The run asks about its approvals one by one, and each needs a decision with its id;
        // decisions for other ids are ignored. Any answer but "approve" counts as a no for the
        // whole run.
        bool approved = true;
        for (auto const& approval : run.approvals) {
            auto const decided = std::find_if(decisions.begin(), decisions.end(), [&](json const& decision) {
                return decision.is_object() && decision.value("id", json()) == approval["id"];
            });
            if (decided == decisions.end()) return Reply::json(422, R"({"message":"every approval needs a decision"})");
            approved = approved && decided->value("decision", json()) == json("approve");
        }
        // Reached only when all decisions are there: the 422 above returns earlier, so the run
        // still waits and can be resumed again. A refusal also completes the run, and only the
        // output tells the two apart.
        run.status = "completed";
        run.output = approved ? "Sent the report." : "Did not send the report.";
        return employee_data(manual_run_record(run_id));
    }
    return employee_not_found();
}

std::optional<Reply> EmployeesModel::checkpoints(std::string const& deployment_id,
                                                 std::vector<std::string> const& parts,
                                                 RecordedRequest const& request) {
    // Three shapes of path are taken: the deployment's list with three parts, a session's latest
    // with six, and the resolution of one tool call with seven, where parts[3] is the session and
    // parts[5] the call. Anything else is handed back to cloud().
    bool const listing = parts.size() == 3 && parts[2] == "session-checkpoints" && request.method == "GET";
    bool const latest = parts.size() == 6 && parts[2] == "sessions" && parts[4] == "checkpoints" &&
                        parts[5] == "latest" && request.method == "GET";
    bool const resolving = parts.size() == 7 && parts[2] == "sessions" && parts[4] == "tool-calls" &&
                           parts[6] == "resolution" && request.method == "POST";
    if (!listing && !latest && !resolving) return std::nullopt;
    auto const organization = m_employees[deployment_id].value("organization_id", std::string());
    // An employee without an organization is refused whatever the header says, as an empty name
    // would otherwise match a missing header. The check follows the test of the path, so the other
    // routes do not ask for the header.
    if (organization.empty() || request.header("x-organization-id").value_or("") != organization)
        return Reply::json(403, R"({"message":"x-organization-id must name the deployment's organization"})");
    auto& list = m_checkpoints[deployment_id];
    if (listing) {
        json entries = json::array();
        for (auto const& checkpoint : list)
            entries.push_back(checkpoint);
        return employee_data({{"entries", entries}, {"next_cursor", nullptr}});
    }
    // The first entry for the session is its newest, since new ones go in at the front.
    auto const newest = std::find_if(list.begin(), list.end(), [&](json const& checkpoint) {
        return checkpoint.value("session_id", std::string()) == parts[3];
    });
    if (newest == list.end()) return employee_not_found();
    if (latest) return employee_data(*newest);
    auto const body = json::parse(request.body, nullptr, false);
    auto const status = body.is_object() ? body.value("status", std::string()) : std::string();
    if (status != "completed" && status != "error" && status != "cancelled")
        return Reply::json(422, R"({"message":"status must be completed, error or cancelled"})");
    // A resolution adds a checkpoint and leaves the earlier one as history. The copy has to be
    // taken before the insert at the end, which may move the entries that `newest` points to.
    json next = *newest;
    next["checkpoint_id"] = fmt::format("cp-{}", ++m_counter);
    next["id"] = next["checkpoint_id"];
    // One higher than the checkpoint it was copied from; if that had no number, the new one gets
    // 1.
    next["sequence_number"] = next.value("sequence_number", 0) + 1;
    next["reason"] = "tool_call_resolved";
    next["created_at"] = employee_now_iso();
    auto state = next.value("tool_call_state", json::object());
    if (!state.is_object()) state = json::object();
    auto calls = state.value("calls", json::array());
    // A call already in the state gets the new status in place. One that is not listed is added,
    // so resolving works on a checkpoint that was seeded without its calls.
    bool found = false;
    for (auto& call : calls)
        if (call.is_object() && call.value("id", json()) == json(parts[5])) {
            call["status"] = status;
            found = true;
        }
    if (!found) calls.push_back({{"id", parts[5]}, {"status", status}});
    state["calls"] = calls;
    // Takes the resolved call off the waiting list: with "a" and "b" pending, resolving "a" leaves
    // "b". An id that was not pending changes nothing here.
    json pending = json::array();
    for (auto const& id : state.value("pending", json::array()))
        if (id != json(parts[5])) pending.push_back(id);
    state["pending"] = pending;
    next["tool_call_state"] = state;
    list.insert(list.begin(), next);
    return employee_data(next);
}

// ---- Credentials, workload secrets and connectors ----

namespace {

// Builds the body through the JSON library because some messages contain names sent by the client,
// whose quotes have to be escaped.
Reply employee_refused(int status, std::string_view message) {
    return Reply::json(status, json{{"message", message}}.dump());
}

std::string employee_in_iso(std::chrono::seconds from_now) {
    return fmt::format("{:%FT%TZ}",
                       std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + from_now));
}

// Keeps the strings of a list and drops the rest, so later code may read each item as text.
// Anything that is not an array gives an empty list.
json employee_text_list(json const& value) {
    json out = json::array();
    if (value.is_array())
        for (auto const& item : value)
            if (item.is_string()) out.push_back(item);
    return out;
}

// The connectors every organization has; only Slack and Telegram check credentials live.
json employee_connector_list() {
    // The list is built afresh at each call, so connectors() can mark its copy as connected
    // without any other request seeing it. All fields are marked secret, so the form differs only
    // in label, hint and whether a value is required.
    auto const field = [](std::string_view name, std::string_view label, bool required, std::string_view hint) {
        return json{{"name", name}, {"label", label}, {"required", required}, {"secret", true}, {"format_hint", hint}};
    };
    return json::array({
        {{"connector_ref", "slack"},
         {"display_name", "Slack"},
         {"description", "Post to Slack channels and answer app mentions."},
         {"connected", false},
         {"credentials", json::array({field("SLACK_BOT_TOKEN", "Bot token", true, "xoxb-..."),
                                      field("SLACK_APP_TOKEN", "App token", false, "xapp-...")})}},
        {{"connector_ref", "telegram"},
         {"display_name", "Telegram"},
         {"description", "Send and receive Telegram messages through a bot."},
         {"connected", false},
         {"credentials", json::array({field("TELEGRAM_BOT_TOKEN", "Bot token", true, "123456:ABC...")})}},
        {{"connector_ref", "webhook"},
         {"display_name", "Webhook"},
         {"description", "Posts events to an address of your own."},
         {"connected", false},
         {"credentials", json::array({field("WEBHOOK_SECRET", "Signing secret", true, "")})}},
    });
}

}  // namespace

// Decides on the path alone whether organization() should get a request. The tail starts with "/".
// It is wider than what is answered there: an unknown path under these prefixes gets its 404 from
// organization().
bool EmployeesModel::is_organization_route(std::string_view tail) {
    bool const templates = tail == "/templates" || (tail.starts_with("/templates/") &&
                                                    (tail.ends_with("/profile") || tail.ends_with("/intro-video")));
    return templates || tail.starts_with("/managed-agent-secrets/setups") || tail.starts_with("/model-sign-ins/");
}

// Publishing under the same slug again replaces the video. The new object_id overwrites any the
// caller gave, so links made for the earlier video no longer match and get a 404.
void EmployeesModel::publish_intro_video(std::string const& deployment_id, std::string slug, std::string display_name,
                                         json video, std::string bytes) {
    std::lock_guard lock(m_mutex);
    video["object_id"] = fmt::format("intro-{}", ++m_counter);
    m_templates[std::move(slug)] = {deployment_id, std::move(display_name), std::move(video), std::move(bytes)};
}

// Sets where public_intro_media() redirects to; until it is set, that route answers 404.
void EmployeesModel::set_media_origin(std::string origin) {
    std::lock_guard lock(m_mutex);
    m_media_origin = std::move(origin);
}

// Takes no lock, as organization() calls it with the mutex held. One part asks for the list, three
// parts for one template; with any other count the look-up is skipped and the 404 follows. A third
// part other than "profile" is answered as the video.
Reply EmployeesModel::template_route(std::vector<std::string> const& parts) const {
    if (parts.size() == 1) {
        json rows = json::array();
        for (auto const& [slug, published] : m_templates) {
            rows.push_back({{"slug", slug},
                            {"display_name", published.display_name},
                            {"source_deployment_id", published.deployment_id},
                            {"active", true},
                            {"listed", true},
                            {"review_state", "approved"}});
        }
        return employee_data({{"templates", rows}});
    }
    auto const found = parts.size() == 3 ? m_templates.find(parts[1]) : m_templates.end();
    if (found == m_templates.end()) return employee_not_found();
    if (parts[2] == "profile") return employee_data({{"avatar_url", nullptr}});
    auto const& video = found->second.video;
    // Sizes and length come from the published video, with defaults where it gives none. The
    // default of 540 by 960 agrees with the fixed "9:16" shape.
    return employee_data({{"videos", json::array({{{"object_id", video.value("object_id", "")},
                                                   {"position", 1},
                                                   {"has_captions", false},
                                                   {"width", video.value("width", 540)},
                                                   {"height", video.value("height", 960)},
                                                   {"shape", "9:16"},
                                                   {"duration_ms", video.value("duration_ms", 6000)}}})},
                          {"max_videos", 3},
                          {"draft", nullptr}});
}

// Called from outside, so it locks. The path must begin with the root below, as the prefix is cut
// off without a check. The slug and the object_id both have to match the published video before
// the redirect is given.
Reply EmployeesModel::public_intro_media(RecordedRequest const& request) const {
    std::lock_guard lock(m_mutex);
    constexpr std::string_view kRoot = "/publishers/tavro-agent/templates/";
    auto const parts = employee_segments(std::string_view(request.path).substr(kRoot.size()));
    auto const object_id = employee_query_value(request.target, "object_id");
    if (parts.size() != 2 || parts[1] != "intro-video" || m_media_origin.empty()) return employee_not_found();
    auto const found = m_templates.find(parts[0]);
    if (found == m_templates.end() || found->second.video.value("object_id", "") != object_id)
        return employee_not_found();
    // The video itself is not sent from here. The client follows the Location to the storage
    // address, which intro_video_object() can answer for the same object_id.
    return Reply{Reply::Kind::Whole,
                 302,
                 {{"Location", fmt::format("{}/test/storage/intro-video/{}", m_media_origin, object_id)}},
                 {},
                 nullptr};
}

Reply EmployeesModel::intro_video_object(RecordedRequest const& request, std::string const& object_id) const {
    std::lock_guard lock(m_mutex);
    auto const found = std::find_if(m_templates.begin(), m_templates.end(), [&](auto const& entry) {
        return entry.second.video.value("object_id", "") == object_id;
    });
    // A video without bytes counts as not found. It also keeps the size above zero for the "last"
    // position worked out below, where subtracting one from zero would wrap round.
    if (found == m_templates.end() || found->second.bytes.empty()) return employee_not_found();
    auto const& bytes = found->second.bytes;
    HeaderPairs headers{{"Content-Type", "video/webm"}, {"Accept-Ranges", "bytes"}};
    // "bytes=first-" or "bytes=first-last", the form a player sends; anything else gets the whole.
    auto const range = request.header("Range").value_or("");
    auto const dash = range.find('-');
    // The whole text has to be a number: an empty text or one with other characters after the
    // digits is turned down, and the range is then ignored as a whole.
    auto const number = [](std::string_view text, std::size_t& out) {
        auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
        return error == std::errc() && end == text.data() + text.size();
    };
    std::size_t first = 0;
    std::size_t last = bytes.size() - 1;
    std::string_view const spec(range);
    // For 1000 bytes, "bytes=0-99" gives the first 100 and "bytes=900-" the last 100, as `last`
    // keeps its starting value of 999. "bytes=-500" has no first number and several ranges do not
    // parse as one, so both get the whole file with a 200.
    if (spec.starts_with("bytes=") && dash != std::string::npos && number(spec.substr(6, dash - 6), first) &&
        (dash + 1 == spec.size() || number(spec.substr(dash + 1), last))) {
        // An end past the file is brought back to the last byte, so "bytes=900-5000" still gives
        // 100 bytes. Only a start past the end, or one after the end of the range, leads to the
        // 416, which states the full size.
        last = std::min(last, bytes.size() - 1);
        if (first >= bytes.size() || first > last) {
            headers.emplace_back("Content-Range", fmt::format("bytes */{}", bytes.size()));
            return Reply{Reply::Kind::Whole, 416, std::move(headers), {}, nullptr};
        }
        headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, last, bytes.size()));
        return Reply{Reply::Kind::Whole, 206, std::move(headers), bytes.substr(first, last - first + 1), nullptr};
    }
    return Reply{Reply::Kind::Whole, 200, std::move(headers), bytes, nullptr};
}

// Applies to employees deployed after this call. Those already there keep what they have, and
// add_employee() takes the organization from its item.
void EmployeesModel::set_organization(std::string organization_id) {
    std::lock_guard lock(m_mutex);
    m_organization = std::move(organization_id);
}

void EmployeesModel::set_sign_in_polls(int reads) {
    std::lock_guard lock(m_mutex);
    // The number of the read that finds the sign-in finished: with 3, the first two say "pending"
    // and the third "connected". Values below 1 are raised to 1, which makes the first read
    // succeed.
    m_sign_in_polls = reads < 1 ? 1 : reads;
}

// Moves the employee to a new revision and returns its id. Callers change the employee first and
// call this last. From then on, requests that expect the former revision are refused with a 409.
std::string EmployeesModel::next_revision(json& employee) {
    std::string revision = fmt::format("rev-{}", ++m_counter);
    employee["active_revision_id"] = revision;
    return revision;
}

// Copies just the members the employee has, so that laying the result over another record leaves
// that record's defaults in place for the rest.
json EmployeesModel::credential_members(json const& employee) const {
    json members = json::object();
    for (char const* member : {"llm_connection", "credentials", "tool_refs", "agent_identity_id",
                               "secret_resolution_result_id", "managed_agent_secret_requirements"})
        if (employee.contains(member)) members[member] = employee[member];
    return members;
}

// Applies the credential part of a managed change to `employee` directly. An empty optional means
// that it went through; otherwise the caller must send the refusal it returns. A body without an
// expected revision, or with null, skips the revision check.
std::optional<Reply> EmployeesModel::apply_credential_patch(json& employee, json const& body) {
    auto const expected = body.find("expected_active_revision_id");
    if (expected != body.end() && !expected->is_null() && *expected != employee.value("active_revision_id", json()))
        return employee_refused(409, "the active revision changed");
    // A connector attach binds an approved result to the revision it was approved for, which already
    // holds the connector's tool refs: it makes no revision of its own.
    bool const attach = body.contains("secret_resolution_result_id") && body.contains("tool_refs") &&
                        body["tool_refs"] == employee.value("tool_refs", json::array());
    // `attach` has to be worked out before this loop. The loop writes tool_refs, and a comparison
    // made afterwards would find them equal for every body that has them.
    bool changed = false;
    for (char const* member :
         {"llm_connection", "credentials", "tool_refs", "agent_identity_id", "secret_resolution_result_id"}) {
        if (!body.contains(member)) continue;
        employee[member] = body[member];
        changed = true;
    }
    // A body with none of these members, such as a mere rename, keeps the revision too.
    if (changed && !attach) next_revision(employee);
    return std::nullopt;
}

// The common path for applying any kind of proposal; `apply` makes the change that differs. All
// refusals come before it, so a refused request changes nothing. The order of the checks matters,
// as a repeat has to be recognised before the proposal's state is judged.
Reply EmployeesModel::apply_once(json* proposal, std::string const& proposal_id, RecordedRequest const& request,
                                 bool cover_mapping, std::function<void(json&, json const&)> const& apply) {
    if (request.header("Idempotency-Key").value_or("") != proposal_id)
        return employee_refused(400, "Idempotency-Key must be the proposal id");
    // Must come before the state check: once applied, the proposal is no longer awaiting review
    // and a repeat would get the 409. The stored reply is given even when a newer proposal has
    // since taken the place.
    if (auto const done = m_applied.find(proposal_id); done != m_applied.end()) return employee_data(done->second);
    if (proposal == nullptr || (*proposal)["id"] != proposal_id || (*proposal)["state"] != "awaiting_review")
        return employee_refused(409, "the proposal is not awaiting review");
    auto const body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return employee_refused(400, "a JSON object is required");
    if (proposal->value("requires_secret_resolution_result", false)) {
        if (!body.value("secret_resolution_result_id", json()).is_string())
            return employee_refused(422, "this proposal needs an approved Passwords result");
    }
    // Every name the proposal asked for must be in the approved mapping, so asking for "A" and "B"
    // with only "A" mapped gives a 422 that names "B". Further names in the mapping are no reason
    // to refuse.
    if (cover_mapping) {
        std::vector<std::string> mapped;
        for (auto const& entry : body.value("effective_mapping", json::array()))
            if (entry.is_object()) mapped.push_back(entry.value("environment_name", ""));
        for (auto const& name : proposal->value("requested_environment_names", json::array()))
            if (name.is_string() && std::find(mapped.begin(), mapped.end(), name.get<std::string>()) == mapped.end())
                return employee_refused(422, fmt::format("the mapping does not cover {}", name.get<std::string>()));
    }
    apply(*proposal, body);
    ++m_apply_counts[proposal_id];
    (*proposal)["state"] = "applied";
    // Copied after the change, so the reply carries the applied state, the result and the new
    // revision.
    json reply = *proposal;
    reply["runtime_action"] = nullptr;
    m_applied[proposal_id] = reply;
    // Checked only after the reply is stored. The caller gets a 502, the work is done, and a
    // repeat with the same key finds the reply above.
    if (m_lose_apply_reply) {
        m_lose_apply_reply = false;
        return Reply::json(502, R"({"message":"bad gateway"})");
    }
    return employee_data(reply);
}

// Publisher credentials follow the same course as model credentials, with a preview in addition.
// Each deployment has one current proposal, and a new one takes its place.
Reply EmployeesModel::publisher_credentials(std::string const& deployment_id, std::vector<std::string> const& parts,
                                            RecordedRequest const& request) {
    // credentials/proposals[/preview | /{proposal_id}/apply]
    if (parts.size() < 4 || parts[3] != "proposals") return employee_not_found();
    auto& employee = m_employees[deployment_id];
    auto const current = m_publisher_proposals.find(deployment_id);
    if (parts.size() == 4 && request.method == "GET")
        return current == m_publisher_proposals.end() ? employee_not_found() : employee_data(current->second);
    // A preview goes through the same validation as a create and shows what would be proposed, but
    // stores nothing and takes no number from the counter.
    bool const preview = parts.size() == 5 && parts[4] == "preview";
    if ((parts.size() == 4 || preview) && request.method == "POST") {
        auto const body = json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("changes") || !body["changes"].is_array() || body["changes"].empty())
            return employee_refused(422, "changes are required");
        json requested = json::array();
        for (auto const& change : body["changes"]) {
            if (!change.is_object() || !change.value("name", json()).is_string() ||
                !change.value("publisher_slug", json()).is_string())
                return employee_refused(422, "each change needs a name and a publisher_slug");
            // Collects the names whose secrets need approval. A change without an operation counts
            // as "add". Removals need no secret, so a proposal made up of removals asks for no
            // approved result.
            if (change.value("operation", "add") != "remove") requested.push_back(change["name"]);
        }
        if (body.value("expected_active_revision_id", json()) != employee.value("active_revision_id", json()))
            return employee_refused(409, "the active revision changed");
        json shown{{"changes", body["changes"]},
                   {"expected_active_revision_id", body["expected_active_revision_id"]},
                   {"requires_secret_resolution_result", !requested.empty()},
                   {"requested_environment_names", requested}};
        if (preview) return employee_data(shown);
        // A create sent again with its key answers the proposal it made.
        auto const key = body.value("idempotency_key", json());
        // Both sides need a string key to match, so two creates without a key are two proposals.
        // The revision check has already been passed at this point, so a repeat sent after the
        // employee has moved on gets the 409 instead.
        if (current != m_publisher_proposals.end() && key.is_string() &&
            current->second.value("idempotency_key", json()) == key)
            return employee_data(current->second);
        if (current != m_publisher_proposals.end() && current->second["state"] == "awaiting_review")
            current->second["state"] = "superseded";
        shown["id"] = fmt::format("pcp-{}", ++m_counter);
        shown["state"] = "awaiting_review";
        shown["applied_revision_id"] = nullptr;
        shown["approval_request_id"] = nullptr;
        shown["result_id"] = nullptr;
        shown["idempotency_key"] = key;
        m_publisher_proposals[deployment_id] = shown;
        return employee_data(shown);
    }
    if (parts.size() != 6 || parts[5] != "apply" || request.method != "POST") return employee_not_found();
    json* proposal = current == m_publisher_proposals.end() ? nullptr : &current->second;
    // Here the mapping has to cover the requested names, since each credential takes its reference
    // by name.
    return apply_once(proposal, parts[4], request, true, [this, &employee](json& applied, json const& body) {
        std::map<std::string, std::string> refs;
        for (auto const& entry : body.value("effective_mapping", json::array()))
            if (entry.is_object()) refs[entry.value("environment_name", "")] = entry.value("ref_uri", "");
        json credentials = employee.value("credentials", json::array());
        // The changes are applied one after the other, each to the list the previous one left. A
        // changed credential is taken out and added again at the end, so it replaces the entry of
        // the same name and never doubles it; a removal just leaves it out.
        for (auto const& change : applied["changes"]) {
            auto const name = change.value("name", "");
            auto const operation = change.value("operation", "add");
            json kept = json::array();
            std::string previous_ref;
            for (auto const& credential : credentials) {
                if (credential.value("name", "") == name)
                    previous_ref = credential.value("ref_uri", "");
                else
                    kept.push_back(credential);
            }
            if (operation != "remove") {
                auto const approved = refs.find(name);
                kept.push_back({{"name", name},
                                {"publisher_slug", change.value("publisher_slug", "")},
                                {"kind", change.value("kind", "api_key")},
                                {"binding", change.value("binding", "header")},
                                {"binding_target", change.value("binding_target", "")},
                                {"ref_uri", approved == refs.end() ? previous_ref : approved->second}});
            }
            credentials = kept;
        }
        employee["credentials"] = credentials;
        employee["secret_resolution_result_id"] = body["secret_resolution_result_id"];
        applied["result_id"] = body["secret_resolution_result_id"];
        applied["applied_revision_id"] = next_revision(employee);
    });
}

// Puts an environment proposal in place directly, as the route has no request that creates one.
// The employee must exist already: operator[] would make a null entry, on which value() throws.
// The returned id is what the apply needs, in its path and as its key.
std::string EmployeesModel::add_environment_proposal(std::string const& deployment_id, std::vector<std::string> names) {
    std::lock_guard lock(m_mutex);
    auto& employee = m_employees[deployment_id];
    std::string const id = new_uuid_v4_string();
    m_environment_proposals[deployment_id] = {
        {"id", id},
        {"deployment_id", deployment_id},
        {"organization_id", employee.value("organization_id", json())},
        {"state", "awaiting_review"},
        {"expected_active_revision_id", employee.value("active_revision_id", json())},
        {"applied_revision_id", nullptr},
        {"approval_request_id", nullptr},
        {"secret_resolution_result_id", nullptr},
        {"requires_secret_resolution_result", true},
        {"requested_names", names},
        {"requested_environment_names", names},
        {"removed_names", json::array()},
        {"proposal_fingerprint", fmt::format("proposal-fp-{}", ++m_counter)},
        {"requirements_fingerprint", fmt::format("requirements-fp-{}", m_counter)}};
    return id;
}

// Offers reading and applying only; the proposal itself comes from add_environment_proposal().
// Like the other proposal routes, it leaves the repeat and state checks to apply_once().
Reply EmployeesModel::environment_proposals(std::string const& deployment_id, std::vector<std::string> const& parts,
                                            RecordedRequest const& request) {
    // environment/proposals[/{proposal_id}/apply]
    if (parts.size() < 4 || parts[3] != "proposals") return employee_not_found();
    auto const current = m_environment_proposals.find(deployment_id);
    if (parts.size() == 4 && request.method == "GET")
        return current == m_environment_proposals.end() ? employee_not_found() : employee_data(current->second);
    if (parts.size() != 6 || parts[5] != "apply" || request.method != "POST") return employee_not_found();
    auto& employee = m_employees[deployment_id];
    json* proposal = current == m_environment_proposals.end() ? nullptr : &current->second;
    // The revision is compared only while the proposal awaits review. Its own apply moves the
    // employee on, say from "rev-3" to "rev-4", so a repeat would fail this check; with the state
    // "applied" it goes past and gets its stored reply.
    if (proposal != nullptr && (*proposal)["state"] == "awaiting_review" &&
        (*proposal)["expected_active_revision_id"] != employee.value("active_revision_id", json()))
        return employee_refused(409, "the active revision changed");
    return apply_once(proposal, parts[4], request, true, [this, &employee](json& applied, json const& body) {
        // Builds a new list: credentials that are neither mapped again nor removed stay in their
        // order, then the mapped ones follow, sorted by name because they come out of a map. A
        // name in both places is therefore replaced and not doubled.
        json credentials = json::array();
        std::map<std::string, std::string> refs;
        for (auto const& entry : body.value("effective_mapping", json::array()))
            if (entry.is_object()) refs[entry.value("environment_name", "")] = entry.value("ref_uri", "");
        auto const removed = applied.value("removed_names", json::array());
        for (auto const& credential : employee.value("credentials", json::array())) {
            auto const name = credential.value("name", "");
            if (refs.contains(name) || std::find(removed.begin(), removed.end(), json(name)) != removed.end()) continue;
            credentials.push_back(credential);
        }
        for (auto const& [name, ref] : refs)
            credentials.push_back({{"name", name},
                                   {"binding", "reference_env"},
                                   {"binding_target", name},
                                   {"kind", "api_key"},
                                   {"ref_uri", ref}});
        employee["credentials"] = credentials;
        employee["secret_resolution_result_id"] = body["secret_resolution_result_id"];
        applied["secret_resolution_result_id"] = body["secret_resolution_result_id"];
        applied["applied_revision_id"] = next_revision(employee);
    });
}

Reply EmployeesModel::connectors(std::vector<std::string> const& parts, RecordedRequest const& request) {
    // connectors[?deployment_id=] and connectors/{ref}/verify
    auto list = employee_connector_list();
    if (parts.size() == 1 && request.method == "GET") {
        auto const deployment = employee_query_value(request.target, "deployment_id");
        // Without a deployment the list shows what exists, with nothing connected. With one, a
        // connector counts as connected as soon as references are bound to it, whether or not they
        // have been approved.
        if (!deployment.empty()) {
            if (!m_employees.contains(deployment)) return employee_not_found();
            auto const bound = m_connector_bindings.find(deployment);
            for (auto& connector : list) {
                connector["available_on_this_employee"] = true;
                connector["connected"] = bound != m_connector_bindings.end() &&
                                         bound->second.contains(connector["connector_ref"].get<std::string>());
            }
        }
        return employee_data({{"connectors", list}});
    }
    if (parts.size() != 3 || parts[2] != "verify" || request.method != "POST") return employee_not_found();
    auto const& ref = parts[1];
    std::string_view const good = ref == "slack"      ? kGoodSlackToken
                                  : ref == "telegram" ? kGoodTelegramToken
                                                      : std::string_view();
    // A connector without a known good token cannot be checked live and gets a 404 of its own
    // wording, which an unknown name gets as well.
    if (good.empty()) return employee_refused(404, "this connector has no live verification");
    auto const body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("credentials") || !body["credentials"].is_object())
        return employee_refused(422, "credentials are required");
    std::string const field = ref == "slack" ? "SLACK_BOT_TOKEN" : "TELEGRAM_BOT_TOKEN";
    auto const token = body["credentials"].value(field, json());
    // A wrong token is a normal answer with "ok" false and not an HTTP error, since the check
    // itself worked. A token that is missing or not a string gets a different reason from one that
    // is wrong.
    if (token == json(good))
        return employee_data(
            {{"ok", true}, {"identity", ref == "slack" ? "tavro-bot in Stand-in Workspace" : "@tavro_stand_in_bot"}});
    return employee_data({{"ok", false}, {"failure_reason", token.is_string() ? "invalid_auth" : "missing_token"}});
}

Reply EmployeesModel::deployment_connector(std::string const& deployment_id, std::vector<std::string> const& parts,
                                           RecordedRequest const& request) {
    // connectors/{ref}: PUT binds the references
    if (parts.size() != 4 || request.method != "PUT") return employee_not_found();
    auto const& ref = parts[3];
    bool known = false;
    for (auto const& connector : employee_connector_list())
        known = known || connector["connector_ref"] == ref;
    if (!known) return employee_not_found();
    auto const body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("secret_refs") || !body["secret_refs"].is_object())
        return employee_refused(422, "secret_refs are required");
    // All values are checked before anything is stored, so one bad value leaves the earlier
    // binding as it was. Plain secrets are refused here; the prefix is also what organization()
    // later cuts off without checking again.
    for (auto const& [name, value] : body["secret_refs"].items())
        if (!value.is_string() || !value.get<std::string>().starts_with("tavro-secrets://"))
            return employee_refused(422, fmt::format("{} is not a Tavro Passwords reference", name));
    json binding{{"secret_refs", body["secret_refs"]}};
    if (body.contains("channel_policy")) binding["channel_policy"] = body["channel_policy"];
    // A PUT replaces the connector's whole binding: names left out of it are gone, and so is a
    // channel_policy that is not sent again.
    m_connector_bindings[deployment_id][ref] = binding;
    return employee_data({{"secret_refs", body["secret_refs"]}});
}

// Null stands for an unknown deployment as well as for a connector with nothing bound, so a test
// can compare with null in both cases.
json EmployeesModel::connector_binding(std::string const& deployment_id, std::string const& connector_ref) const {
    std::lock_guard lock(m_mutex);
    auto const found = m_connector_bindings.find(deployment_id);
    if (found == m_connector_bindings.end() || !found->second.contains(connector_ref)) return nullptr;
    return found->second.at(connector_ref);
}

// The second way in beside answer(), with its own lock and the same logging. The tail has to start
// with "/", which is cut off below. `origin` is the address put before the links that the client
// is to open.
Reply EmployeesModel::organization(RecordedRequest const& request, std::string const& organization_id,
                                   std::string_view tail, std::string const& origin) {
    std::lock_guard lock(m_mutex);
    if (request.method == "POST" || request.method == "PATCH")
        m_writes.emplace_back(request.method + " " + request.path, request.body);
    auto const parts = employee_segments(tail.substr(1));
    if (!parts.empty() && parts[0] == "templates") {
        return request.method == "GET" ? template_route(parts) : employee_not_found();
    }
    // The sign-in remembers its organization and counts its reads. The connection id is fixed now
    // but is given out only once the sign-in is finished. The user code is padded to four digits:
    // 12 gives "TAVR-0012".
    if (parts.size() == 2 && parts[0] == "model-sign-ins" && parts[1] == "chatgpt" && request.method == "POST") {
        std::string const id = fmt::format("signin-{}", ++m_counter);
        m_sign_ins[id] = {{"organization_id", organization_id},
                          {"reads", 0},
                          {"connection_id", fmt::format("chatgpt-connection-{}", m_counter)}};
        return employee_data({{"sign_in_id", id},
                              {"user_code", fmt::format("TAVR-{:04}", m_counter)},
                              {"verification_url", origin + "/test/chatgpt-device"},
                              {"expires_at", employee_in_iso(std::chrono::minutes(15))}});
    }
    if (parts.size() == 2 && parts[0] == "model-sign-ins" && request.method == "GET") {
        auto const found = m_sign_ins.find(parts[1]);
        // Known ids of another organization get the same 404 as unknown ones, here and for the
        // setups below.
        if (found == m_sign_ins.end() || found->second["organization_id"] != organization_id)
            return employee_not_found();
        int const reads = found->second["reads"].get<int>() + 1;
        found->second["reads"] = reads;
        // The read is counted before the comparison, so the present one is included.
        if (reads < m_sign_in_polls) return employee_data({{"state", "pending"}});
        return employee_data({{"state", "connected"}, {"connection_id", found->second["connection_id"]}});
    }
    if (parts.size() == 3 && parts[0] == "managed-agent-secrets" && parts[1] == "setups" && request.method == "GET") {
        auto const found = m_setups.find(parts[2]);
        if (found == m_setups.end() || found->second["organization_id"] != organization_id) return employee_not_found();
        // Reading a setup gives its ids and its target and leaves out the mapping, which comes
        // with the approval from approved_delegation().
        auto const& setup = found->second;
        return employee_data(
            {{"setup_id", setup["setup_id"]}, {"deployment_id", setup["deployment_id"]}, {"target", setup["target"]}});
    }
    if (!(parts.size() == 2 && parts[0] == "managed-agent-secrets" && parts[1] == "setups" && request.method == "POST"))
        return employee_not_found();
    auto const body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.value("deployment_id", json()).is_string())
        return employee_refused(422, "deployment_id is required");
    auto const deployment_id = body["deployment_id"].get<std::string>();
    if (!m_employees.contains(deployment_id)) return employee_not_found();
    auto& employee = m_employees[deployment_id];
    // The setup's target: the proposal it names, else the revision's own fields.
    struct Family {
        char const* member;
        char const* kind;
        std::map<std::string, json>* proposals;
    };
    // The members are tried in this order and the first one that names a proposal decides. The
    // last family has no stored proposals, so naming one of that kind is refused.
    Family const families[] = {{"model_credential_proposal_id", "model_credential", &m_proposals},
                               {"publisher_credential_proposal_id", "publisher_credential", &m_publisher_proposals},
                               {"reference_env_credential_proposal_id", "reference_env", &m_environment_proposals},
                               {"connector_binding_proposal_id", "connector_binding", nullptr}};
    // Without a named proposal, the setup asks for what the employee's present revision requires.
    json target{{"kind", "base_manifest"}};
    json* proposal = nullptr;
    for (auto const& family : families) {
        auto const named = body.value(family.member, json());
        if (!named.is_string()) continue;
        target = {{"kind", family.kind}, {"proposal_id", named}};
        if (family.proposals == nullptr) return employee_refused(409, "the named proposal is not awaiting review");
        auto const found = family.proposals->find(deployment_id);
        // A deployment has one proposal of each kind, so the named one has to be that one and
        // still be open. A proposal that was replaced or applied gets the same refusal as one that
        // never existed.
        if (found == family.proposals->end() || found->second["id"] != named ||
            found->second["state"] != "awaiting_review")
            return employee_refused(409, "the named proposal is not awaiting review");
        proposal = &found->second;
        break;
    }
    json names = json::array();
    std::map<std::string, std::string> bound_refs;
    if (proposal != nullptr) {
        // A proposal brings its own list of names, and the employee's requirements and connectors
        // are then not asked for in addition.
        names = employee_text_list(proposal->value("requested_environment_names", json::array()));
    } else {
        auto const requirements = employee.value("managed_agent_secret_requirements", json::object());
        for (auto const& field : requirements.value("requested_fields", json::array()))
            if (field.is_object() && field.value("environment_name", json()).is_string())
                names.push_back(field["environment_name"]);
        // The references bound to the employee's connectors wait for the same approval, which maps
        // each name to the field its reference names.
        if (auto const bound = m_connector_bindings.find(deployment_id); bound != m_connector_bindings.end())
            for (auto const& [ref, binding] : bound->second)
                for (auto const& [name, value] : binding["secret_refs"].items()) {
                    // A name that is already required, or that another connector has brought, is
                    // asked for once. The first source wins, so such a name does not take its
                    // location from this reference.
                    if (std::find(names.begin(), names.end(), json(name)) != names.end()) continue;
                    names.push_back(name);
                    bound_refs[name] = value.get<std::string>();
                }
    }
    // The identity is made with the first setup and then kept, so later setups and approvals for
    // this employee carry the same one.
    if (!employee.contains("agent_identity_id")) employee["agent_identity_id"] = new_uuid_v4_string();
    std::string const setup_id = new_uuid_v4_string();
    json mapping = json::array();
    // Each name gets a place where its approved secret lies. The ids are made up afresh unless a
    // connector already holds a reference, so the same name has a different place in each setup.
    for (auto const& name : names) {
        std::string vault_id = new_uuid_v4_string();
        std::string item_id = new_uuid_v4_string();
        std::string field = "value";
        if (auto const ref = bound_refs.find(name.get<std::string>()); ref != bound_refs.end()) {
            // tavro-secrets://{vault}/{item}/{field}
            auto const parts = employee_segments(std::string_view(ref->second).substr(16));
            // The first 16 characters are the scheme. What follows, such as "v1/i1/token", gives
            // vault "v1", item "i1" and field "token". A reference with another number of parts
            // keeps the made-up ids.
            if (parts.size() == 3) {
                vault_id = parts[0];
                item_id = parts[1];
                field = parts[2];
            }
        }
        mapping.push_back({{"environment_name", name},
                           {"vault_id", vault_id},
                           {"item_id", item_id},
                           {"field", field},
                           {"field_group", "default"},
                           {"ref_uri", fmt::format("tavro-secrets://{}/{}/{}", vault_id, item_id, field)}});
    }
    json requested = json::array();
    for (auto const& name : names)
        requested.push_back({{"environment_name", name},
                             {"field_group", "default"},
                             {"display_label", name},
                             {"description", ""},
                             {"source", "revision_manifest"}});
    m_setups[setup_id] = {{"setup_id", setup_id},
                          {"deployment_id", deployment_id},
                          {"organization_id", organization_id},
                          {"target", target},
                          {"requested_fields", requested},
                          {"mapping", mapping},
                          {"expires_at", employee_in_iso(std::chrono::hours(1))}};
    // Remembered so that approved_delegation() can be asked for the latest setup without its id.
    m_newest_setup = setup_id;
    // Links the proposal to its setup: a client that reads the proposal again can find the
    // approval it waits for.
    if (proposal != nullptr) (*proposal)["approval_request_id"] = setup_id;
    return employee_data({{"setup_id", setup_id},
                          {"launch_url", fmt::format("{}/test/passwords-setup/{}", origin, setup_id)},
                          {"expires_at", m_setups[setup_id]["expires_at"]},
                          {"requirements", {{"requested_fields", requested}}}});
}

// Gives the setup as if its one participant had approved it. An empty setup_id asks for the
// newest. Nothing is stored, so the proposal stays open until the client applies it with the
// result_id and effective_mapping from here.
std::optional<json> EmployeesModel::approved_delegation(std::string const& setup_id) const {
    std::lock_guard lock(m_mutex);
    auto const found = m_setups.find(setup_id.empty() ? m_newest_setup : setup_id);
    if (found == m_setups.end()) return std::nullopt;
    auto const& setup = found->second;
    // The revision and the identity are read now and not at the time of the setup, so an approval
    // fetched after another change names the newer revision.
    auto const& employee = m_employees.at(setup["deployment_id"].get<std::string>());
    auto const count = setup["requested_fields"].size();
    // The result_id is derived from the setup id, so asking again gives the same one. The setup's
    // own expiry was fixed when it was made, while the grant's 24 hours start anew with each call.
    return json{{"request_id", setup["setup_id"]},
                {"deployment_id", setup["deployment_id"]},
                {"destination_organization_id", setup["organization_id"]},
                {"deployment_revision_id", employee.value("active_revision_id", json())},
                {"agent_identity_id", employee.value("agent_identity_id", json())},
                {"status", "approved"},
                {"result_id", fmt::format("result-{}", setup["setup_id"].get<std::string>())},
                {"requested_fields", setup["requested_fields"]},
                {"effective_mapping", setup["mapping"]},
                {"expires_at", setup["expires_at"]},
                {"grant_expires_at", employee_in_iso(std::chrono::hours(24))},
                {"participants", json::array({{{"stage", 1}, {"role", "custodian"}, {"status", "approved"}}})},
                {"progress",
                 {{"approved_participants", 1},
                  {"active_participants", 1},
                  {"mapped_fields", count},
                  {"requested_fields", count}}}};
}

}  // namespace tavro::support
