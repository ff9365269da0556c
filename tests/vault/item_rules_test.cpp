// The field rules, the content a save builds, the two edit merges and the record that writes an
// entry: tables from the rules' edge lists, checked on the real item model and cryptography.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "vault/crypto/item_encryption.hpp"
#include "vault/crypto/vault_encryption.hpp"
#include "vault/item_rules.hpp"

namespace tavro::vault {
namespace item_rules_cases {

// Drives an item's fields through the stages of a save: the two naming disciplines, the building
// of new content, the merge with stored content, and the encrypted record. Field lists start as
// plain name and value pairs, and rule results are folded into text so that a table can hold
// success and failure alike. The stored_api and stored_login fixtures carry values that differ
// from the defaults, which shows whether a merged value came from the stored item or from the
// submission. The last test opens the record again with the vault key and the entry id, so the
// building and decrypting sides must agree.
SecretFieldList fields_of(std::vector<std::pair<std::string, std::string>> const& pairs) {
    SecretFieldList fields;
    for (auto const& [name, value] : pairs)
        fields.push_back({.name = name, .value = ZString(value)});
    return fields;
}

// A pass becomes the text "ok", so one string column in a table covers both outcomes.
std::string error_of(Result<void> const& result) { return result ? std::string("ok") : result.error().message; }

// One submission with the answers of both disciplines. Where the two texts differ, the rule
// belongs to one discipline or words its error differently.
struct RuleCase {
    char const* label;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string api;    // the API-credential discipline's answer ("ok" when it passes)
    std::string login;  // the login discipline's answer
};

// Gives F0, F1 and so on: valid, distinct names with a non-empty value, so the number of fields is
// the one thing that can fail.
std::vector<std::pair<std::string, std::string>> numbered(std::size_t count) {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = 0; i < count; ++i)
        out.emplace_back("F" + std::to_string(i), "v");
    return out;
}

// Both disciplines get the same rows, which pins down what they share (count, lengths, empty
// values, duplicates) and what only the API side demands (variable names, no two fields of one
// alias group).
TEST(FieldRules, TheFirstFailingFieldInListOrderDecides) {
    std::string const long_value(kMaxFieldValueBytes, 'x');
    // The error names the later field of a clashing pair. For Token and token the API side says
    // TOKEN because names are upper-cased before the comparison, while the login side ignores case
    // when comparing but reports the label as typed. Within one field the name is checked before
    // the value: "a b" with an empty value fails on its name under the API rules, but is a legal
    // login label and so fails as empty.
    std::vector<RuleCase> const cases{
        {"no field",
         {},
         "Add at least one field to store in Tavro Passwords",
         "Add at least one field to store in Tavro Passwords"},
        {"16 fields", numbered(16), "ok", "ok"},
        {"17 fields, whatever their names",
         [] {
             // The first name is made invalid on purpose: the count must be reported even so,
             // which means it is checked before any name.
             auto many = numbered(17);
             many[0].first = "1 bad";
             return many;
         }(),
         "At most 16 fields can be saved at once", "At most 16 fields can be saved at once"},
        {"spaces around a name", {{" openai_api_key ", "sk"}}, "ok", "ok"},
        {"a leading digit", {{"1TOKEN", "v"}}, "Each field name must be a valid environment variable", "ok"},
        {"a hyphen", {{"MY-TOKEN", "v"}}, "Each field name must be a valid environment variable", "ok"},
        {"a letter outside ASCII",
         {{"TOK\xc3\x89N", "v"}},
         "Each field name must be a valid environment variable",
         "ok"},
        {"a leading underscore", {{"_TOKEN", "v"}}, "ok", "ok"},
        {"spaces only",
         {{"   ", "v"}},
         "Each field name must be a valid environment variable",
         "Each field name must have a label"},
        {"a name of 128", {{std::string(128, 'A'), "v"}}, "ok", "ok"},
        {"a name of 129", {{std::string(129, 'A'), "v"}}, "Field names are too long", "Field names are too long"},
        {"a value of 32,768", {{"BIG", long_value}}, "ok", "ok"},
        {"a value of 32,769", {{"BIG", long_value + "x"}}, "BIG is too large", "BIG is too large"},
        {"a value of one space", {{"SPACE", " "}}, "ok", "ok"},
        {"an empty value", {{"EMPTY", ""}}, "EMPTY is empty", "EMPTY is empty"},
        {"api_key beside API_KEY",
         {{"api_key", "a"}, {"API_KEY", "b"}},
         "API_KEY is duplicated",
         "API_KEY is duplicated"},
        {"Token beside token", {{"Token", "a"}, {"token", "b"}}, "TOKEN is duplicated", "token is duplicated"},
        {"KEY then PRIMARY_VALUE",
         {{"KEY", "a"}, {"PRIMARY_VALUE", "b"}},
         "PRIMARY_VALUE conflicts with KEY as a generic API key reference",
         "ok"},
        {"KEY then VALUE",
         {{"KEY", "a"}, {"VALUE", "b"}},
         "VALUE conflicts with KEY as a generic API key reference",
         "ok"},
        {"SECRET then SECONDARY",
         {{"SECRET", "a"}, {"SECONDARY", "b"}},
         "SECONDARY conflicts with SECRET as a generic API secret reference",
         "ok"},
        {"NOTE then notes",
         {{"NOTE", "a"}, {"notes", "b"}},
         "NOTES conflicts with NOTE as a generic note reference",
         "ok"},
        {"a bad name before an empty value",
         {{"a b", ""}},
         "Each field name must be a valid environment variable",
         "a b is empty"},
        {"a login label with a slash",
         {{"Recovery / code", "v"}},
         "Each field name must be a valid environment variable",
         "ok"},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.label);
        // Each discipline gets its own fresh list, because sanitising rewrites names in place and
        // the second run would otherwise see the first one's output.
        auto api = fields_of(row.fields);
        EXPECT_EQ(error_of(sanitize_fields_in_place(api)), row.api);
        auto login = fields_of(row.fields);
        EXPECT_EQ(error_of(sanitize_password_item_fields_in_place(login)), row.login);
    }
}

TEST(FieldRules, NamesAreNormalisedInPlaceUpToTheFailingField) {
    // Index 2 is the failing field, with two fields to normalise before it and one after it that
    // would also change if the loop went on. A caller that gets an error therefore holds a partly
    // normalised list.
    auto api = fields_of({{" openai_api_key ", "sk"}, {" db_password", "p"}, {"1bad", "x"}, {" later ", "y"}});
    EXPECT_EQ(error_of(sanitize_fields_in_place(api)), "Each field name must be a valid environment variable");
    EXPECT_EQ(api[0].name, "OPENAI_API_KEY");
    EXPECT_EQ(api[1].name, "DB_PASSWORD");
    EXPECT_EQ(api[3].name, " later ") << "fields after the failing one are not touched";
    EXPECT_EQ(std::string_view(api[0].value), "sk") << "values are never trimmed or changed";

    // The login discipline trims the label but keeps its case and inner blank. The value keeps its
    // outer blanks, since they may be part of a password.
    auto login = fields_of({{"  Recovery code ", " v "}});
    EXPECT_EQ(error_of(sanitize_password_item_fields_in_place(login)), "ok");
    EXPECT_EQ(login[0].name, "Recovery code");
    EXPECT_EQ(std::string_view(login[0].value), " v ");
}

TEST(FieldRules, AFailedOwningSanitiseWipesEveryValue) {
    // Both names are valid and both values non-empty, so the duplicate check on the second field
    // is what fails.
    auto fields = fields_of({{"GOOD", "first-secret"}, {"GOOD", "second-secret"}});
    auto sanitized = sanitize_fields(std::move(fields));
    ASSERT_FALSE(sanitized);
    EXPECT_EQ(sanitized.error().message, "GOOD is duplicated");
    auto kept = fields_of({{"one", "secret"}});
    // The owning form takes the list by move and hands the normalised list back inside the result;
    // on failure the caller gets only the error.
    auto passed = sanitize_fields(std::move(kept));
    ASSERT_TRUE(passed);
    EXPECT_EQ((*passed)[0].name, "ONE");
    // Wiping empties the values and leaves the names and the number of fields as they were.
    wipe_field_values(*passed);
    EXPECT_TRUE((*passed)[0].value.empty());
    EXPECT_EQ((*passed)[0].name, "ONE");
}

TEST(FieldRules, PurposesAndGroups) {
    struct Row {
        char const* name;
        std::optional<FieldPurpose> purpose;
    };
    // The purpose comes from parts of the name, in either case, and the matching part need not be
    // at the end, as the _v2 row shows. SSH_PRIVATE_KEY maps to Password and not to PrivateKey,
    // whereas names with ACCESS_KEY or API_KEY map to PrivateKey. A bare KEY or TOKEN has no
    // purpose.
    for (auto const& row : std::vector<Row>{{"DB_PASSWORD", FieldPurpose::Password},
                                            {"CLIENT_SECRET", FieldPurpose::Password},
                                            {"SSH_PRIVATE_KEY", FieldPurpose::Password},
                                            {"AWS_ACCESS_KEY", FieldPurpose::PrivateKey},
                                            {"OPENAI_API_KEY", FieldPurpose::PrivateKey},
                                            {"openai_api_key_v2", FieldPurpose::PrivateKey},
                                            {"KEY", std::nullopt},
                                            {"TOKEN", std::nullopt}}) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(field_purpose_for_name(row.name), row.purpose);
    }
    // An alias must match the whole name, ignoring case. KEYS is no alias although it starts with
    // one, and blanks count, so names have to be trimmed before this lookup.
    EXPECT_EQ(api_credential_alias("Primary_Value"), ApiCredentialAlias::Primary);
    EXPECT_EQ(api_credential_alias("secret"), ApiCredentialAlias::Secondary);
    EXPECT_EQ(api_credential_alias("NOTES"), ApiCredentialAlias::Notes);
    EXPECT_EQ(api_credential_alias(" key"), std::nullopt) << "no trimming";
    EXPECT_EQ(api_credential_alias("KEYS"), std::nullopt);
}

TEST(ItemBuilding, ANewApiCredentialFromKeyAndNotes) {
    auto fields = fields_of({{"KEY", "the-key"}, {"NOTES", "line one\nline two"}});
    // Each field is used twice: its alias group fills the typed slot (KEY the primary value, NOTES
    // the notes), and the field is also kept as a custom field in submission order.
    auto const content = build_secret_reference_content(fields);
    auto const& api = std::get<ApiCredentialContent>(content.kind());
    EXPECT_EQ(api.credential_kind, ApiCredentialKind::ApiKey);
    EXPECT_EQ(std::string_view(api.primary_value), "the-key");
    // No field of the secondary group was submitted, so the slot stays empty and is not an error.
    EXPECT_TRUE(api.secondary_value.empty());
    // Notes are held in two forms, as text and as a structured note; both must give the same plain
    // text, line break included.
    EXPECT_EQ(std::string_view(api.notes_text), "line one\nline two");
    EXPECT_EQ(std::string_view(api.notes.plain_text()), "line one\nline two");
    EXPECT_TRUE(api.headers.empty());
    EXPECT_FALSE(api.rotation);
    EXPECT_TRUE(api.sections.empty());
    EXPECT_TRUE(api.raw_import.value().is_null());
    ASSERT_EQ(api.custom_fields.size(), 2u);
    EXPECT_EQ(std::string_view(api.custom_fields[0].name), "KEY");
    EXPECT_EQ(std::string_view(api.custom_fields[0].value), "the-key");
    // Custom fields built from a submission are concealed, even the notes, so their values are not
    // shown by kind.
    EXPECT_EQ(api.custom_fields[0].kind, CustomFieldKind::Concealed);
    EXPECT_EQ(api.custom_fields[0].purpose, std::nullopt);
    EXPECT_EQ(std::string_view(api.custom_fields[1].name), "NOTES");
    EXPECT_EQ(api.custom_fields[1].kind, CustomFieldKind::Concealed);
    EXPECT_FALSE(api.custom_fields[1].section_id);
}

// The flag decides whether the stored item has a custom field KEY beside its primary value. That
// is what the merge looks at, so the same typed values can give opposite results.
ApiCredentialContent stored_api(bool with_key_field) {
    ApiCredentialContent api;
    // Basic differs from the ApiKey kind that a fresh build sets, so a kind carried over by the
    // merge can be told from a default.
    api.credential_kind = ApiCredentialKind::Basic;
    api.primary_value = "stored-primary";
    api.secondary_value = "stored-secondary";
    // from_plaintext returns the structured note and its text as a pair; both halves are stored so
    // that the two forms stay in step.
    auto notes = from_plaintext("stored notes");
    api.notes = std::move(notes.first);
    api.notes_text = std::move(notes.second);
    api.headers.entries().emplace(ZString("X-Header"), ZString("h"));
    api.rotation = RotationPolicy{.policy = RotationPolicyKind::Scheduled, .next_rotation_at = ZString("2027")};
    api.sections.push_back(Section{.id = "s", .title = "S"});
    if (with_key_field)
        api.custom_fields.push_back(CustomField{.name = "KEY",
                                                .kind = CustomFieldKind::Concealed,
                                                .value = "stored-primary",
                                                .purpose = std::nullopt,
                                                .section_id = std::nullopt});
    return api;
}

// The merge decides group by group. If the stored item has a custom field of a group, the
// submission rules that group, and leaving it out clears it; if not, the stored typed value is
// kept, even over a submitted one. The merge writes into its first argument and reads the second.
TEST(ItemBuilding, TheApiCredentialMergeIsDecidedByTheStoredCustomFields) {
    {
        SCOPED_TRACE("stored KEY field, submission without a primary-group field");
        ItemContent stored{ItemKinds(stored_api(true))};
        ItemContent fresh = build_secret_reference_content(fields_of({{"TOKEN", "t"}}));
        merge_api_credential_content(fresh, stored);
        auto const& api = std::get<ApiCredentialContent>(fresh.kind());
        // The stored KEY field puts the primary group under the submission's control. TOKEN
        // belongs to no group, so the fresh primary value is empty and stays so, and
        // stored-primary is gone.
        EXPECT_TRUE(api.primary_value.empty());
        // No stored custom field covers the secondary or notes group, so both values come from the
        // stored item.
        EXPECT_EQ(std::string_view(api.secondary_value), "stored-secondary");
        EXPECT_EQ(std::string_view(api.notes_text), "stored notes");
        // Kind, headers, rotation and sections cannot be expressed as submitted fields, so they
        // are taken from the stored item; otherwise an edit would lose them.
        EXPECT_EQ(api.credential_kind, ApiCredentialKind::Basic);
        EXPECT_EQ(api.headers.entries().size(), 1u);
        ASSERT_TRUE(api.rotation);
        EXPECT_EQ(api.sections.size(), 1u);
        ASSERT_EQ(api.custom_fields.size(), 1u) << "the stored custom fields are not carried over";
        EXPECT_EQ(std::string_view(api.custom_fields[0].name), "TOKEN");
    }
    {
        SCOPED_TRACE("no stored custom fields, submission with KEY");
        ItemContent stored{ItemKinds(stored_api(false))};
        ItemContent fresh = build_secret_reference_content(fields_of({{"KEY", "new-primary"}, {"NOTES", "new"}}));
        merge_api_credential_content(fresh, stored);
        auto const& api = std::get<ApiCredentialContent>(fresh.kind());
        // Without a stored KEY field the stored value wins over the submitted new-primary, and
        // likewise for the notes.
        EXPECT_EQ(std::string_view(api.primary_value), "stored-primary");
        EXPECT_EQ(std::string_view(api.notes_text), "stored notes");
    }
    {
        SCOPED_TRACE("a stored login is no API credential: nothing moves");
        ItemContent stored{ItemKinds(LoginContent{})};
        ItemContent fresh = build_secret_reference_content(fields_of({{"KEY", "k"}}));
        merge_api_credential_content(fresh, stored);
        EXPECT_EQ(std::string_view(std::get<ApiCredentialContent>(fresh.kind()).primary_value), "k");
    }
}

// Each part is set up to show one merge rule: two URLs of which only the first has a match type,
// two custom fields whose names differ only in case, and a history entry that no submitted field
// addresses.
LoginContent stored_login(bool with_totp) {
    LoginContent login;
    login.username = "stored-user";
    login.password = "stored-pass";
    login.urls.push_back(LoginUrl{.url = "https://first.example", .match_type = UrlMatchType::Host});
    login.urls.push_back(LoginUrl{.url = "https://second.example", .match_type = std::nullopt});
    // 8 digits, 45 seconds and SHA-256 differ from the values given to a new TOTP (6, 30 and
    // SHA-1), so keeping the settings can be told from resetting them.
    if (with_totp)
        login.totp = TotpConfig{
            .secret_base32 = "OLDSECRET", .algorithm = TotpAlgorithm::Sha256, .digits = 8, .period_seconds = 45};
    auto notes = from_plaintext("stored note");
    login.notes = std::move(notes.first);
    login.notes_text = std::move(notes.second);
    // This entry and the next have the same name apart from case. Their kinds differ, Date against
    // String, so the merged kind shows which of the two was used.
    login.custom_fields.push_back(CustomField{.name = "recovery code",
                                              .kind = CustomFieldKind::Date,
                                              .value = "dropped",
                                              .purpose = std::nullopt,
                                              .section_id = std::nullopt});
    login.custom_fields.push_back(CustomField{.name = "recovery CODE",
                                              .kind = CustomFieldKind::String,
                                              .value = "old",
                                              .purpose = std::nullopt,
                                              .section_id = ZString("sec-1")});
    login.custom_fields.push_back(CustomField{.name = "Other",
                                              .kind = CustomFieldKind::Url,
                                              .value = "o",
                                              .purpose = std::nullopt,
                                              .section_id = std::nullopt});
    login.password_history.push_back(PasswordHistoryEntry{.password = "older", .changed_at = "2025"});
    return login;
}

// Here the submission is the full description of the login: a username, TOTP, note, custom field
// or first URL that it leaves out is removed. Further URLs and the password history have no field
// of their own and survive. The merge works in place on the stored content, unlike the API
// credential merge, which fills a fresh one.
TEST(ItemBuilding, TheLoginMergeDescribesTheLoginCompletely) {
    {
        SCOPED_TRACE("only a password");
        ItemContent content{ItemKinds(stored_login(true))};
        ASSERT_TRUE(merge_login_content_fields(content, fields_of({{"password", "new-pass"}})));
        auto const& login = std::get<LoginContent>(content.kind());
        EXPECT_TRUE(login.username.empty());
        EXPECT_EQ(std::string_view(login.password), "new-pass");
        // Two URLs were stored. Removing the first moves the second to index 0, where a later edit
        // would treat it as the first URL.
        ASSERT_EQ(login.urls.size(), 1u);
        EXPECT_EQ(std::string_view(login.urls[0].url), "https://second.example") << "only the first URL goes";
        EXPECT_FALSE(login.totp);
        EXPECT_TRUE(login.notes_text.empty());
        EXPECT_TRUE(login.notes.plain_text().empty());
        EXPECT_TRUE(login.custom_fields.empty());
        // The merge replaces stored-pass without adding it to the history; the one older entry
        // stays as it was.
        ASSERT_EQ(login.password_history.size(), 1u);
        EXPECT_EQ(std::string_view(login.password_history[0].password), "older");
    }
    {
        SCOPED_TRACE("user, then login");
        ItemContent content{ItemKinds(stored_login(false))};
        // Both names mean the username. The fields are applied in list order, so the later one
        // overwrites the earlier, and neither ends up as a custom field.
        ASSERT_TRUE(merge_login_content_fields(content, fields_of({{"user", "first"}, {"login", "second"}})));
        auto const& login = std::get<LoginContent>(content.kind());
        EXPECT_EQ(std::string_view(login.username), "second");
        EXPECT_TRUE(login.custom_fields.empty());
    }
    {
        SCOPED_TRACE("a URL replaces the first one and keeps its match type");
        ItemContent content{ItemKinds(stored_login(false))};
        // The merge matches names after trimming and without regard to case, so " Website " is
        // recognised as the URL field even though no sanitising ran before.
        ASSERT_TRUE(merge_login_content_fields(content, fields_of({{" Website ", "https://new.example"}})));
        auto const& login = std::get<LoginContent>(content.kind());
        ASSERT_EQ(login.urls.size(), 2u);
        EXPECT_EQ(std::string_view(login.urls[0].url), "https://new.example");
        EXPECT_EQ(login.urls[0].match_type, UrlMatchType::Host);
        EXPECT_EQ(std::string_view(login.urls[1].url), "https://second.example");
    }
    {
        SCOPED_TRACE("TOTP keeps its algorithm, digits and period");
        ItemContent content{ItemKinds(stored_login(true))};
        // Only the secret is submitted, so the settings have to come from the stored TOTP;
        // resetting them would produce codes that no longer match.
        ASSERT_TRUE(merge_login_content_fields(content, fields_of({{"TOTP", "NEWSECRET"}})));
        auto const& totp = *std::get<LoginContent>(content.kind()).totp;
        EXPECT_EQ(std::string_view(totp.secret_base32), "NEWSECRET");
        EXPECT_EQ(totp.algorithm, TotpAlgorithm::Sha256);
        EXPECT_EQ(totp.digits, 8);
        EXPECT_EQ(totp.period_seconds, 45u);
    }
    {
        SCOPED_TRACE("a new TOTP is SHA1, 6 digits, 30 seconds");
        ItemContent content{ItemKinds(stored_login(false))};
        ASSERT_TRUE(merge_login_content_fields(content, fields_of({{"one-time password", "NEWSECRET"}})));
        auto const& totp = *std::get<LoginContent>(content.kind()).totp;
        EXPECT_EQ(totp.algorithm, TotpAlgorithm::Sha1);
        EXPECT_EQ(totp.digits, 6);
        EXPECT_EQ(totp.period_seconds, 30u);
    }
    {
        SCOPED_TRACE("a custom field keeps kind, section and purpose of the last stored one of its name");
        ItemContent content{ItemKinds(stored_login(false))};
        ASSERT_TRUE(merge_login_content_fields(
            content, fields_of({{"Recovery code", "new-code"}, {"DB_PASSWORD", "p"}, {"Notes", "n1\nn2"}})));
        auto const& login = std::get<LoginContent>(content.kind());
        // Three fields give two custom fields, because Notes goes into the note slot. The stored
        // field Other was not submitted and is dropped.
        ASSERT_EQ(login.custom_fields.size(), 2u);
        auto const& recovery = login.custom_fields[0];
        EXPECT_EQ(std::string_view(recovery.name), "Recovery code");
        // The kind is String and not Date, so the second of the two stored namesakes was used. The
        // name shown is the one now submitted, with its new spelling.
        EXPECT_EQ(recovery.kind, CustomFieldKind::String);
        ASSERT_TRUE(recovery.section_id);
        EXPECT_EQ(std::string_view(*recovery.section_id), "sec-1");
        EXPECT_EQ(std::string_view(recovery.value), "new-code");
        // DB_PASSWORD has no stored namesake, so it starts out concealed and takes its purpose
        // from its name.
        EXPECT_EQ(login.custom_fields[1].kind, CustomFieldKind::Concealed);
        EXPECT_EQ(login.custom_fields[1].purpose, FieldPurpose::Password);
        EXPECT_EQ(std::string_view(login.notes_text), "n1\nn2");
    }
    // Content of another kind is refused with an error, since there is no login to merge into.
    ItemContent note{ItemKinds(SecureNoteContent{})};
    EXPECT_EQ(error_of(merge_login_content_fields(note, fields_of({{"password", "p"}}))),
              "Existing item content is not a login");
}

TEST(ItemBuilding, TitlesMetadataAndReferences) {
    // A title of blanks counts as missing, so the title is made from the trimmed second argument;
    // with both blank, the word Desktop stands in.
    EXPECT_EQ(sanitize_title("  ", "  Mail  "), "Mail API credential");
    EXPECT_EQ(sanitize_title("", " "), "Desktop API credential");
    // One blank and 199 letters make 200 characters. The cut keeps the first 160, which are the
    // blank and 159 letters, so a title that is not blank keeps its leading space.
    std::string const long_title = " " + std::string(199, 'x');
    EXPECT_EQ(sanitize_title(long_title, "Mail"), long_title.substr(0, 160)) << "no further trimming";
    // Each letter here takes two bytes in UTF-8: 200 letters are 400 bytes, and a cut at 160
    // scalar values leaves 320 bytes. A cut by bytes would leave 80 letters and could split a
    // character in other texts.
    std::string accented;
    for (int i = 0; i < 200; ++i)
        accented += "\xc3\xa9";
    EXPECT_EQ(sanitize_title(accented, ""), accented.substr(0, 320)) << "cut by scalar values, not bytes";

    EXPECT_EQ(metadata_json(default_api_credential_metadata()),
              R"({"item_kind":"api_credential","favorite":false,"sensitive":false,"reprompt":false})");
    EXPECT_EQ(default_item_kind(), "secure_note");
    // One id is given in capitals and the next without hyphens; the reference must show both in
    // lower case with hyphens.
    Uuid const vault = *parse_uuid("6F1C2A3B-4D5E-4F60-8A71-92B3C4D5E6F7");
    Uuid const item = *parse_uuid("0d9e8f7a6b5c4d3e9f210a1b2c3d4e5f");
    EXPECT_EQ(secret_reference(vault, item, "OPENAI_API_KEY"),
              "tavro-secrets://6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7/0d9e8f7a-6b5c-4d3e-9f21-0a1b2c3d4e5f/"
              "OPENAI_API_KEY");
    // The format is fixed: a login label goes in unescaped, slash and blank included.
    EXPECT_EQ(secret_reference(vault, item, "Recovery / code"),
              "tavro-secrets://6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7/0d9e8f7a-6b5c-4d3e-9f21-0a1b2c3d4e5f/"
              "Recovery / code");
}

TEST(ItemBuilding, TheCreateRecordOpensUnderTheVaultKeyAndTheEntryId) {
    VaultKey const key = generate_vault_key().value();
    Uuid const item = uuid_v4();
    auto const content = build_secret_reference_content(fields_of({{"KEY", "k"}}));
    auto metadata = default_api_credential_metadata();
    // The default is false, so setting it shows that the caller's metadata reaches both the open
    // field of the record and the encrypted metadata.
    metadata.sensitive = true;
    auto const record = build_create_item_request(key, item, content, "Title", std::nullopt, metadata, 7);
    ASSERT_TRUE(record);
    auto const body = create_item_request_value(*record);
    EXPECT_EQ(body["title_blind_index"], "");
    // Missing tags are written as an explicit null and the key stays in the body, so it still
    // counts among the nine.
    EXPECT_TRUE(body["tags_ciphertext"].is_null());
    EXPECT_EQ(body["wrapping_key_version"], 7);
    EXPECT_EQ(body["sensitive"], true);
    EXPECT_EQ(body["item_id"], item.to_string());
    EXPECT_EQ(body.size(), 9u);
    // The update body is the create body without item_id, hence eight keys instead of nine.
    EXPECT_FALSE(update_item_request_value(*record).contains("item_id"));
    EXPECT_EQ(update_item_request_value(*record).size(), 8u);

    // Title and metadata open directly under the vault key. The content takes two steps: the vault
    // key unwraps the content key, and that key opens the content. Each step is given the same
    // entry id.
    EXPECT_EQ(*decrypt_title(key, item, *base64_decode(record->title_ciphertext)), "Title");
    EXPECT_EQ(*decrypt_metadata_json(key, item, *base64_decode(record->metadata_ciphertext)),
              R"({"item_kind":"api_credential","favorite":false,"sensitive":true,"reprompt":false})");
    auto const content_key = unwrap_item_content_key(key, item, *base64_decode(record->content_key_wrap));
    ASSERT_TRUE(content_key);
    auto const opened = decrypt_item_with_content_key(*content_key, item, *base64_decode(record->content_ciphertext));
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string_view(std::get<ApiCredentialContent>(opened->as_ref()->get().kind()).primary_value), "k");
    // Bound to the entry id: another id does not open it.
    EXPECT_FALSE(decrypt_title(key, uuid_v4(), *base64_decode(record->title_ciphertext)));

    auto const tagged =
        build_create_item_request(key, item, content, "T", std::vector<std::string>{"a", "b"}, metadata, 1);
    // The result is tested before its member is read, so a failed build ends the test here without
    // touching an absent record.
    ASSERT_TRUE(tagged && tagged->tags_ciphertext);
    EXPECT_EQ(*decrypt_tags(key, item, *base64_decode(*tagged->tags_ciphertext)), (std::vector<std::string>{"a", "b"}));
}

}  // namespace item_rules_cases
}  // namespace tavro::vault
