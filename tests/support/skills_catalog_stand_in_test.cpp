// The skills catalogue model of the vendor stand-in over real HTTP: pages and totals, the user's own
// listing and changes only to the session's bearer, the bundle and its split download (manifest and
// per-file answers whose version can come out of step), and publishing.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/hash.hpp"
#include "core/http_client.hpp"
#include "support/vendor_stand_in.hpp"

namespace {

using json = nlohmann::json;
using tavro::http::HttpClient;
using tavro::http::Request;
using tavro::http::Response;
using tavro::support::Reply;
using tavro::support::SkillsCatalogStandIn;
using tavro::support::VendorApp;
using tavro::support::VendorStandIn;

// Each test gets its own VendorStandIn, loaded in SetUp with the fixture catalogue and one
// account, and talks to it through an HttpClient on the VendorApp's executor. The helpers block:
// `app.run` drives each request until its answer is there. `send` goes out signed out unless it is
// handed a bearer from `token`, so one path can be asked both ways. The model keeps what earlier
// requests of the same test did to it, so the order of the calls inside a test is part of what is
// checked.
class SkillsCatalogTest : public testing::Test {
protected:
    void SetUp() override {
        // The client needs the app's executor, so it is made here; a failed ASSERT in SetUp makes
        // gtest skip the test's body, which would otherwise use a null client.
        auto made = HttpClient::create(app.runtime().executor());
        ASSERT_TRUE(made);
        client = std::move(*made);
        ASSERT_TRUE(vendor->skills().set_skills(SkillsCatalogStandIn::fixture_text()));
        vendor->add_account({.email = "sky@acme.test",
                             .password = "pw",
                             .user_id = "user-skills",
                             .name = "Sky",
                             .org_id = "org-acme"});
    }
    // Drops the client while the app whose executor it was given is still alive.
    void TearDown() override { client.reset(); }

    // `path` is relative to the publisher's base and carries its own query, already encoded. A
    // request that gets no answer is noted as a test failure and yields a default Response, so the
    // caller's expectations still run.
    Response send(std::string method, std::string path, std::string body = "",
                  std::optional<std::string> bearer = std::nullopt) {
        Request request;
        request.method = std::move(method);
        request.url = vendor->origin() + "/publishers/tavro-skills" + path;
        request.body = std::move(body);
        // Requests without a body, such as the GETs and DELETEs here, carry no Content-Type.
        if (!request.body.empty()) request.headers.push_back({"Content-Type", "application/json"});
        if (bearer) request.headers.push_back({"Authorization", "Bearer " + *bearer});
        auto answer = app.run(client->send(std::move(request)));
        if (!answer) ADD_FAILURE() << answer.error().message;
        return answer ? *answer : Response{};
    }
    // With exceptions off, a body that is not JSON gives a discarded value instead of throwing.
    static json body(Response const& response) { return json::parse(response.body, nullptr, false); }
    // Logs in anew on each call with the account from SetUp. The login lies directly under the
    // origin, outside the base that send() puts before its paths, so the request is built by hand.
    std::string token() {
        Request request;
        request.method = "POST";
        request.url = vendor->origin() + "/auth/login";
        request.body = R"({"email":"sky@acme.test","password":"pw"})";
        request.headers.push_back({"Content-Type", "application/json"});
        auto answer = app.run(client->send(std::move(request)));
        EXPECT_TRUE(answer && answer->status == 200);
        return answer ? body(*answer)["data"]["access_token"].get<std::string>() : std::string();
    }
    // Keeps the page's order, so comparing with a list checks the sorting as well as the content.
    static std::vector<std::string> slugs(json const& page) {
        std::vector<std::string> found;
        for (auto const& item : page["data"])
            found.push_back(item["slug"].get<std::string>());
        return found;
    }

    std::unique_ptr<VendorStandIn> vendor = VendorStandIn::start();
    VendorApp app;
    std::unique_ptr<HttpClient> client;
};

TEST_F(SkillsCatalogTest, PagesTheVisibleSkillsWithTheirTotalAndSearches) {
    // With a page of two, a total of 3 shows that the count covers all the matches and not just
    // the page; offset 2 then leaves one item.
    auto const first = body(send("GET", "/skills?limit=2&offset=0"));
    EXPECT_EQ(first["pagination"]["total"], 3);  // the private skill stays hidden signed out
    EXPECT_EQ(slugs(first), (std::vector<std::string>{"fence-demo", "pdf-tools"}));
    EXPECT_EQ(slugs(body(send("GET", "/skills?limit=2&offset=2"))), (std::vector<std::string>{"tavro-skill-creator"}));
    // In a query `+` stands for a space, so the search is for "PDF files".
    EXPECT_EQ(slugs(body(send("GET", "/skills?limit=100&offset=0&q=PDF+files"))),
              (std::vector<std::string>{"pdf-tools"}));
    auto const item = first["data"][1];
    EXPECT_EQ(item["skill_folder_name"], "pdf-tools");
    EXPECT_EQ(item["current_version"], "1.2.0");
    EXPECT_FALSE(item.contains("skill_md"));
}

TEST_F(SkillsCatalogTest, TheUsersOwnSkillsWantTheSessionsBearer) {
    // Without a session there is no "mine": the answer is a 401, not an empty page.
    EXPECT_EQ(send("GET", "/skills?limit=100&offset=0&mine=true").status, 401);
    auto const bearer = token();
    EXPECT_EQ(slugs(body(send("GET", "/skills?limit=100&offset=0&mine=true", "", bearer))),
              (std::vector<std::string>{"sheet-helper"}));
    // The three skills seen signed out plus the user's private one make 4.
    EXPECT_EQ(body(send("GET", "/skills?limit=100&offset=0", "", bearer))["pagination"]["total"], 4);
    // Signed out, a private skill answers 404, as an unknown one would, rather than admitting that
    // it exists.
    EXPECT_EQ(send("GET", "/skills/sheet-helper/download").status, 404);
}

TEST_F(SkillsCatalogTest, TheBundleManifestAndFilesAgreeUntilTheSkillIsRepublished) {
    auto const bundle = body(send("GET", "/skills/pdf-tools/download"))["data"];
    auto const manifest = body(send("GET", "/skills/pdf-tools/download/manifest"))["data"];
    EXPECT_EQ(bundle["content_hash"], manifest["content_hash"]);
    EXPECT_EQ(bundle["skill"]["slug"], "pdf-tools");
    ASSERT_EQ(bundle["files"].size(), 2u);
    // The manifest describes the files without their content, which is fetched one file at a time.
    EXPECT_FALSE(manifest["files"][0].contains("content_b64"));
    EXPECT_EQ(manifest["files"][0]["size_bytes"], 54);

    // The slash within the file's path is escaped as %2F in the query. The bundle's first file is
    // the same one, which the comparison of contents relies on.
    auto const file = body(send("GET", "/skills/pdf-tools/download/file?path=scripts%2Fextract.py"))["data"];
    EXPECT_EQ(file["version"], manifest["version"]);
    EXPECT_EQ(file["content_b64"], bundle["files"][0]["content_b64"]);
    // A file's hash covers its decoded bytes, not the base64 text, so it has to be decoded before
    // hashing.
    auto const bytes = tavro::base64_decode_to_string(file["content_b64"].get<std::string>());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(file["content_hash"], tavro::sha256_hex(*bytes));

    // From here on file answers carry a newer version than the manifest fetched above, which is
    // how a downloader can tell that the two no longer belong together.
    vendor->skills().republish_during_download("pdf-tools");
    EXPECT_EQ(body(send("GET", "/skills/pdf-tools/download/file?path=reference.md"))["data"]["version"], "1.2.0-next");
    EXPECT_EQ(send("GET", "/skills/pdf-tools/download/file?path=nope").status, 404);
}

TEST_F(SkillsCatalogTest, AScriptedFailureAnswersOnceThenTheModelAgain) {
    // The script takes the full path, base included, unlike send(). It is used up by one request,
    // so the second download reaches the model.
    vendor->script("GET", "/publishers/tavro-skills/skills/pdf-tools/download", Reply::json(500, R"({"error":"x"})"));
    EXPECT_EQ(send("GET", "/skills/pdf-tools/download").status, 500);
    EXPECT_EQ(send("GET", "/skills/pdf-tools/download").status, 200);
}

TEST_F(SkillsCatalogTest, PublishesChangesAndDeletesOnlyTheCreatorsSkills) {
    // The innermost pairs form one object and the braces around them an array, so `files` holds a
    // single file.
    json const skill = {{"slug", "notes-helper"},
                        {"name", "Notes"},
                        {"description", "d"},
                        {"visibility", "private"},
                        {"discoverability", "listed"},
                        {"skill_md", "# Notes\n"},
                        {"files", {{{"path", "a.txt"}, {"content_b64", tavro::base64_encode("hi")}}}},
                        {"version", "0.1.0"},
                        {"publish_now", true}};
    // The refused request must leave nothing behind: had it stored the skill, the next one would
    // answer 409 instead of 201.
    EXPECT_EQ(send("POST", "/skills", skill.dump()).status, 401);
    auto const bearer = token();
    EXPECT_EQ(send("POST", "/skills", skill.dump(), bearer).status, 201);
    EXPECT_EQ(send("POST", "/skills", skill.dump(), bearer).status, 409);
    // Reads the model directly, not over HTTP, to see what was really stored.
    EXPECT_EQ(vendor->skills().skill("notes-helper")["files"][0]["content_b64"], tavro::base64_encode("hi"));

    json const version = {{"version", "0.2.0"}, {"skill_md", "# Notes 2\n"}, {"files", nullptr}, {"changelog", "c"}};
    EXPECT_EQ(send("POST", "/skills/notes-helper/versions", version.dump(), bearer).status, 201);
    // The skill is still private, so this download needs the bearer; after the PATCH to public the
    // same path answers without one.
    EXPECT_EQ(body(send("GET", "/skills/notes-helper/download", "", bearer))["data"]["version"], "0.2.0");
    EXPECT_EQ(send("PATCH", "/skills/notes-helper", R"({"visibility":"public"})", bearer).status, 200);
    EXPECT_EQ(send("GET", "/skills/notes-helper/download").status, 200);
    // Another creator's public skill is visible to this user, so the refusal is a 403 and not a
    // 404.
    EXPECT_EQ(send("DELETE", "/skills/pdf-tools", "", bearer).status, 403);
    EXPECT_EQ(send("DELETE", "/skills/notes-helper", "", bearer).status, 204);
    EXPECT_EQ(send("GET", "/skills/notes-helper/download/manifest").status, 404);
}

TEST_F(SkillsCatalogTest, KeepsTheGitIdentityAndTheOrganizationFolder) {
    auto const bearer = token();
    // Both the identity and the folder answer 404 until they are first set.
    EXPECT_EQ(send("GET", "/git-identity", "", bearer).status, 404);
    EXPECT_EQ(send("PUT", "/git-identity", R"({"display_name":"Sky","git_email":"sky@acme.test"})", bearer).status,
              200);
    EXPECT_EQ(body(send("GET", "/git-identity", "", bearer))["data"]["git_email"], "sky@acme.test");
    EXPECT_EQ(send("GET", "/organizations/org-acme/folder", "", bearer).status, 404);
    EXPECT_EQ(send("POST", "/organizations/org-acme/folder", R"({"folder_slug":"acme"})", bearer).status, 201);
    // The slug "acme" was claimed just above, so a second organization asking for it conflicts;
    // the last check shows the first claim still stands.
    EXPECT_EQ(send("POST", "/organizations/org-other/folder", R"({"folder_slug":"acme"})", bearer).status, 409);
    EXPECT_EQ(body(send("GET", "/organizations/org-acme/folder", "", bearer))["data"]["folder_slug"], "acme");
}

}  // namespace
