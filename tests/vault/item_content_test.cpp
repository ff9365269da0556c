/*
 * Checks the JSON form of vault items byte by byte, then how items are wiped and copied. Most
 * tests push text through ItemContent::deserialize and compare either the serialized result or the
 * error message with an exact string, using written() and error_of(). maximal_items() supplies one
 * filled item per kind to the round-trip, wipe and copy tests; some of them pick items by
 * position, so its order matters. The memory tests bracket the work with
 * start_counting_zeroing_releases() and stop_counting_zeroing_releases(), so items and buffers
 * must be created or dropped on the right side of those calls.
 */
#include "vault/crypto/item_content.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "core/zeroing_allocator.hpp"

namespace tavro::vault {
namespace {

// The notes member as it is written when the input has none. It has no leading or trailing comma,
// so each user adds its own. "content" comes before "type" because the keys inside a prose
// document are written in sorted order. A secure note has "body" in this role and does not use it.
constexpr std::string_view kNotes = R"("notes":{"content":[],"type":"doc"})";

// Reads the input and writes it back. A read error comes back as text starting with "ERROR ", so a
// failed comparison shows the message instead of stopping the test.
std::string written(std::string_view input) {
    auto content = ItemContent::deserialize(input);
    if (!content) return "ERROR " + content.error().message;
    ZString out;
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns a string.
    EXPECT_TRUE(content->serialize(out));
    // The result is copied to a plain std::string so that it can be compared with the expected
    // text and outlive the zeroing buffer.
    std::string text(out.data(), out.size());
    content->wipe();
    return text;
}

// The counterpart of written() for inputs that must be refused. "accepted" is not the text of an
// expected error, so an input that is read by mistake fails its row with a clear word.
std::string error_of(std::string_view input) {
    auto content = ItemContent::deserialize(input);
    if (content) return "accepted";
    return content.error().message;
}

// Expected output for kinds that write nothing of their own when the input holds the tag alone.
// Login, api_credential, identity and secure_note write some fields even when empty, such as
// "urls":[] or "headers":{}, so their rows spell the text out.
std::string minimal(std::string_view kind) {
    return std::string(R"({"kind":")") + std::string(kind) + "\"," + std::string(kNotes) +
           R"(,"custom_fields":[],"raw_import":null})";
}

TEST(ItemContentWrite, MinimalOutputOfEveryKind) {
    struct Case {
        std::string_view input;
        // Owned, because many rows join the text at run time; a view would point into a temporary
        // that is gone once the table is built.
        std::string expected;
    };
    std::vector<Case> const cases = {
        {R"({"kind":"secure_note"})",
         R"({"kind":"secure_note","body":{"content":[],"type":"doc"},"custom_fields":[],"raw_import":null})"},
        {R"({"kind":"login"})", std::string(R"({"kind":"login","username":"","password":"","urls":[],)") +
                                    std::string(kNotes) + R"(,"custom_fields":[],"raw_import":null})"},
        {R"({"kind":"api_credential"})",
         std::string(
             R"({"kind":"api_credential","credential_kind":"api_key","primary_value":"","secondary_value":"","headers":{},)") +
             std::string(kNotes) + R"(,"custom_fields":[],"raw_import":null})"},
        {R"({"kind":"identity"})", std::string(R"({"kind":"identity","government_ids":[],)") + std::string(kNotes) +
                                       R"(,"custom_fields":[],"raw_import":null})"},
        {R"({"kind":"card"})", minimal("card")},
        {R"({"kind":"document"})", minimal("document")},
        {R"({"kind":"ssh_key"})", minimal("ssh_key")},
        {R"({"kind":"server"})", minimal("server")},
        {R"({"kind":"database"})", minimal("database")},
        {R"({"kind":"bank_account"})", minimal("bank_account")},
        {R"({"kind":"passport"})", minimal("passport")},
        {R"({"kind":"driver_license"})", minimal("driver_license")},
        {R"({"kind":"crypto_wallet"})", minimal("crypto_wallet")},
        // The array form with the tag alone reads the same.
        {R"(["database"])", minimal("database")},
        {R"(["secure_note"])",
         R"({"kind":"secure_note","body":{"content":[],"type":"doc"},"custom_fields":[],"raw_import":null})"},
    };
    // The input is printed with a mismatch, since the failing line number is the same for the
    // whole table.
    for (auto const& c : cases)
        EXPECT_EQ(written(c.input), c.expected) << c.input;
}

// Compares bytes and not parsed JSON, so a changed key order, an omitted field that is now written
// or a different escape fails here even when the JSON means the same.
TEST(ItemContentWrite, ExactBytesTable) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    // Absent, empty and zero are kept apart: port 0 is written, port null is dropped, and 70000
    // passes because the field is 32 bits wide. A prose value of the wrong shape is replaced and
    // not refused: body 5 becomes the empty document, while {"type":"doc"} without content stays
    // as it is. In the array form of a credential the eight values fill the first eight fields, so
    // "k" lands in private_key, the empty optional texts are left out, and counter and
    // discoverable take 0 and false.
    Case const cases[] = {
        // keys reordered, "kind" first, unknown and camel-case keys dropped
        {R"({"body_text":"a","title":"x","bodyText":"y","kind":"secure_note"})",
         R"({"kind":"secure_note","body":{"content":[],"type":"doc"},"body_text":"a","custom_fields":[],"raw_import":null})"},
        // headers and raw_import re-sorted; an object repeating a key inside raw_import keeps the last
        {R"({"kind":"api_credential","headers":{"b":"2","a":"1","b":"3"},"raw_import":{"b":1,"a":[true,"x"],"a":[false]}})",
         R"({"kind":"api_credential","credential_kind":"api_key","primary_value":"","secondary_value":"","headers":{"a":"1","b":"3"},"notes":{"content":[],"type":"doc"},"custom_fields":[],"raw_import":{"a":[false],"b":1}})"},
        // an optional text holding "" is written; an empty text is not
        {R"({"kind":"passport","number":"","issued_on":""})",
         R"({"kind":"passport","issued_on":"","notes":{"content":[],"type":"doc"},"custom_fields":[],"raw_import":null})"},
        {R"({"kind":"server","port":0})",
         R"({"kind":"server","port":0,"notes":{"content":[],"type":"doc"},"custom_fields":[],"raw_import":null})"},
        {R"({"kind":"server","port":70000,"hostname":" "})",
         R"({"kind":"server","hostname":" ","port":70000,"notes":{"content":[],"type":"doc"},"custom_fields":[],"raw_import":null})"},
        {R"({"kind":"server","port":null})",
         R"({"kind":"server","notes":{"content":[],"type":"doc"},"custom_fields":[],"raw_import":null})"},
        {R"({"kind":"document","size_bytes":18446744073709551615})",
         R"({"kind":"document","size_bytes":18446744073709551615,"notes":{"content":[],"type":"doc"},"custom_fields":[],"raw_import":null})"},
        // ProseDoc shapes
        {R"({"kind":"secure_note","body":{"type":"doc"}})",
         R"({"kind":"secure_note","body":{"type":"doc"},"custom_fields":[],"raw_import":null})"},
        {R"({"kind":"secure_note","body":{"type":"doc","content":"x"}})",
         R"({"kind":"secure_note","body":{"content":[],"type":"doc"},"custom_fields":[],"raw_import":null})"},
        {R"({"kind":"secure_note","body":{"type":"paragraph","content":[]}})",
         R"({"kind":"secure_note","body":{"content":[],"type":"doc"},"custom_fields":[],"raw_import":null})"},
        {R"({"kind":"secure_note","body":5})",
         R"({"kind":"secure_note","body":{"content":[],"type":"doc"},"custom_fields":[],"raw_import":null})"},
        // the string rule
        {"{\"kind\":\"secure_note\",\"body_text\":\"\\\"\\\\\\n\\u0001/\xC3\xA9\"}",
         "{\"kind\":\"secure_note\",\"body\":{\"content\":[],\"type\":\"doc\"},\"body_text\":\"\\\"\\\\\\n\\u0001/"
         "\xC3\xA9\","
         "\"custom_fields\":[],\"raw_import\":null}"},
        // enumeration object form written back as a string; section with only id
        {R"({"kind":"secure_note","custom_fields":[{"name":"n","kind":{"concealed":null},"value":"v","purpose":null,"section_id":""}],"sections":[{"id":"","title":""}]})",
         R"({"kind":"secure_note","body":{"content":[],"type":"doc"},"custom_fields":[{"name":"n","kind":"concealed","value":"v","section_id":""}],"sections":[{"id":""}],"raw_import":null})"},
        // sub-record defaults
        {R"({"kind":"login","totp":{"secret_base32":"S"},"generator_recipe":{},"autofill_on_page_load":false,"urls":[{"url":"u","match_type":{"host":{}}}]})",
         R"({"kind":"login","username":"","password":"","urls":[{"url":"u","match_type":"host"}],"totp":{"secret_base32":"S","algorithm":"SHA1","digits":6,"period_seconds":30},"notes":{"content":[],"type":"doc"},"custom_fields":[],"generator_recipe":{"length":0,"include_letters":false,"include_numbers":false,"include_symbols":false,"words_mode":false},"autofill_on_page_load":false,"raw_import":null})"},
        {R"({"kind":"login","fido2_credentials":[["c","","r"," ","","","","k"]]})",
         R"({"kind":"login","username":"","password":"","urls":[],"notes":{"content":[],"type":"doc"},"custom_fields":[],"fido2_credentials":[{"credential_id":"c","rp_id":"r","rp_name":" ","private_key":"k","counter":0,"discoverable":false}],"raw_import":null})"},
        {R"({"kind":"identity","emails":[{}],"addresses":[{}],"government_ids":[["l","n"]]})",
         R"({"kind":"identity","emails":[{"value":""}],"addresses":[{}],"government_ids":[{"label":"l","number":"n"}],"notes":{"content":[],"type":"doc"},"custom_fields":[],"raw_import":null})"},
        {R"({"kind":"crypto_wallet","addresses":[{"label":"l"},[],{"address":"a"}]})",
         R"({"kind":"crypto_wallet","addresses":[{"label":"l","address":""},{"address":""},{"address":"a"}],"notes":{"content":[],"type":"doc"},"custom_fields":[],"raw_import":null})"},
        {R"({"kind":"driver_license","address":{"street":"s"},"gender":"g","country":"c"})",
         R"({"kind":"driver_license","gender":"g","address":{"street":"s"},"country":"c","notes":{"content":[],"type":"doc"},"custom_fields":[],"raw_import":null})"},
        {R"({"kind":"api_credential","rotation":["manual"]})",
         R"({"kind":"api_credential","credential_kind":"api_key","primary_value":"","secondary_value":"","headers":{},"rotation":{"policy":"manual"},"notes":{"content":[],"type":"doc"},"custom_fields":[],"raw_import":null})"},
        // white space around and inside the item
        {" \t\n{ \"kind\" : \"card\" , \"cvv\" : \"1\" }\r\n ",
         R"({"kind":"card","cvv":"1","notes":{"content":[],"type":"doc"},"custom_fields":[],"raw_import":null})"},
        // 126 nested arrays inside the item (127 levels) are read
        {"", ""},
    };
    for (auto const& c : cases) {
        // Rows with an empty input are passed over, as reading an empty text is an error. The
        // nesting case is built below, where the brackets can be repeated by count.
        if (c.input.empty()) continue;
        EXPECT_EQ(written(c.input), c.expected) << c.input;
    }
    // The item object is level 1 and the 126 arrays are levels 2 to 127. ErrorTable holds the
    // other side of the limit: with 127 arrays the innermost would be level 128 and the item is
    // refused.
    std::string deep = R"({"kind":"secure_note","raw_import":)" + std::string(126, '[') + std::string(126, ']') + "}";
    EXPECT_EQ(written(deep),
              R"({"kind":"secure_note","body":{"content":[],"type":"doc"},"custom_fields":[],"raw_import":)" +
                  std::string(126, '[') + std::string(126, ']') + "}");
}

// A maximal item of each kind: every field present, written in the order the writer uses.
std::vector<std::string> maximal_items() {
    // The fields that end most items, from notes to raw_import. Keys inside notes and raw_import
    // are in sorted order, since the writer sorts them and the round trip compares bytes.
    // raw_import mixes integers, a fraction, null, a boolean and texts at two depths, so the wipe
    // tests have both strings to empty and other values to leave.
    std::string const common =
        R"("notes":{"content":[{"content":[{"text":"hi","type":"text"}],"type":"paragraph"}],"type":"doc"},"notes_text":"hi",)"
        R"("custom_fields":[{"name":"n","kind":"concealed","value":"v","purpose":"pin","section_id":"s"}],)"
        R"("sections":[{"id":"s","title":"t"}],"raw_import":{"a":[1,-2,1.5,null,true,"x"],"b":{"c":"d"}})";
    // Takes an item whose object is still open and closes it: body, comma, common fields, brace. A
    // body passed here must therefore not end with its own closing brace.
    auto tail = [&](std::string const& body) { return body + "," + common + "}"; };
    // The order is relied on below: the wipe test takes item 0 as login, 2 as api_credential and 7
    // as server, so new items belong at the end. Login is spelled out because it writes fields of
    // its own between custom_fields and raw_import, and its raw_import is the [1] that test looks
    // for. The secure note has no notes, so it takes the common text from "custom_fields" on; if
    // that key were renamed in common, find() would return npos and substr() would throw.
    return {
        R"({"kind":"login","username":"u","password":"p","urls":[{"url":"https://x","match_type":"regex"}],"totp":{"secret_base32":"AB","algorithm":"SHA512","digits":8,"period_seconds":60},"notes":{"type":"doc"},"notes_text":"n","custom_fields":[{"name":"a","kind":"date","value":"b"}],"password_history":[{"password":"old","changed_at":"t"}],"generator_recipe":{"length":20,"include_letters":true,"include_numbers":true,"include_symbols":true,"excluded_characters":"l1","words_mode":true,"word_delimiter":"-"},"autofill_on_page_load":true,"fido2_credentials":[{"credential_id":"c","user_handle":"h","rp_id":"r","rp_name":"rn","user_name":"un","user_display_name":"ud","algorithm":"ES256","private_key":"k","counter":4294967295,"discoverable":true,"created_at":"now"}],"sections":[{"id":"s"}],"raw_import":[1]})",
        std::string(R"({"kind":"secure_note","body":{"content":[],"type":"doc","x":1},"body_text":"b",)") +
            common.substr(common.find(R"("custom_fields")")) + "}",
        tail(
            R"({"kind":"api_credential","credential_kind":"gcp_service_account","primary_value":"p","secondary_value":"s","headers":{"A":"1","b":"2"},"rotation":{"policy":"scheduled","next_rotation_at":"soon"})"),
        tail(
            R"({"kind":"card","cardholder_name":"c","number":"n","brand":"b","expiry":"e","cvv":"v","pin":"p","billing_address":{"street":"s","city":"c","region":"r","postal_code":"p","country":"c"})"),
        tail(
            R"({"kind":"identity","first_name":"f","middle_name":"m","last_name":"l","username":"u","company":"c","job_title":"j","gender":"g","date_of_birth":"d","emails":[{"label":"l","value":"v"}],"phones":[{"label":"l","value":"v"}],"addresses":[{"city":"c"}],"government_ids":[{"label":"l","number":"n","issued_on":"i","expires_on":"e","issuer":"x"}])"),
        tail(
            R"({"kind":"document","filename":"f","content_type":"c","size_bytes":0,"alt_text":"a","attachment_uri":"u")"),
        tail(
            R"({"kind":"ssh_key","private_key":"a\nb","public_key":"p","passphrase":"s","fingerprint":"f","key_type":"t")"),
        tail(
            R"({"kind":"server","hostname":"h","port":4294967295,"protocol":"p","username":"u","password":"w","ssh_key_reference":"r","admin_console_url":"a")"),
        tail(
            R"({"kind":"database","database_type":"t","server":"s","port":5432,"database_name":"d","username":"u","password":"p","sid":"i","schema":"c")"),
        tail(
            R"({"kind":"bank_account","bank_name":"b","account_holder":"h","account_number":"n","routing_number":"r","account_type":"t","iban":"i","swift":"s","branch":"b","pin":"p")"),
        tail(
            R"({"kind":"passport","number":"n","passport_type":"t","full_name":"f","surname":"s","given_names":"g","nationality":"n","date_of_birth":"d","place_of_birth":"p","gender":"g","issuing_country":"c","issuing_authority":"a","issued_on":"i","expires_on":"e")"),
        tail(
            R"({"kind":"driver_license","number":"n","full_name":"f","date_of_birth":"d","gender":"g","address":{},"country":"c","state":"s","license_class":"l","conditions":"c","issued_on":"i","expires_on":"e")"),
        tail(
            R"({"kind":"crypto_wallet","wallet_name":"w","network":"n","seed_phrase":"s","private_key":"k","password":"p","derivation_path":"d","addresses":[{"label":"l","address":"a"},{"address":"a"}])"),
    };
}

// Input and expected output are the same string, so a field that is dropped, renamed, moved or
// reformatted shows up as a difference.
TEST(ItemContentWrite, MaximalItemOfEachKindRoundTrips) {
    auto const items = maximal_items();
    // One item for each of the 13 variants listed in the unknown-variant message. A new kind needs
    // an item above and a new count here.
    ASSERT_EQ(items.size(), 13U);
    for (auto const& item : items)
        EXPECT_EQ(written(item), item);
}

// Messages are compared whole, and whether they carry a position tells the two stages apart.
// Faults in the JSON syntax or in the tag are found while the text is scanned and end in a line
// and column. Faults in the fields are found afterwards, in the values already buffered, where the
// position is no longer known. That is why a null body_text is reported even with a stray x behind
// the item.
TEST(ItemContentRead, ErrorTable) {
    struct Case {
        // Owned, because the nesting row is joined at run time. The expected texts are plain
        // literals, so views are enough for them.
        std::string input;
        std::string_view expected;
    };
    // Range rows sit just past the edge: 256 for u8 and 4294967296 for u32. For a short array the
    // length reported is the index of the first required field with no value, not the number of
    // elements given: ["c"] gives 2, because user_handle at index 1 may be absent and rp_id at
    // index 2 may not, and ["c","h","r"] gives 7, the index of private_key. For a long array it is
    // the real count, without the kind tag: the login row has 14 values after "login" where 13
    // fit.
    std::vector<Case> const cases = {
        // envelope: with a position
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"\xEF\xBB\xBF{\"kind\":\"card\"}", "expected value at line 1 column 1"},
        {"null", "invalid type: null, expected internally tagged enum ItemContent at line 1 column 4"},
        {"{}", "missing field `kind` at line 1 column 2"},
        {R"({"body":{}})", "missing field `kind` at line 1 column 11"},
        {"[]", "missing field `kind` at line 1 column 1"},
        {R"({"kind":"secure_note","kind":"login"})", "duplicate field `kind` at line 1 column 28"},
        {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
        {R"({"kind":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
        {R"({"kind":"Login"})",
         "unknown variant `Login`, expected one of `login`, `secure_note`, `api_credential`, `card`, `identity`, "
         "`document`, `ssh_key`, `server`, `database`, `bank_account`, `passport`, `driver_license`, `crypto_wallet` "
         "at line 1 column 15"},
        // the tag is judged at once: what follows it is not read
        {R"({"kind":"note",})",
         "unknown variant `note`, expected one of `login`, `secure_note`, `api_credential`, "
         "`card`, `identity`, `document`, `ssh_key`, `server`, `database`, `bank_account`, "
         "`passport`, `driver_license`, `crypto_wallet` at line 1 column 14"},
        {R"({"kind":"card"} x)", "trailing characters at line 1 column 17"},
        {R"({"kind":"card"}{})", "trailing characters at line 1 column 16"},
        {R"({"kind":"secure_note","raw_import":)" + std::string(127, '[') + std::string(127, ']') + "}",
         "recursion limit exceeded at line 1 column 163"},
        // syntax faults anywhere, buffered values included
        {R"({"kind":"card")", "EOF while parsing an object at line 1 column 14"},
        {R"({"kind":"card","x":[1,]})", "trailing comma at line 1 column 23"},
        {R"({"kind":"card","x":tru})", "expected ident at line 1 column 23"},
        {"{\"kind\":\"card\",\n\"x\":\"\\q\"}", "invalid escape at line 2 column 7"},
        {R"([1,"card"])", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
        {R"(["card",)", "EOF while parsing a value at line 1 column 8"},
        {R"("card")", "invalid type: string \"card\", expected internally tagged enum ItemContent at line 1 column 6"},
        // a record fault wins over trailing characters and has no position
        {R"({"kind":"secure_note","body_text":null} x)", "invalid type: null, expected a string"},
        // types and widths
        {R"({"kind":"secure_note","body_text":5})", "invalid type: integer `5`, expected a string"},
        {R"({"kind":"login","totp":{"secret_base32":"s","digits":256}})", "invalid value: integer `256`, expected u8"},
        {R"({"kind":"server","port":22.5})", "invalid type: floating point `22.5`, expected u32"},
        {R"({"kind":"server","port":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"kind":"server","port":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"kind":"server","port":"22"})", "invalid type: string \"22\", expected u32"},
        {R"({"kind":"document","size_bytes":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"kind":"document","size_bytes":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"kind":"login","urls":null})", "invalid type: null, expected a sequence"},
        {R"({"kind":"secure_note","sections":{}})", "invalid type: map, expected a sequence"},
        {R"({"kind":"login","generator_recipe":{"include_symbols":null}})", "invalid type: null, expected a boolean"},
        {R"({"kind":"api_credential","headers":null})", "invalid type: null, expected a map"},
        {R"({"kind":"api_credential","headers":{"a":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"kind":"card","billing_address":"x"})", "invalid type: string \"x\", expected struct PostalAddress"},
        {R"({"kind":"login","fido2_credentials":[5]})", "invalid type: integer `5`, expected struct Fido2Credential"},
        {R"({"kind":"api_credential","rotation":5})", "invalid type: integer `5`, expected struct RotationPolicy"},
        {R"({"kind":"crypto_wallet","addresses":["a"]})", "invalid type: string \"a\", expected struct WalletAddress"},
        // enumeration shapes
        {R"({"kind":"login","totp":{"secret_base32":"s","algorithm":"sha1"}})",
         "unknown variant `sha1`, expected one of `SHA1`, `SHA256`, `SHA512`"},
        {R"({"kind":"login","totp":{"secret_base32":"s","algorithm":null}})",
         "invalid type: null, expected string or map"},
        {R"({"kind":"api_credential","rotation":{"policy":"Manual"}})",
         "unknown variant `Manual`, expected `manual` or `scheduled`"},
        {R"({"kind":"secure_note","custom_fields":[{"name":"n","value":"v","kind":1}]})",
         "invalid type: integer `1`, expected string or map"},
        {R"({"kind":"secure_note","custom_fields":[{"name":"n","value":"v","kind":{}}]})",
         "invalid value: map, expected map with a single key"},
        {R"({"kind":"secure_note","custom_fields":[{"name":"n","value":"v","kind":{"url":null,"date":null}}]})",
         "invalid value: map, expected map with a single key"},
        {R"({"kind":"secure_note","custom_fields":[{"name":"n","value":"v","kind":{"url":[]}}]})",
         "invalid type: sequence, expected unit"},
        {R"({"kind":"secure_note","custom_fields":[{"name":"n","value":"v","kind":{"Url":null}}]})",
         "unknown variant `Url`, expected one of `string`, `concealed`, `url`, `email`, `date`"},
        // required fields, first missing in declaration order
        {R"({"kind":"secure_note","custom_fields":[{"kind":"url"}]})", "missing field `name`"},
        {R"({"kind":"secure_note","sections":[{"title":"t"}]})", "missing field `id`"},
        {R"({"kind":"login","fido2_credentials":[{"rp_id":"r"}]})", "missing field `credential_id`"},
        {R"({"kind":"login","fido2_credentials":[{"credential_id":"c","private_key":"k"}]})", "missing field `rp_id`"},
        {R"({"kind":"login","password_history":[{"password":"p"}]})", "missing field `changed_at`"},
        {R"({"kind":"identity","government_ids":[{}]})", "missing field `label`"},
        {R"({"kind":"api_credential","rotation":{}})", "missing field `policy`"},
        // duplicate keys fail before the value is looked at, also when equal
        {R"({"kind":"secure_note","body":{},"body":{}})", "duplicate field `body`"},
        {R"({"kind":"card","billing_address":{"street":"a","street":5}})", "duplicate field `street`"},
        // arrays too short for a required field
        {R"({"kind":"login","fido2_credentials":[[]]})",
         "invalid length 0, expected struct Fido2Credential with 11 elements"},
        {R"({"kind":"login","fido2_credentials":[["c"]]})",
         "invalid length 2, expected struct Fido2Credential with 11 elements"},
        {R"({"kind":"login","fido2_credentials":[["c","h"]]})",
         "invalid length 2, expected struct Fido2Credential with 11 elements"},
        {R"({"kind":"login","fido2_credentials":[["c","h","r"]]})",
         "invalid length 7, expected struct Fido2Credential with 11 elements"},
        {R"({"kind":"login","fido2_credentials":[["c","h","r","","","","a"]]})",
         "invalid length 7, expected struct Fido2Credential with 11 elements"},
        {R"({"kind":"identity","government_ids":[[]]})",
         "invalid length 0, expected struct GovernmentId with 5 elements"},
        {R"({"kind":"identity","government_ids":[["l"]]})",
         "invalid length 1, expected struct GovernmentId with 5 elements"},
        {R"({"kind":"secure_note","custom_fields":[["n","url"]]})",
         "invalid length 2, expected struct CustomField with 5 elements"},
        {R"({"kind":"secure_note","sections":[[]]})", "invalid length 0, expected struct Section with 2 elements"},
        {R"({"kind":"login","urls":[[]]})", "invalid length 0, expected struct LoginUrl with 2 elements"},
        {R"({"kind":"api_credential","rotation":[]})",
         "invalid length 0, expected struct RotationPolicy with 2 elements"},
        // arrays too long
        {R"(["secure_note",null,"",[],[],null,6])", "invalid length 6, expected 5 elements in sequence"},
        {R"(["login","","",[],null,null,"",[],[],null,null,[],[],null,1])",
         "invalid length 14, expected 13 elements in sequence"},
        {R"(["passport","1","2","3","4","5","6",null,"8","9","10","11",null,null,null,"",[],[],null,19])",
         "invalid length 19, expected 18 elements in sequence"},
        {R"({"kind":"login","fido2_credentials":[["c","","r","","","","","k",0,false,"",1]]})",
         "invalid length 12, expected 11 elements in sequence"},
        {R"({"kind":"secure_note","custom_fields":[["n","url","v",null,null,1]]})",
         "invalid length 6, expected 5 elements in sequence"},
        {R"({"kind":"login","generator_recipe":[1,true,true,true,"",true,"",1]})",
         "invalid length 8, expected 7 elements in sequence"},
        {R"({"kind":"crypto_wallet","addresses":[["a","b","c"]]})",
         "invalid length 3, expected 2 elements in sequence"},
        // a bad element is reported before the length
        {R"({"kind":"login","fido2_credentials":[[1]]})", "invalid type: integer `1`, expected a string"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(error_of(c.input), c.expected) << c.input;
}

// After the tag, values are matched to fields by position alone, in the order in which the writer
// puts them out, so reordering the fields of a record changes what existing arrays mean. Fields
// past the end of the array take their defaults.
TEST(ItemContentRead, ArrayFormsByPosition) {
    // "c", "n" and "b" become cardholder_name, number and brand. The fields from expiry on have no
    // value, so the optional ones are left out and notes, custom_fields and raw_import are written
    // with their defaults.
    EXPECT_EQ(
        written(R"(["card","c","n","b"])"),
        R"({"kind":"card","cardholder_name":"c","number":"n","brand":"b","notes":{"content":[],"type":"doc"},"custom_fields":[],"raw_import":null})");
    EXPECT_EQ(
        written(R"(["server","h"])"),
        R"({"kind":"server","hostname":"h","notes":{"content":[],"type":"doc"},"custom_fields":[],"raw_import":null})");
    // the secure note's five elements are a complete note
    EXPECT_EQ(
        written(R"(["secure_note",null,"t",[],[],{"z":1}])"),
        R"({"kind":"secure_note","body":{"content":[],"type":"doc"},"body_text":"t","custom_fields":[],"raw_import":{"z":1}})");
}

// ---------------------------------------------------------------------------------------------
// Wiping and copying

template <class Fn>
void for_each_maximal(Fn&& fn) {
    // Every item is read afresh, so the callback may change or wipe the content without affecting
    // the next round. The item text is passed along for comparisons and failure messages.
    for (auto const& item : maximal_items()) {
        auto content = ItemContent::deserialize(item);
        // A fatal failure returns from this helper, so the remaining items are not visited, though
        // the calling test goes on after the call. Inside the callbacks an ASSERT ends just that
        // one call, and the next item still runs. The error is read only when the assertion fails,
        // when there is one.
        ASSERT_TRUE(content) << item << ": " << content.error().message;
        fn(item, *content);
    }
}

// Searches a JSON value in depth for a text that is not empty. Numbers, booleans and null count as
// nothing left, and so do object keys, because wiping keeps the shape of the value: {"b":{"c":""}}
// gives false.
bool any_string_left(ZJson const& value) {
    // get_ptr gives access to the stored string itself, so the check makes no further copy of it.
    if (value.is_string()) return !value.get_ptr<ZString const*>()->empty();
    if (value.is_array()) {
        for (auto const& element : value)
            if (any_string_left(element)) return true;
    }
    if (value.is_object()) {
        // The key is bound but not looked at; only the member is searched.
        for (auto const& [key, member] : value.items())
            if (any_string_left(member)) return true;
    }
    return false;
}

TEST(ItemContentWipe, LeavesEmptyTextsNoOptionalsZeroNumbersAndKeepsKinds) {
    for_each_maximal([](std::string const&, ItemContent& content) {
        // Taken before the wipe, since afterwards there would be nothing to compare with.
        auto const kind = content.kind_tag();
        content.wipe();
        EXPECT_EQ(content.kind_tag(), kind);
        // A wiped item must still be a valid one that can be written. Its text is the measure for
        // the second wipe, which must change nothing.
        ZString once;
        ASSERT_TRUE(content.serialize(once));
        content.wipe();
        ZString twice;
        ASSERT_TRUE(content.serialize(twice));
        EXPECT_EQ(once, twice) << "wiping twice is wiping once";
        // Every text written after a wipe is empty: no letter of the maximal items survives.
        std::string_view const text(once.data(), once.size());
        // The quotes are part of the search: a bare u or p would be found inside field names such
        // as "username". Names that are also keys in raw_import or in a prose document, such as
        // "a", "b", "c" and "x", are not in the list, because keys outlive the wipe and would be
        // found.
        for (std::string_view secret : {"\"u\"", "\"p\"", "\"hi\"", "\"k\"", "\"v\"", "\"d\""})
            EXPECT_EQ(text.find(secret), std::string_view::npos) << secret << " in " << text;
    });

    // Item 0 is the login. It is wiped after filling its lists and optional records, so the checks
    // below show values being removed and not values that were absent from the start.
    auto login = ItemContent::deserialize(maximal_items()[0]);
    ASSERT_TRUE(login);
    login->wipe();
    auto const& wiped = std::get<LoginContent>(login->kind());
    EXPECT_TRUE(wiped.username.empty());
    EXPECT_TRUE(wiped.password.empty());
    EXPECT_TRUE(wiped.urls.empty());
    EXPECT_FALSE(wiped.totp);
    EXPECT_FALSE(wiped.generator_recipe);
    // Tests that there is no value, not that the value is false: the item sets it to true, and a
    // stored false would be written out, as ExactBytesTable shows.
    EXPECT_FALSE(wiped.autofill_on_page_load);
    EXPECT_TRUE(wiped.fido2_credentials.empty());
    EXPECT_TRUE(wiped.custom_fields.empty());
    EXPECT_TRUE(wiped.raw_import.value().is_array());
    EXPECT_EQ(wiped.raw_import.value().size(), 1U);  // the shape stays, numbers too
    EXPECT_EQ(wiped.raw_import.value()[0], 1);

    // Item 2 has headers, a rotation and the common raw_import with nested texts.
    auto api = ItemContent::deserialize(maximal_items()[2]);
    ASSERT_TRUE(api);
    api->wipe();
    auto const& credential = std::get<ApiCredentialContent>(api->kind());
    // The item uses gcp_service_account and the default is api_key, so a wipe that reset the
    // enumeration would be noticed.
    EXPECT_EQ(credential.credential_kind, ApiCredentialKind::GcpServiceAccount);
    // Headers are removed together with their names, unlike the objects in raw_import, where the
    // keys stay and the texts become empty.
    EXPECT_TRUE(credential.headers.empty());
    EXPECT_FALSE(credential.rotation);
    EXPECT_FALSE(any_string_left(credential.raw_import.value()));
    EXPECT_FALSE(any_string_left(credential.notes.value()));
    EXPECT_TRUE(credential.raw_import.value().contains("b"));  // keys kept

    // Item 7 has the port set to 4294967295. After the wipe the optional must be empty, not hold
    // 0, because port 0 would still be written.
    auto server = ItemContent::deserialize(maximal_items()[7]);
    ASSERT_TRUE(server);
    server->wipe();
    EXPECT_FALSE(std::get<ServerContent>(server->kind()).port);
}

TEST(ItemContentWipe, TextIsZeroedOverItsWholeCapacity) {
    // Shrinking to 10 characters writes a terminator at index 10 and leaves the old x characters
    // behind it in the buffer. A wipe that stopped at size() would miss them, so the loop below
    // runs up to capacity().
    ZString text(100, 'x');
    text.resize(10);
    auto const capacity = text.capacity();
    char const* storage = text.data();
    wipe(text);
    EXPECT_TRUE(text.empty());
    // The wipe has to clear the buffer in place. If it swapped in a new one, the old letters would
    // leave with the old block, and the pointer saved above would no longer refer to this string.
    EXPECT_EQ(text.capacity(), capacity);
    EXPECT_EQ(text.data(), storage);
    for (std::size_t i = 0; i < capacity; ++i)
        ASSERT_EQ(storage[i], '\0') << i;
}

TEST(ItemContentWipe, ReadingCopyingAndWipingFreeNoNonZeroBlock) {
    // Long texts and lists grown past their first storage, so growth leaves old blocks behind.
    std::string const long_text(300, 's');
    // Forty fields with two texts of 300 characters each. Texts of this length do not fit inside a
    // string object and need blocks of their own, so a block given back with letters in it can be
    // counted.
    std::string fields;
    for (int i = 0; i < 40; ++i) {
        if (i > 0) fields += ",";
        fields += R"({"name":")" + long_text + R"(","kind":"concealed","value":")" + long_text + R"("})";
    }
    std::vector<std::string> items = maximal_items();
    items.push_back(R"({"kind":"secure_note","body_text":")" + long_text + R"(","custom_fields":[)" + fields +
                    R"(],"raw_import":{"k":")" + long_text + R"("}})");
    // Counting starts once the inputs are built, so it covers the work on the items alone.
    start_counting_zeroing_releases();
    for (auto const& item : items) {
        auto content = ItemContent::deserialize(item);
        ASSERT_TRUE(content);
        auto copy = content->clone();
        // Declared inside the loop, like content and copy, so that its block is released in each
        // round and is included in the counts. Writing a long item makes it grow several times,
        // and the blocks it outgrows are checked as well.
        ZString out;
        ASSERT_TRUE(copy.serialize(out));
        copy.wipe();
        content->wipe();
        // The output holds the same texts as the item and is not reached by wiping content or
        // copy, so it is wiped by itself.
        wipe(out);
    }
    // The failure path: sections must be a sequence, so 5 is refused, but by then the long text
    // has been read. What was built up to the fault has to be zeroed on release too.
    auto refused =
        ItemContent::deserialize(R"({"kind":"secure_note","body_text":")" + long_text + R"(","sections":5})");
    EXPECT_FALSE(refused);
    auto const counts = stop_counting_zeroing_releases();
    // Guards the next check: zero non-zero blocks would also be reported if the counter had seen
    // nothing.
    EXPECT_GT(counts.released, 100U);
    EXPECT_EQ(counts.non_zero, 0U);
}

TEST(ItemContentWipe, AllocatesNothing) {
    for_each_maximal([](std::string const& item, ItemContent& content) {
        // Started after the item has been read, so only the two wipes are counted. Clearing in
        // place means a wipe does not depend on memory being available; the second call covers an
        // item that is already empty.
        start_counting_zeroing_releases();
        content.wipe();
        content.wipe();
        auto const counts = stop_counting_zeroing_releases();
        EXPECT_EQ(counts.allocated, 0U) << item;
    });
}

TEST(ItemContentCopy, CopyAndSourceAreIndependent) {
    for_each_maximal([](std::string const& item, ItemContent& content) {
        // Checks independence in both directions. A copy that shared a buffer with its source
        // would lose its texts when the other one is wiped.
        auto copy = content.clone();
        copy.wipe();
        ZString out;
        ASSERT_TRUE(content.serialize(out));
        // The item text can serve as the expected value because the maximal items are written back
        // byte for byte.
        EXPECT_EQ(std::string_view(out.data(), out.size()), item) << "wiping the copy left the source";

        // A new copy, since the first one has been wiped. It must be taken before content is wiped
        // on the next line.
        auto second = content.clone();
        content.wipe();
        ZString copied;
        ASSERT_TRUE(second.serialize(copied));
        EXPECT_EQ(std::string_view(copied.data(), copied.size()), item) << "wiping the source left the copy";
        second.wipe();
    });
}

TEST(ItemContentHolder, WipesWhatItStillHolds) {
    auto content = ItemContent::deserialize(R"({"kind":"login","password":"hunter2"})");
    ASSERT_TRUE(content);
    // Lives outside the block, so that it can be looked at after both holders have been destroyed.
    std::optional<ItemContent> kept;
    {
        WipedOnRelease holder(std::move(*content));
        // A copy of its own, so what holder does to its item on release must not reach it.
        kept = holder->clone();
        WipedOnRelease other(std::move(*kept));
        // Puts the item back into kept and leaves other with nothing to wipe. At the end of the
        // block other is destroyed first, then holder, which still has the original item.
        kept = other.take();  // taken out: not wiped
    }
    // The password must be intact after both destructors: holder had a different copy, and other
    // had given its item away.
    EXPECT_EQ(std::get<LoginContent>(kept->kind()).password, "hunter2");
    // Neither holder is responsible for this item any more, so it is wiped by hand.
    kept->wipe();
}

}  // namespace
}  // namespace tavro::vault
