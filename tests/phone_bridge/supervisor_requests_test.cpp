// The bridge's request lines: the parser's error replies (exact bytes), the validators' rules and
// texts, ids echoed whatever their type.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "phone_bridge/supervisor_requests.hpp"
#include "support/must.hpp"

namespace tavro::phone_bridge {
namespace {

using nlohmann::json;
using test::must;

// The parser returns either a finished error reply or a request. A request is shown with a prefix
// that no JSON reply can start with, so one table covers both. The dump is compact with sorted
// keys, which makes the comparison exact.
std::string reply_text(std::string_view line) {
    auto parsed = parse_supervisor_line(line);
    if (auto* reply = std::get_if<json>(&parsed)) return reply->dump();
    return "request " + std::get<SupervisorRequest>(parsed).method;
}

// The codes are those of JSON-RPC: -32700 for text that is not JSON, -32600 for JSON that is no
// proper request, -32601 for a method nobody knows. An id that could be read is echoed as it came,
// even an object or a list; otherwise it is null.
TEST(SupervisorRequests, BadLinesGetTheirExactErrorReplies) {
    struct Case {
        std::string line;
        std::string reply;
    };
    // Method names must match whole and in case, so a missing "s" or a capital "C" is unknown. The
    // line of 1,048,577 spaces shows that the size is checked before the parsing: parsed, it would
    // be a parse error.
    std::vector<Case> const cases{
        {"{}", R"({"error":{"code":-32600,"message":"method is required"},"id":null,"jsonrpc":"2.0"})"},
        {"[1,2]", R"({"error":{"code":-32600,"message":"invalid supervisor request"},"id":null,"jsonrpc":"2.0"})"},
        {"not json", R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"id":7,"method":5})",
         R"({"error":{"code":-32600,"message":"method is required"},"id":7,"jsonrpc":"2.0"})"},
        {R"({"id":"a","method":"chat_list_session"})",
         R"({"error":{"code":-32601,"message":"unknown supervisor method"},"id":"a","jsonrpc":"2.0"})"},
        {R"({"id":"a","method":"Chat_list_sessions"})",
         R"({"error":{"code":-32601,"message":"unknown supervisor method"},"id":"a","jsonrpc":"2.0"})"},
        {R"({"id":{"x":[1]},"method":null})",
         R"({"error":{"code":-32600,"message":"method is required"},"id":{"x":[1]},"jsonrpc":"2.0"})"},
        {R"({"id":[1,"b"],"method":"nope"})",
         R"({"error":{"code":-32601,"message":"unknown supervisor method"},"id":[1,"b"],"jsonrpc":"2.0"})"},
        {std::string(1024 * 1024 + 1, ' '),
         R"({"error":{"code":-32600,"message":"supervisor request line is too large"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"id":1,"method":"chat_list_sessions"})", "request chat_list_sessions"},
    };
    // The failure message is cut to 60 characters because one of the lines is over a mebibyte.
    for (auto const& c : cases)
        EXPECT_EQ(reply_text(c.line), c.reply) << c.line.substr(0, 60);
}

// With an object in place of absent params, a validator reports the missing field by name and
// needs no case of its own for "no params".
TEST(SupervisorRequests, AbsentParamsAreAnEmptyObject) {
    auto request = std::get<SupervisorRequest>(parse_supervisor_line(R"({"id":3,"method":"chat_cancel"})"));
    EXPECT_EQ(*request.params, json::object());
    EXPECT_EQ(*request.id, 3);
    EXPECT_EQ(required_string(*request.params, "sessionId").error().message, "sessionId is required");
}

TEST(SupervisorRequests, ValidatorsHoldTheirRulesAndTexts) {
    auto const params = json::parse(R"({
        "blank": "   ", "padded": " abc ", "number": 4, "null": null,
        "braced": "{6F9619FF-8B86-D011-B42D-00CF4FC964FF}", "plain": "6f9619ff8b86d011b42d00cf4fc964ff",
        "bad": "6f9619ff-8b86", "digits": "123", "digits21": "123456789012345678901",
        "ref": "conv_ref_0123456789abcdef0123456789abcdef", "REF": "conv_ref_0123456789ABCDEF0123456789ABCDEF"
    })");
    // Blank, of another type and null all count as missing, with one text for all three.
    EXPECT_EQ(required_string(params, "blank").error().message, "blank is required");
    EXPECT_EQ(required_string(params, "number").error().message, "number is required");
    EXPECT_EQ(required_string(params, "null").error().message, "null is required");
    // Spaces only decide whether a value is blank; the value itself comes back untrimmed.
    EXPECT_EQ(must(required_string(params, "padded")), " abc ");
    // Params that are a list give the same error as a missing key, not an exception.
    EXPECT_EQ(required_string(json::array(), "padded").error().message, "padded is required");

    // A UUID may have braces or lack hyphens, and it comes back as written, not in one standard
    // form.
    EXPECT_EQ(must(required_uuid(params, "braced")), "{6F9619FF-8B86-D011-B42D-00CF4FC964FF}");
    EXPECT_EQ(must(required_uuid(params, "plain")), "6f9619ff8b86d011b42d00cf4fc964ff");
    // A malformed value and a missing one have different texts: the second is the plain "is
    // required".
    EXPECT_EQ(required_uuid(params, "bad").error().message, "bad must be a UUID");
    EXPECT_EQ(required_uuid(params, "missing").error().message, "missing is required");

    // Null has to be written out. A missing key is an error here, so a sender cannot mean "none"
    // by forgetting the field.
    EXPECT_EQ(must(required_nullable_string(params, "null")), std::nullopt);
    EXPECT_EQ(must(required_nullable_string(params, "padded")), std::optional<std::string>(" abc "));
    for (auto const* key : {"missing", "blank", "number"})
        EXPECT_EQ(required_nullable_string(params, key).error().message,
                  std::string(key) + " must be a non-empty string or null");

    // Three forms pass. The numeric one has a length limit that 21 digits exceed, and a reference
    // takes lower-case hex only, although the braced UUID passes with capitals.
    EXPECT_EQ(must(required_local_session_id(params, "digits")), "123");
    EXPECT_EQ(must(required_local_session_id(params, "ref")), "conv_ref_0123456789abcdef0123456789abcdef");
    EXPECT_EQ(must(required_local_session_id(params, "braced")), "{6F9619FF-8B86-D011-B42D-00CF4FC964FF}");
    for (auto const* key : {"digits21", "REF"})
        EXPECT_EQ(
            required_local_session_id(params, key).error().message,
            std::string(key) + " must be a UUID, a numeric cloud conversation ID or a Vorn conversation reference");
}

// A string is stored without JSON quotes and untrimmed; any other value is dumped, so
// {"b":1,"a":[2]} becomes {"a":[2],"b":1}. A null counts as present and gives the text null; only
// an absent key is refused.
TEST(SupervisorRequests, TheIdentityIsItsStringOrItsCompactJson) {
    EXPECT_EQ(must(identity_credential_text(json{{"identity", 42}})), "42");
    EXPECT_EQ(must(identity_credential_text(json{{"identity", nullptr}})), "null");
    EXPECT_EQ(must(identity_credential_text(json{{"identity", " k "}})), " k ");
    EXPECT_EQ(must(identity_credential_text(json::parse(R"({"identity":{"b":1,"a":[2]}})"))), R"({"a":[2],"b":1})");
    EXPECT_EQ(identity_credential_text(json::object()).error().message, "identity is required");
}

}  // namespace
}  // namespace tavro::phone_bridge
