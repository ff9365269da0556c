// The hosted-database stand-in the page's client and the e2e tests run against: its records, its
// replies' shapes and its refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/hosted_db_model.hpp"

namespace tavro::support {
namespace {

using nlohmann::json;

// Builds the request as the server would have recorded it. The target is given relative to the
// prefix, so "" addresses the project list itself.
RecordedRequest request(std::string method, std::string target, std::string body = "") {
    RecordedRequest out;
    out.method = std::move(method);
    out.target = std::string(HostedDbModel::kPrefix) + target;
    // Cuts the query off: "/p/connection_uri?branch_id=b" leaves "/p/connection_uri" after the
    // prefix. Without a question mark, find gives npos and the whole target is kept.
    out.path = out.target.substr(0, out.target.find('?'));
    out.body = std::move(body);
    return out;
}

// Throws when the body is not JSON, so creations assert their status first. A missing "data" comes
// back as null, which differs from the empty array the list checks expect.
json data_of(Reply const& reply) { return json::parse(reply.body)["data"]; }

// One stand-in serves the window tests of a group one after the other, each signed in as its own
// account: the project one account provisioned is not another's to list, read or sync into.
TEST(HostedDbModel, AnOwnersProjectsAreItsOwn) {
    HostedDbModel model;
    auto const made = model.answer(request("POST", "", R"({"name":"speech-text"})"), "ana@one.test");
    ASSERT_EQ(made.status, 201);
    // The model hands out the id, so later paths are built from the reply.
    std::string const project = data_of(made)["id"];
    EXPECT_EQ(data_of(model.answer(request("GET", ""), "ana@one.test")).size(), 1U);
    EXPECT_EQ(data_of(model.answer(request("GET", ""), "bo@two.test")), json::array());
    for (auto const* path : {"", "/branches"}) {
        // The other account gets 404, the same answer as for a project that does not exist, so the
        // reply does not reveal that it does.
        EXPECT_EQ(model.answer(request("GET", "/" + project + path), "bo@two.test").status, 404) << path;
        EXPECT_EQ(model.answer(request("GET", "/" + project + path), "ana@one.test").status, 200) << path;
    }
    EXPECT_EQ(model.answer(request("DELETE", "/" + project), "bo@two.test").status, 404);
    // Looks at the model itself, past the per-account view: the refused delete must have left the
    // project in place.
    EXPECT_EQ(model.projects().size(), 1U);
}

TEST(HostedDbModel, ProjectsComeWithTheirDefaultBranchAndHoldDatabases) {
    // One project is followed from creation to deletion, and each step uses ids from earlier
    // replies, so the order of the blocks matters.
    HostedDbModel model;
    std::vector<std::tuple<std::string, std::string, std::string>> created;
    // Registered before any database is made; it writes into a local that has to outlive the
    // model's calls.
    model.on_database_created([&](std::string const& project, std::string const& branch, std::string const& name) {
        created.emplace_back(project, branch, name);
    });
    auto const made = model.answer(request("POST", "", R"({"name":"speech-text","region":"aws-us-east-2"})"));
    ASSERT_EQ(made.status, 201);
    std::string const project = data_of(made)["id"];
    auto const read = data_of(model.answer(request("GET", "/" + project)));
    EXPECT_EQ(read["name"], "speech-text");
    std::string const branch = read["default_branch_id"];
    auto const branches = data_of(model.answer(request("GET", "/" + project + "/branches")));
    ASSERT_EQ(branches.size(), 1U);
    // Compares the whole object, so an added or missing field fails as well. The extra parentheses
    // keep the macro from splitting at the commas inside the braces.
    EXPECT_EQ(branches[0], (json{{"id", branch}, {"name", "production"}, {"is_default", true}}));

    auto const database = model.answer(request("POST", "/" + project + "/branches/" + branch + "/databases",
                                               R"({"name":"tavro_desktop_history","owner_name":null})"));
    ASSERT_EQ(database.status, 201);
    EXPECT_EQ(data_of(database)["branch_id"], branch);
    // Equality with a one-element list also proves that the callback ran once, with project,
    // branch and name in that order.
    EXPECT_EQ(created, (decltype(created){{project, branch, "tavro_desktop_history"}}));
    // The same name on the same branch again: a conflict, even though this body leaves out
    // owner_name.
    EXPECT_EQ(model
                  .answer(request("POST", "/" + project + "/branches/" + branch + "/databases",
                                  R"({"name":"tavro_desktop_history"})"))
                  .status,
              409);
    std::string const id = data_of(database)["id"];
    EXPECT_EQ(data_of(model.answer(request("GET", "/" + project + "/branches/" + branch + "/databases/" + id)))["name"],
              "tavro_desktop_history");

    // The test supplies the address, and the query's branch_id selects whose address is returned.
    model.set_branch_uri(branch, "postgresql://u:p@localhost/db");
    EXPECT_EQ(data_of(model.answer(request("GET", "/" + project + "/connection_uri?branch_id=" + branch)))["uri"],
              "postgresql://u:p@localhost/db");

    auto const second =
        model.answer(request("POST", "/" + project + "/branches", R"({"name":"dev","add_endpoint":true})"));
    ASSERT_EQ(second.status, 201);
    // Creating a branch nests it under "branch" inside the data, while the branch list holds the
    // branch objects directly.
    EXPECT_EQ(data_of(second)["branch"]["name"], "dev");
    EXPECT_EQ(model.answer(request("DELETE", "/" + project)).status, 204);
    EXPECT_EQ(data_of(model.answer(request("GET", ""))), json::array());
}

TEST(HostedDbModel, RefusalsAndAListWithoutData) {
    HostedDbModel model;
    struct Case {
        std::string method, target, body;
        int status;
    };
    // A body without a name or that is not JSON gives 400; an unknown project or an unsupported
    // method gives 404.
    for (auto const& c : std::vector<Case>{{"POST", "", R"({"region":"x"})", 400},
                                           {"POST", "", "not json", 400},
                                           {"GET", "/nope", "", 404},
                                           {"GET", "/nope/branches", "", 404},
                                           {"PUT", "", "", 404}}) {
        auto const reply = model.answer(request(c.method, c.target, c.body));
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        // Every refusal carries a JSON body with a message, including the one for a request that
        // was not JSON itself.
        EXPECT_TRUE(json::parse(reply.body).contains("message")) << reply.body;
    }
    // Affects a single reply: the next list has no "data" key at all, and the one after it is an
    // ordinary empty list again.
    model.omit_data_once();
    EXPECT_EQ(model.answer(request("GET", "")).body, "{}");
    EXPECT_EQ(model.answer(request("GET", "")).body, R"({"data":[]})");
}

}  // namespace
}  // namespace tavro::support
