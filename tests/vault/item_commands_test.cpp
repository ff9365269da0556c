// The vault's entries on the passwords stand-in: listing and opening (entries planted with real
// ciphertexts under the session's vault key), credential saves and edits, the employee vaults, the
// one-shot save, the delegations, the races the binding check settles (held replies, no sleeps),
// bad input through the command table, the shared wire fixture, and what must never leave.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/encoding.hpp"
#include "core/source_checkout.hpp"
#include "passwords_fixture.hpp"
#include "support/log_capture.hpp"
#include "vault/crypto/item_encryption.hpp"
#include "vault/crypto/vault_encryption.hpp"
#include "vault/delegation_commands.hpp"
#include "vault/item_commands.hpp"

namespace tavro::vault {
namespace item_commands_cases {

using json = nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::as_json;
using testing_support::kMasterPassword;
using testing_support::kProfileA;
using testing_support::kProfileB;
using testing_support::kTokenA;
using testing_support::PasswordsStandIn;
using testing_support::PasswordsTest;

std::string b64(Bytes const& bytes) { return base64_encode(bytes); }

std::string upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

json wire() {
    std::ifstream in(source_checkout_dir() / "tests" / "support" / "passwords_wire.json", std::ios::binary);
    return json::parse(in);
}

// The key sequence and JSON types of a value, at every depth (arrays by their first element).
json ordered_shape(nlohmann::ordered_json const& value) {
    if (value.is_object()) {
        json out = json::array();
        for (auto const& item : value.items())
            out.push_back({item.key(), ordered_shape(item.value())});
        return out;
    }
    if (value.is_array()) return value.empty() ? json("array") : json::array({"array", ordered_shape(value[0])});
    return value.type_name();
}
json ordered_shape_of_text(std::string const& text) { return ordered_shape(nlohmann::ordered_json::parse(text)); }
json fixture_shape(nlohmann::ordered_json const& fixture) { return ordered_shape(fixture); }

nlohmann::ordered_json wire_ordered() {
    std::ifstream in(source_checkout_dir() / "tests" / "support" / "passwords_wire.json", std::ios::binary);
    return nlohmann::ordered_json::parse(in);
}

SecretFieldList fields_of(std::vector<std::pair<std::string, std::string>> const& pairs) {
    SecretFieldList fields;
    for (auto const& [name, value] : pairs)
        fields.push_back({.name = name, .value = ZString(value)});
    return fields;
}

// What a planted entry is made of; each member may be replaced by raw text to damage it.
struct Plant {
    std::string title = "Entry";
    std::optional<std::string> metadata = R"({"item_kind":"api_credential"})";
    std::optional<ItemContent> content = std::nullopt;
    std::optional<std::vector<std::string>> tags = std::nullopt;
    std::optional<std::string> raw_title = std::nullopt;
    std::optional<std::string> raw_metadata = std::nullopt;
    std::optional<std::string> raw_tags = std::nullopt;
    std::optional<std::string> raw_content = std::nullopt;
};

class ItemCommandsTest : public PasswordsTest {
protected:
    void SetUp() override {
        PasswordsTest::SetUp();
        auto const reply = as_json(setup());
        personal = *parse_uuid(reply["personalVaultId"].get<std::string>());
    }

    std::string personal_text() const { return personal.to_string(); }

    // Encrypted under the session's own key of `vault`, as another client of the service would.
    std::string plant(Plant spec, std::optional<Uuid> vault = std::nullopt) {
        Uuid const vault_id = vault.value_or(personal);
        auto const copy = test::must(unlocked_vault(app.handle(), vault_id));
        Uuid const id = uuid_v4();
        ItemContentKey const content_key = generate_item_content_key().value();
        ItemContent const content =
            spec.content ? spec.content->clone() : ItemContent(ItemKinds(ApiCredentialContent{}));
        json record{
            {"item_id", id.to_string()},
            {"title_ciphertext", spec.raw_title.value_or(b64(encrypt_title(copy.vault_key, id, spec.title).value()))},
            {"metadata_ciphertext",
             spec.raw_metadata.value_or(b64(encrypt_metadata_json(copy.vault_key, id, *spec.metadata).value()))},
            {"content_key_wrap", b64(wrap_item_content_key(copy.vault_key, id, content_key).value())},
            {"content_ciphertext",
             spec.raw_content.value_or(b64(*encrypt_item_with_content_key(content_key, id, content)))},
            {"title_blind_index", ""},
            {"sensitive", false},
            {"wrapping_key_version", 1}};
        if (spec.tags) record["tags_ciphertext"] = b64(*encrypt_tags(copy.vault_key, id, *spec.tags));
        if (spec.raw_tags) record["tags_ciphertext"] = *spec.raw_tags;
        passwords().put_item(vault_id.to_string(), record);
        return id.to_string();
    }

    Result<nlohmann::ordered_json> list(std::string vault) { return run(list_passwords_items(app.handle(), vault)); }
    Result<nlohmann::ordered_json> get(std::string vault, std::string item) {
        return run(get_passwords_item(app.handle(), vault, item));
    }
    Result<nlohmann::ordered_json> names(std::string vault, std::string item) {
        return run(list_passwords_item_fields(app.handle(), vault, item));
    }
    Result<nlohmann::ordered_json> save(std::optional<std::string> item_id,
                                        std::vector<std::pair<std::string, std::string>> const& fields,
                                        std::string title = "Saved", std::optional<std::string> vault = std::nullopt) {
        return run(save_passwords_api_credential(
            app.handle(), SavePasswordsApiCredentialRequest{.vault_id = vault.value_or(personal_text()),
                                                            .item_id = std::move(item_id),
                                                            .title = std::move(title),
                                                            .service_name = "Service",
                                                            .fields = fields_of(fields)}));
    }
    Result<nlohmann::ordered_json> employee(std::string deployment, std::string service,
                                            std::vector<std::pair<std::string, std::string>> const& fields) {
        return run(save_passwords_employee_credential(
            app.handle(), SavePasswordsEmployeeCredentialRequest{.deployment_id = std::move(deployment),
                                                                 .title = "",
                                                                 .service_name = std::move(service),
                                                                 .fields = fields_of(fields)}));
    }
    std::size_t writes() {
        std::size_t total = 0;
        for (auto const& request : vendor->server().requests()) {
            if ((request.method == "POST" || request.method == "PATCH") &&
                request.path.find("/items") != std::string::npos)
                ++total;
        }
        return total;
    }
    std::vector<support::RecordedRequest> item_writes(std::string const& method) {
        std::vector<support::RecordedRequest> out;
        for (auto const& request : vendor->server().requests()) {
            if (request.method == method && request.path.find("/items") != std::string::npos) out.push_back(request);
        }
        return out;
    }
    std::string error(Result<nlohmann::ordered_json> const& reply) {
        return reply ? std::string("answered: ") + reply->dump() : reply.error().message;
    }

    Uuid personal;
};

std::vector<std::pair<std::string, std::string>> fields_pairs(json const& detail) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto const& field : detail["fields"])
        out.emplace_back(field["name"], field["value"]);
    return out;
}

CustomField custom_field(std::string const& name, std::string const& value, CustomFieldKind kind) {
    return CustomField{.name = ZString(name),
                       .kind = kind,
                       .value = ZString(value),
                       .purpose = std::nullopt,
                       .section_id = std::nullopt};
}

ItemContent login_content(std::string username, std::string password, std::vector<std::string> urls,
                          std::string notes_text, std::string rich_notes,
                          std::vector<std::pair<std::string, std::string>> custom) {
    LoginContent login;
    login.username = ZString(username);
    login.password = ZString(password);
    for (auto const& url : urls)
        login.urls.push_back(LoginUrl{.url = ZString(url), .match_type = std::nullopt});
    login.notes_text = ZString(notes_text);
    if (!rich_notes.empty()) login.notes = from_plaintext(rich_notes).first;
    for (auto const& [name, value] : custom)
        login.custom_fields.push_back(custom_field(name, value, CustomFieldKind::String));
    return ItemContent(ItemKinds(std::move(login)));
}

ItemContent api_content(std::string primary, std::string secondary,
                        std::vector<std::pair<std::string, std::string>> custom) {
    ApiCredentialContent api;
    api.primary_value = ZString(primary);
    api.secondary_value = ZString(secondary);
    for (auto const& [name, value] : custom)
        api.custom_fields.push_back(custom_field(name, value, CustomFieldKind::Concealed));
    return ItemContent(ItemKinds(std::move(api)));
}

// ---- Listing ----

TEST_F(ItemCommandsTest, TheListKeepsReplyOrderAndMarksWhatDoesNotOpen) {
    EXPECT_EQ(as_json(list(personal_text())), json::array()) << "an empty vault";
    std::string const foreign_title = [&] {
        auto const copy = test::must(unlocked_vault(app.handle(), personal));
        return b64(encrypt_title(copy.vault_key, uuid_v4(), "moved").value());  // another entry's title
    }();
    struct Row {
        char const* label;
        Plant plant;
        std::string title;
        std::string kind;
        bool reprompt;
        std::vector<std::string> tags;
        bool decrypt_error;
    };
    std::vector<Row> rows{
        {"ordinary, with tags",
         {.title = "Ordinary",
          .metadata = R"({"item_kind":"login","favorite":true})",
          .tags = std::vector<std::string>{"b", "a"}},
         "Ordinary",
         "login",
         false,
         {"b", "a"},
         false},
        {"title opens, metadata does not",
         {.title = "Hidden", .tags = std::vector<std::string>{"kept"}, .raw_metadata = "AQE="},
         "(decrypt failed)",
         "secure_note",
         false,
         {"kept"},
         true},
        {"title moved from another entry",
         {.raw_title = foreign_title},
         "(decrypt failed)",
         "secure_note",
         false,
         {},
         true},
        {"title not Base64", {.raw_title = "***"}, "(decrypt failed)", "secure_note", false, {}, true},
        {"metadata {}", {.title = "Bare", .metadata = "{}"}, "Bare", "secure_note", false, {}, false},
        {"metadata not JSON",
         {.title = "Prose", .metadata = "not json"},
         "(decrypt failed)",
         "secure_note",
         false,
         {},
         true},
        {"reprompt",
         {.title = "Guarded", .metadata = R"({"item_kind":"card","reprompt":true})"},
         "Guarded",
         "card",
         true,
         {},
         false},
        {"tags that fail", {.title = "Tagless", .raw_tags = "AQE="}, "Tagless", "api_credential", false, {}, false},
    };
    std::vector<std::string> ids;
    for (auto& row : rows)
        ids.push_back(plant(std::move(row.plant)));
    auto const listed = as_json(list("  " + upper(personal_text()) + "\t"));
    ASSERT_EQ(listed.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].label);
        auto const& entry = listed[i];
        EXPECT_EQ(entry["itemId"], ids[i]);
        EXPECT_EQ(entry["vaultId"], personal_text());
        EXPECT_EQ(entry["title"], rows[i].title);
        EXPECT_EQ(entry["itemKind"], rows[i].kind);
        EXPECT_EQ(entry["reprompt"], rows[i].reprompt);
        EXPECT_EQ(entry["tags"], json(rows[i].tags));
        EXPECT_EQ(entry["decryptError"], rows[i].decrypt_error);
        EXPECT_EQ(entry["sensitive"], false);
        EXPECT_TRUE(entry["updatedAt"].is_string());
    }
    EXPECT_EQ(listed[0]["favorite"], true);
}

TEST_F(ItemCommandsTest, IdsAreReadBeforeAnythingElse) {
    auto const before = vendor->server().requests().size();
    EXPECT_THAT(error(list("nope")), StartsWith("Invalid vault_id: "));
    EXPECT_THAT(error(get("nope", "also-nope")), StartsWith("Invalid vault_id: "));
    EXPECT_THAT(error(names(personal_text(), "zz")), StartsWith("Invalid item_id: "));
    EXPECT_EQ(vendor->server().requests().size(), before) << "nothing was sent";
    EXPECT_EQ(error(list(uuid_v4().to_string())), "Unlock Tavro Passwords first");
    lock();
    EXPECT_EQ(error(list(personal_text())), "Unlock Tavro Passwords first");
}

// ---- Opening ----

TEST_F(ItemCommandsTest, AnEntryOpensByTheKindOfItsOwnContent) {
    struct Row {
        char const* label;
        Plant plant;
        std::string outcome;  // "ok" or the failure text's start
        std::string kind;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    std::vector<Row> rows{
        {"login without username; first URL empty; notes from the rich text; empty custom; a second password",
         {.metadata = R"({"item_kind":"login"})",
          .content = login_content("", "pw", {"", "https://later.example"}, "", "rich\nnote",
                                   {{"empty", ""}, {"password", "custom-pw"}})},
         "ok",
         "login",
         {{"password", "pw"}, {"notes", "rich\nnote"}, {"empty", ""}, {"password", "custom-pw"}}},
        {"login with everything",
         {.metadata = R"({"item_kind":"login"})",
          .content = login_content("me", "pw", {"https://first.example", "https://second.example"}, "plain", "", {})},
         "ok",
         "login",
         {{"username", "me"}, {"password", "pw"}, {"url", "https://first.example"}, {"notes", "plain"}}},
        {"api credential with a custom field and a primary value",
         {.content = api_content("primary", "", {{"ONLY", "custom"}})},
         "ok",
         "api_credential",
         {{"ONLY", "custom"}}},
        {"api credential without custom fields",
         {.content = api_content("primary", "", {})},
         "ok",
         "api_credential",
         {{"PRIMARY", "primary"}}},
        {"metadata login over api-credential content",
         {.metadata = R"({"item_kind":"login"})", .content = api_content("p", "s", {})},
         "ok",
         "login",
         {{"PRIMARY", "p"}, {"SECONDARY", "s"}}},
        {"metadata card over damaged content",
         {.metadata = R"({"item_kind":"card"})", .raw_content = "AQE="},
         "ok",
         "card",
         {}},
        {"metadata {} leaves the content alone", {.metadata = "{}", .raw_content = "AQE="}, "ok", "secure_note", {}},
        {"metadata not JSON", {.metadata = "not json", .raw_content = "AQE="}, "ok", "secure_note", {}},
        {"reprompt before any content is decoded",
         {.metadata = R"({"item_kind":"login","reprompt":true})", .raw_content = "***"},
         "This entry requires a master password reprompt in Tavro Passwords",
         "",
         {}},
        {"sensitive opens with its values",
         {.metadata = R"({"item_kind":"api_credential","sensitive":true})", .content = api_content("v", "", {})},
         "ok",
         "api_credential",
         {{"PRIMARY", "v"}}},
        {"damaged login content",
         {.metadata = R"({"item_kind":"login"})", .raw_content = "***"},
         "Invalid content_ciphertext: ",
         "",
         {}},
        {"title that does not decode", {.raw_title = "***"}, "Invalid title_ciphertext: ", "", {}},
        {"metadata that does not decode", {.raw_metadata = "***"}, "Invalid metadata_ciphertext: ", "", {}},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.label);
        std::string const id = plant(std::move(row.plant));
        auto const opened = get(personal_text(), " " + id + " ");
        auto const listed = names(personal_text(), id);
        if (row.outcome != "ok") {
            ASSERT_FALSE(opened);
            EXPECT_THAT(opened.error().message, StartsWith(row.outcome));
            ASSERT_FALSE(listed);
            EXPECT_EQ(listed.error().message, opened.error().message);
            continue;
        }
        auto const detail = as_json(opened);
        EXPECT_EQ(detail["itemId"], id);
        EXPECT_EQ(detail["title"], "Entry");
        EXPECT_EQ(detail["itemKind"], row.kind);
        EXPECT_EQ(fields_pairs(detail), row.fields);
        json expected_names = json::array();
        for (auto const& [name, value] : row.fields)
            expected_names.push_back({{"name", name}});
        EXPECT_EQ(as_json(listed), expected_names) << "names only, in the same order";
    }
}

TEST_F(ItemCommandsTest, ADecryptFailureOfTheTitleIsTheCryptographysText) {
    std::string const foreign = [&] {
        auto const copy = test::must(unlocked_vault(app.handle(), personal));
        return b64(encrypt_title(copy.vault_key, uuid_v4(), "moved").value());
    }();
    std::string const id = plant({.raw_title = foreign});
    auto const refused = get(personal_text(), id);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message, testing::Not(StartsWith("Invalid")));
    EXPECT_FALSE(refused.error().message.empty());
}

// The associated data binds a record to its own ids, so another entry's record would open: the
// reply's ids must be the ones asked for, and nothing of the other entry reaches a reply or the log.
TEST_F(ItemCommandsTest, ARecordOfAnotherEntryIsRefusedBeforeAnythingOpens) {
    std::string const asked = plant({.title = "Asked entry", .content = api_content("asked-value", "", {})});
    std::string const other = plant({.title = "Quince Lattice Title", .content = api_content("quince-value", "", {})});
    passwords().answer_item_as(asked, other);
    test::LogCapture logs;
    std::vector<std::string> answers;
    for (auto const& reply :
         {get(personal_text(), asked), names(personal_text(), asked), save(asked, {{"OPENAI_API_KEY", "new-value"}})}) {
        ASSERT_FALSE(reply) << reply->dump();
        EXPECT_EQ(reply.error().message, std::string(kAnotherEntryAnswered));
        answers.push_back(reply.error().message);
    }
    EXPECT_EQ(item_writes("PATCH").size(), 0u);
    for (auto const& line : logs.lines()) {
        EXPECT_THAT(line, testing::Not(HasSubstr("Quince Lattice Title")));
        EXPECT_THAT(line, testing::Not(HasSubstr("quince-value")));
    }
    // The entry itself still opens once the service answers it.
    passwords().answer_item_as(asked, asked);
    EXPECT_EQ(as_json(get(personal_text(), asked))["title"], "Asked entry");
}

// ---- Saves ----

TEST_F(ItemCommandsTest, ANewEntryAnswersItsReferencesAndOpensAgain) {
    test::LogCapture logs;
    auto const saved =
        as_json(save(std::nullopt, {{" openai_api_key ", "sk-live-value"}, {" notes ", "a note"}}, "  "));
    std::string const item = saved["itemId"];
    EXPECT_EQ(saved["vaultId"], personal_text());
    std::vector<std::string> keys;
    for (auto const& [key, value] : nlohmann::ordered_json::parse(saved.dump())["references"].items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"NOTES", "OPENAI_API_KEY"}));
    EXPECT_EQ(saved["references"]["OPENAI_API_KEY"],
              "tavro-secrets://" + personal_text() + "/" + item + "/OPENAI_API_KEY");
    auto const posts = item_writes("POST");
    ASSERT_EQ(posts.size(), 1u);
    auto const body = json::parse(posts[0].body);
    EXPECT_EQ(body["item_id"], item);
    EXPECT_EQ(body["title_blind_index"], "");
    EXPECT_TRUE(body["tags_ciphertext"].is_null());
    EXPECT_EQ(body["wrapping_key_version"], 1);

    auto const detail = as_json(get(personal_text(), item));
    EXPECT_EQ(detail["title"], "Service API credential");
    EXPECT_EQ(detail["itemKind"], "api_credential");
    EXPECT_EQ(fields_pairs(detail), (std::vector<std::pair<std::string, std::string>>{
                                        {"OPENAI_API_KEY", "sk-live-value"}, {"NOTES", "a note"}}));
    for (auto const& line : logs.lines()) {
        EXPECT_THAT(line, testing::Not(HasSubstr("sk-live-value")));
        EXPECT_THAT(line, testing::Not(HasSubstr("a note")));
    }
    for (auto const& sent : passwords().bodies()) {
        EXPECT_THAT(sent, testing::Not(HasSubstr("sk-live-value")));
        EXPECT_THAT(sent, testing::Not(HasSubstr("Service API credential")));
    }
}

TEST_F(ItemCommandsTest, AnItemIdThatIsAbsentNullOrBlankCreates) {
    for (std::optional<std::string> const& id : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
        auto const saved = as_json(save(id, {{"TOKEN", "t"}}));
        EXPECT_TRUE(is_hyphenated_uuid(saved["itemId"].get<std::string>()));
    }
    EXPECT_EQ(item_writes("POST").size(), 2u);
    auto const before = vendor->server().requests().size();
    EXPECT_THAT(error(save(std::string("not-an-id"), {{"TOKEN", "t"}})), StartsWith("Invalid item_id: "));
    EXPECT_THAT(error(save(std::nullopt, {{"TOKEN", "t"}}, "x", std::string("{bad}"))),
                StartsWith("Invalid vault_id: "));
    EXPECT_EQ(vendor->server().requests().size(), before);
}

TEST_F(ItemCommandsTest, AnApiCredentialEditSendsTheStoredKeyWrapAndTags) {
    std::string const id = plant({.title = "Old title",
                                  .metadata = R"({"item_kind":"api_credential","favorite":true,"sensitive":true})",
                                  .content = api_content("stored-primary", "stored-secondary", {}),
                                  .tags = std::vector<std::string>{"work"}});
    auto const stored = passwords().items(personal_text()).back();
    auto const saved = as_json(save(id, {{"token", "new-token"}}, "New title"));
    EXPECT_EQ(saved["itemId"], id);
    ASSERT_EQ(item_writes("PATCH").size(), 1u);
    EXPECT_EQ(item_writes("POST").size(), 0u);
    auto const body = json::parse(item_writes("PATCH")[0].body);
    EXPECT_EQ(body["content_key_wrap"], stored["content_key_wrap"]);
    EXPECT_EQ(body["tags_ciphertext"], stored["tags_ciphertext"]);
    EXPECT_EQ(body["title_blind_index"], "");
    EXPECT_EQ(body["sensitive"], true);
    EXPECT_FALSE(body.contains("item_id"));

    auto const listed = as_json(list(personal_text()));
    EXPECT_EQ(listed[0]["title"], "New title");
    EXPECT_EQ(listed[0]["favorite"], true) << "the metadata is the stored one";
    EXPECT_EQ(listed[0]["tags"], json::array({"work"}));
    auto const detail = as_json(get(personal_text(), id));
    EXPECT_EQ(fields_pairs(detail), (std::vector<std::pair<std::string, std::string>>{{"TOKEN", "new-token"}}));
}

TEST_F(ItemCommandsTest, ALoginEditKeepsTheSubmittedNamesAndTheStoredTags) {
    std::string const id = plant({.title = "Mail",
                                  .metadata = R"({"item_kind":"login"})",
                                  .content = login_content("old", "old-pw", {"https://mail.example"}, "", "", {})});
    auto const saved = as_json(save(id, {{"Username", "new-user"}, {"password", "new-pw"}, {"Recovery / code", "rc"}}));
    EXPECT_EQ(saved["references"]["Username"], "tavro-secrets://" + personal_text() + "/" + id + "/Username");
    EXPECT_EQ(saved["references"]["Recovery / code"],
              "tavro-secrets://" + personal_text() + "/" + id + "/Recovery / code")
        << "the field name goes in as stored, unescaped";
    auto const body = json::parse(item_writes("PATCH").at(0).body);
    EXPECT_TRUE(body["tags_ciphertext"].is_null()) << "none stays none";
    auto const detail = as_json(get(personal_text(), id));
    EXPECT_EQ(fields_pairs(detail), (std::vector<std::pair<std::string, std::string>>{
                                        {"username", "new-user"}, {"password", "new-pw"}, {"Recovery / code", "rc"}}));
}

TEST_F(ItemCommandsTest, OtherKindsAndReadOnlyVaultsAreRefusedAndNothingIsWritten) {
    std::string const note = plant({.metadata = R"({"item_kind":"secure_note"})"});
    EXPECT_EQ(error(save(note, {{"TOKEN", "t"}})),
              "Existing entry is a secure_note item; only login and API credential entries can be edited here");
    std::string const card = plant({.metadata = R"({"item_kind":"card"})"});
    EXPECT_EQ(error(save(card, {{"TOKEN", "t"}})),
              "Existing entry is a card item; only login and API credential entries can be edited here");

    // A vault the account only reads refuses first: before the fields or the entry are looked at.
    lock();
    passwords().set_access_level("alice", personal_text(), "read");
    as_json(unlock());
    EXPECT_EQ(error(save(std::nullopt, {{"1 bad", ""}})), "Selected vault is read-only");
    EXPECT_EQ(error(save(uuid_v4().to_string(), {{"TOKEN", "t"}})), "Selected vault is read-only");
    EXPECT_EQ(writes(), 0u);
}

TEST_F(ItemCommandsTest, ALockAlreadyKnownStopsTheSaveBeforeItWrites) {
    std::string const id = plant({.content = api_content("p", "", {})});
    auto gate = passwords().hold_next("GET", "/vaults/" + personal_text() + "/items/" + id);
    auto saving = start(save_passwords_api_credential(
        app.handle(), SavePasswordsApiCredentialRequest{.vault_id = personal_text(),
                                                        .item_id = id,
                                                        .title = "t",
                                                        .service_name = "",
                                                        .fields = fields_of({{"K", "v"}})}));
    while (vendor->count("GET", PasswordsStandIn::path_of("/vaults/" + personal_text() + "/items/" + id)) == 0)
        std::this_thread::yield();
    lock();
    gate->release();
    auto const refused = finish(saving);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Tavro Passwords was locked while the operation was in progress");
    EXPECT_EQ(writes(), 0u);
}

TEST_F(ItemCommandsTest, ALockDuringTheWriteFailsTheSaveAfterItWrote) {
    auto gate = passwords().hold_next("POST", "/vaults/" + personal_text() + "/items");
    auto saving = start(save_passwords_api_credential(
        app.handle(), SavePasswordsApiCredentialRequest{.vault_id = personal_text(),
                                                        .item_id = std::nullopt,
                                                        .title = "t",
                                                        .service_name = "",
                                                        .fields = fields_of({{"K", "v"}})}));
    while (item_writes("POST").empty())
        std::this_thread::yield();
    lock();
    gate->release();
    auto const refused = finish(saving);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Tavro Passwords was locked while the operation was in progress");
    EXPECT_EQ(passwords().items(personal_text()).size(), 1u) << "the entry is already written";
}

TEST_F(ItemCommandsTest, ALockDuringAReadFailsItWithTheBindingText) {
    plant({.title = "Listed"});
    std::string const id = plant({.content = api_content("secret-during-lock", "", {})});
    {
        auto const listed_before =
            vendor->count("GET", PasswordsStandIn::path_of("/vaults/" + personal_text() + "/items"));
        auto gate = passwords().hold_next("GET", "/vaults/" + personal_text() + "/items");
        auto listing = start(list_passwords_items(app.handle(), personal_text()));
        while (vendor->count("GET", PasswordsStandIn::path_of("/vaults/" + personal_text() + "/items")) ==
               listed_before)
            std::this_thread::yield();
        lock();
        gate->release();
        EXPECT_EQ(error(finish(listing)), "Tavro Passwords was locked while the operation was in progress");
    }
    as_json(unlock());
    {
        auto gate = passwords().hold_next("GET", "/vaults/" + personal_text() + "/items/" + id);
        auto opening = start(get_passwords_item(app.handle(), personal_text(), id));
        while (vendor->count("GET", PasswordsStandIn::path_of("/vaults/" + personal_text() + "/items/" + id)) == 0)
            std::this_thread::yield();
        lock();
        gate->release();
        EXPECT_EQ(error(finish(opening)), "Tavro Passwords was locked while the operation was in progress");
    }
}

// ---- Employee vaults ----

TEST_F(ItemCommandsTest, EmployeeSavesWriteOneNameBasedVaultAndEntry) {
    auto const first = as_json(employee("11111111-2222-4333-8444-555555555555", "github", {{"GITHUB_TOKEN", "one"}}));
    EXPECT_EQ(first["vaultId"], "2d1ac558-a79c-5a67-97f2-46f612418cd5");
    EXPECT_EQ(first["itemId"], "0895c7cf-acc6-579d-87f6-57a6ec578128");
    auto const second =
        as_json(employee(" {11111111-2222-4333-8444-555555555555} ", "github", {{"GITHUB_TOKEN", "two"}}));
    EXPECT_EQ(second, first);
    EXPECT_EQ(vendor->count("POST", PasswordsStandIn::path_of("/vaults")), 1u) << "created once";
    EXPECT_EQ(item_writes("POST").size(), 1u);
    EXPECT_EQ(item_writes("PATCH").size(), 1u);
    auto const again = as_json(employee("URN:UUID:11111111-2222-4333-8444-555555555555", "GitHub", {{"T", "x"}}));
    EXPECT_EQ(again["vaultId"], first["vaultId"]);
    EXPECT_NE(again["itemId"], first["itemId"]) << "another letter case is another entry";
    EXPECT_EQ(passwords().items("2d1ac558-a79c-5a67-97f2-46f612418cd5").size(), 2u);
    auto const detail = as_json(get("2d1ac558-a79c-5a67-97f2-46f612418cd5", "0895c7cf-acc6-579d-87f6-57a6ec578128"));
    EXPECT_EQ(detail["title"], "github API credential");
    EXPECT_EQ(fields_pairs(detail), (std::vector<std::pair<std::string, std::string>>{{"GITHUB_TOKEN", "two"}}));
    auto const vaults = as_json(unlock())["vaults"];
    bool named = false;
    for (auto const& vault : vaults) {
        if (vault["vaultId"] == "2d1ac558-a79c-5a67-97f2-46f612418cd5")
            named = vault["name"] == "Tavro Cloud employee credentials (11111111-2222-4333-8444-555555555555)";
    }
    EXPECT_TRUE(named);

    lock();
    auto const before = passwords().bodies().size();
    EXPECT_EQ(error(employee("11111111-2222-4333-8444-555555555555", "slack", {{"T", "x"}})),
              "Unlock Tavro Passwords first");
    EXPECT_THAT(error(employee("11111111-2222", "slack", {{"T", "x"}})), StartsWith("Invalid deployment_id: "));
    EXPECT_EQ(passwords().bodies().size(), before);
}

TEST_F(ItemCommandsTest, AReadOnlyEmployeeVaultIsRefused) {
    as_json(employee("11111111-2222-4333-8444-555555555555", "github", {{"T", "x"}}));
    lock();
    passwords().set_access_level("alice", "2d1ac558-a79c-5a67-97f2-46f612418cd5", "read");
    as_json(unlock());
    auto const writes_before = writes();
    EXPECT_EQ(error(employee("11111111-2222-4333-8444-555555555555", "github", {{"T", "y"}})),
              "The managed employee credential vault is read-only");
    EXPECT_EQ(writes(), writes_before);
}

// ---- The one-shot save ----

TEST_F(ItemCommandsTest, TheOneShotSaveUnlocksFromThePasswordWithoutTheSession) {
    lock();
    auto attempt = [&](std::string password, std::vector<std::pair<std::string, std::string>> fields) {
        return run(create_passwords_api_credential(
            app.handle(), CreatePasswordsApiCredentialRequest{.master_password = Secret(password),
                                                              .title = "",
                                                              .service_name = "Kraken",
                                                              .fields = fields_of(fields)}));
    };
    auto const before = vendor->server().requests().size();
    EXPECT_EQ(error(attempt(kMasterPassword, {{"1x", "v"}})), "Each field name must be a valid environment variable");
    EXPECT_EQ(vendor->server().requests().size(), before) << "nothing sent";
    EXPECT_EQ(error(attempt("Wrong-Password-99-Entirely!", {{"KEY", "v"}})), "Incorrect vault password.");
    EXPECT_EQ(writes(), 0u);
    auto const made = as_json(attempt(kMasterPassword, {{"kraken_api_key", "one-shot-value"}}));
    EXPECT_EQ(made["vaultId"], personal_text());
    EXPECT_FALSE(unlocked()) << "the session is not touched";
    EXPECT_EQ(item_writes("POST").at(0).bearer(), std::string(kTokenA));
    as_json(unlock());
    auto const detail = as_json(get(personal_text(), made["itemId"]));
    EXPECT_EQ(detail["title"], "Kraken API credential");
    EXPECT_EQ(fields_pairs(detail),
              (std::vector<std::pair<std::string, std::string>>{{"KRAKEN_API_KEY", "one-shot-value"}}));
}

// ---- Delegations ----

TEST_F(ItemCommandsTest, DelegationsPassTheServicesRecordsOnWithTheRightToken) {
    auto const fixture = wire()["delegation"];
    auto record = fixture["record"];
    passwords().set_delegations({record});
    auto listing = [&](std::string id) {
        return run(list_passwords_agent_delegations(app.handle(), {.deployment_id = std::move(id)}));
    };
    auto reading = [&](std::string id) {
        return run(get_passwords_agent_delegation(app.handle(), {.request_id = std::move(id)}));
    };
    auto cancelling = [&](std::string id) {
        return run(cancel_passwords_agent_delegation(app.handle(), {.request_id = std::move(id)}));
    };
    // Unlocked: the session's profile speaks, whichever is active.
    activate(kProfileB);
    auto const listed = listing("  11111111-2222-4333-8444-555555555555 ");
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(*listed, json::array({record})) << "unchanged, members the client does not know included";
    auto const sent = vendor->requests("GET", PasswordsStandIn::path_of("/delegations")).back();
    EXPECT_EQ(sent.target, PasswordsStandIn::path_of("/delegations") +
                               "?deployment_id=11111111-2222-4333-8444-555555555555&limit=100");
    EXPECT_EQ(sent.bearer(), std::string(kTokenA));
    activate(kProfileA);

    for (std::string const form : {"7E6D5C4B-3A29-4817-8F6E-5D4C3B2A1908", "{7e6d5c4b-3a29-4817-8f6e-5d4c3b2a1908}",
                                   "urn:uuid:7e6d5c4b-3a29-4817-8f6e-5d4c3b2a1908"}) {
        SCOPED_TRACE(form);
        auto const read = reading(form);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, record);
        EXPECT_EQ(
            vendor->requests("GET", PasswordsStandIn::path_of("/delegations/7e6d5c4b-3a29-4817-8f6e-5d4c3b2a1908"))
                    .size() > 0,
            true);
    }

    // Locked: the active profile's token.
    lock();
    activate(kProfileB);
    auto const cancelled = cancelling("7E6D5C4B-3A29-4817-8F6E-5D4C3B2A1908");
    ASSERT_TRUE(cancelled) << cancelled.error().message;
    EXPECT_EQ((*cancelled)["status"], "cancelled");
    EXPECT_EQ((*cancelled)["request_id"], record["request_id"]);
    auto const cancel =
        vendor->requests("POST", PasswordsStandIn::path_of("/delegations/7e6d5c4b-3a29-4817-8f6e-5d4c3b2a1908/cancel"));
    ASSERT_EQ(cancel.size(), 1u);
    EXPECT_TRUE(cancel[0].body.empty());
    EXPECT_FALSE(cancel[0].header("Content-Type"));
    EXPECT_EQ(cancel[0].bearer(), std::string(testing_support::kTokenB));

    auto const missing = reading(uuid_v4().to_string());
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().message, HasSubstr("HTTP 404"));
    EXPECT_THAT(missing.error().message, HasSubstr("delegation request not found"));
    auto const before = vendor->server().requests().size();
    EXPECT_THAT(cancelling("7e6d5c4b").error().message, StartsWith("Invalid request_id: "));
    EXPECT_THAT(listing("").error().message, StartsWith("Invalid deployment_id: "));
    EXPECT_EQ(vendor->server().requests().size(), before);
}

// ---- Through the command table: bad input and the shared wire ----

class ItemTableTest : public ItemCommandsTest {
protected:
    CommandAnswer call(std::string const& name, std::string payload) {
        return caller.call(name, CommandPayload::from_text(std::move(payload)));
    }
    CommandDispatcher dispatcher{command_table(), app.handle()};
    HeadlessCaller caller{dispatcher};
};

TEST_F(ItemTableTest, BadInputIsRefusedWithItsTextAndNothingIsSentOrWritten) {
    auto const before = vendor->server().requests().size();
    auto const bodies_before = passwords().bodies().size();
    std::string const vault = personal_text();
    struct Row {
        char const* command;
        std::string payload;
        std::string text;  // a part of the refusal
    };
    std::string seventeen = "[";
    for (int i = 0; i < 17; ++i)
        seventeen += std::string(i ? "," : "") + R"({"name":"F)" + std::to_string(i) + R"(","value":"v"})";
    seventeen += "]";
    std::vector<Row> const rows{
        {"list_passwords_items", R"({"vaultId":"zzz"})", "Invalid vault_id: "},
        {"get_passwords_item", R"({"vaultId":"zzz","itemId":"yyy"})", "Invalid vault_id: "},
        {"list_passwords_item_fields", R"({"vaultId":")" + vault + R"(","itemId":"yyy"})", "Invalid item_id: "},
        {"save_passwords_api_credential",
         R"({"request":{"vaultId":")" + vault + R"(","title":"a","title":"b","serviceName":"","fields":[]}})",
         "duplicate field `title`"},
        {"save_passwords_api_credential",
         R"({"request":{"vaultId":")" + vault + R"(","title":"","serviceName":"","fields":)" + seventeen + "}}",
         "At most 16 fields can be saved at once"},
        {"save_passwords_api_credential",
         R"({"request":{"vaultId":")" + vault +
             R"(","title":"","serviceName":"","fields":[{"name":"A","value":"v","value":"w"}]}})",
         "duplicate field `value`"},
        {"save_passwords_api_credential", R"({"request":{"vaultId":")" + vault + R"(","title":""}})",
         "missing field `serviceName`"},
        {"save_passwords_employee_credential",
         R"({"request":{"deploymentId":"no","title":"","serviceName":"s","fields":[{"name":"A","value":"v"}]}})",
         "Invalid deployment_id: "},
        {"create_passwords_api_credential",
         R"({"request":{"masterPassword":"x","title":"","serviceName":"","fields":[]}})",
         "Add at least one field to store in Tavro Passwords"},
        {"get_passwords_agent_delegation", R"({"request":{"requestId":"nope"}})", "Invalid request_id: "},
        {"cancel_passwords_agent_delegation", R"({"request":{}})", "missing field `requestId`"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.payload);
        auto const answer = call(row.command, row.payload);
        ASSERT_FALSE(answer.resolved());
        EXPECT_THAT(answer.value().get<std::string>(), HasSubstr(row.text));
    }
    // The field rules run after the account guard, as a save's steps go: its identity read is the
    // only request, and nothing with a body left.
    auto const after = vendor->server().requests();
    for (std::size_t i = before; i < after.size(); ++i) {
        EXPECT_EQ(after[i].method + " " + after[i].target, "GET " + PasswordsStandIn::path_of("/identities/me"));
        EXPECT_TRUE(after[i].body.empty());
    }
    EXPECT_EQ(after.size(), before + 1);
    EXPECT_EQ(passwords().bodies().size(), bodies_before);

    // Members the records do not name are ignored; the array form is accepted too.
    auto const extra =
        call("save_passwords_api_credential",
             R"({"request":{"vaultId":")" + vault +
                 R"(","title":"","serviceName":"","fields":[{"name":"A","value":"v","kind":"x"}],"x":1}})");
    EXPECT_TRUE(extra.resolved()) << extra.json;
    auto const array =
        call("save_passwords_api_credential", R"({"request":[")" + vault + R"(",null,"t","s",[["B","w"]]]})");
    EXPECT_TRUE(array.resolved()) << array.json;
}

TEST_F(ItemTableTest, TheWireFixtureIsWhatTheCommandsAnswer) {
    auto const fixture = wire_ordered();
    std::string const vault = personal_text();
    auto with_vault = [&](nlohmann::ordered_json args) {
        std::string text = args.dump();
        std::string const placeholder = "6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7";
        for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder))
            text.replace(at, placeholder.size(), vault);
        return text;
    };
    auto const saved = call("save_passwords_api_credential", with_vault(fixture["saveApiCredential"]["args"]));
    ASSERT_TRUE(saved.resolved()) << saved.json;
    EXPECT_EQ(ordered_shape_of_text(saved.json), fixture_shape(fixture["saveApiCredential"]["answer"]));
    auto const saved_value = nlohmann::ordered_json::parse(saved.json);
    std::vector<std::string> names;
    for (auto const& item : saved_value["references"].items())
        names.push_back(item.key());
    std::vector<std::string> wire_names;
    for (auto const& item : fixture["saveApiCredential"]["answer"]["references"].items())
        wire_names.push_back(item.key());
    EXPECT_EQ(names, wire_names);
    std::string const item = saved_value["itemId"];
    plant({.title = "broken", .raw_metadata = "AQE="});

    std::string const ids = R"({"vaultId":")" + vault + R"(","itemId":")" + item + R"("})";
    auto const listed = call("list_passwords_items", R"({"vaultId":")" + vault + R"("})");
    ASSERT_TRUE(listed.resolved()) << listed.json;
    auto const listed_value = nlohmann::ordered_json::parse(listed.json);
    ASSERT_EQ(listed_value.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(ordered_shape(listed_value[i]), fixture_shape(fixture["listItems"]["answer"][i]));
    EXPECT_EQ(listed_value[1]["decryptError"], fixture["listItems"]["answer"][1]["decryptError"]);
    EXPECT_EQ(listed_value[1]["title"], fixture["listItems"]["answer"][1]["title"]);

    auto const opened = call("get_passwords_item", ids);
    ASSERT_TRUE(opened.resolved()) << opened.json;
    EXPECT_EQ(ordered_shape_of_text(opened.json), fixture_shape(fixture["getItem"]["answer"]));
    auto const opened_value = json::parse(opened.json);
    auto const wire_value = json::parse(fixture["getItem"]["answer"].dump());
    EXPECT_EQ(opened_value["fields"], wire_value["fields"]);
    EXPECT_EQ(opened_value["title"], wire_value["title"]);

    auto const fields = call("list_passwords_item_fields", ids);
    EXPECT_EQ(json::parse(fields.json), json::parse(fixture["listItemFields"]["answer"].dump()));

    auto const employee_answer =
        call("save_passwords_employee_credential", fixture["saveEmployeeCredential"]["args"].dump());
    ASSERT_TRUE(employee_answer.resolved()) << employee_answer.json;
    EXPECT_EQ(employee_answer.json, fixture["saveEmployeeCredential"]["answer"].dump()) << "byte for byte";

    passwords().set_delegations({json::parse(fixture["delegation"]["record"].dump())});
    auto const delegations = call("list_passwords_agent_delegations", fixture["delegation"]["listArgs"].dump());
    EXPECT_EQ(json::parse(delegations.json), json::array({json::parse(fixture["delegation"]["record"].dump())}));
    auto const one = call("get_passwords_agent_delegation", fixture["delegation"]["getArgs"].dump());
    EXPECT_EQ(json::parse(one.json), json::parse(fixture["delegation"]["record"].dump()));
}

// ---- What never leaves ----

TEST_F(ItemCommandsTest, NoValueTitleNoteOrPasswordLeavesTheProcess) {
    test::LogCapture logs;
    std::vector<std::string> const secrets{"value-never-sent-1", "value-never-sent-2", "Title Never Sent",
                                           "Note never sent",    kMasterPassword,      "employee-never-sent"};
    auto const saved = as_json(save(std::nullopt, {{"K1", secrets[0]}, {"NOTES", secrets[3]}}, secrets[2]));
    as_json(save(saved["itemId"].get<std::string>(), {{"K1", secrets[1]}}, secrets[2]));
    as_json(employee("11111111-2222-4333-8444-555555555555", "github", {{"T", secrets[5]}}));
    as_json(get(personal_text(), saved["itemId"]));
    auto const names_only = as_json(names(personal_text(), saved["itemId"]));
    EXPECT_EQ(names_only.dump().find(secrets[1]), std::string::npos);
    lock();
    as_json(run(create_passwords_api_credential(
        app.handle(), CreatePasswordsApiCredentialRequest{.master_password = Secret(kMasterPassword),
                                                          .title = secrets[2],
                                                          .service_name = "",
                                                          .fields = fields_of({{"K", secrets[0]}})})));

    std::vector<std::string> places = places_a_secret_could_reach(logs.lines());
    for (auto const& request : vendor->server().requests())
        places.push_back(request.target + request.body);
    for (auto const& place : places) {
        for (auto const& secret : secrets)
            EXPECT_THAT(place, testing::Not(HasSubstr(secret)));
    }
}

}  // namespace item_commands_cases
}  // namespace tavro::vault
