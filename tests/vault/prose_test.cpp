/*
 * Checks how vault documents are read, flattened to plain text, built from plain text and wiped.
 * Most cases go from JSON text through from_value_lossy to either plain_text or JsonOut, and
 * compare whole strings. Bad input does not raise an error here: a value that is no document turns
 * into an empty one, and nesting that is too deep gives no text. The wiping tests run each wipe
 * twice, because a second pass over emptied data must change nothing.
 */
#include "vault/crypto/prose.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tavro::vault {
namespace {

// Test documents are written as text; nlohmann's own parser has no depth limit to stop the deep ones.
ZJson parse(std::string_view text) { return ZJson::parse(text); }

std::string text_of(ZJson const& value) {
    ZString out;
    {
        // The block ends the writer before its output is copied, so out is complete when it is
        // read. Keys come out sorted, which is why the expected strings below start with "content"
        // even where the input starts with "type".
        prose::JsonOut json(out);
        json.value(value);
    }
    return std::string(out.data(), out.size());
}

std::string plain(std::string_view document) {
    auto const text = ProseDoc::from_value_lossy(parse(document)).plain_text();
    return std::string(text.data(), text.size());
}

TEST(ProseDoc, EdgeTable) {
    // Wraps one text node in the given number of blockquotes. The limit lies somewhere between the
    // two depths used: 3 levels give "deep", 70 give an empty string and no failure.
    auto nested = [](int depth) {
        std::string doc = R"({"type":"doc","content":[)";
        for (int i = 0; i < depth; ++i)
            doc += R"({"type":"blockquote","content":[)";
        doc += R"({"type":"text","text":"deep"})";
        for (int i = 0; i < depth; ++i)
            doc += "]}";
        return doc + "]}";
    };
    struct Case {
        std::string document;
        std::string_view plain_text;
    };
    // Blocks are joined by a line feed and the ends of the joined text are trimmed, not each
    // block: the filename " f " before "x" gives "f \nx", its inner space kept. Trimming covers
    // the no-break and ideographic spaces too, while a carriage return inside stays. A text node's
    // own content is ignored, so "b" never follows "a".
    Case const cases[] = {
        {nested(70), ""},
        {nested(3), "deep"},
        {R"({"type":"doc","content":[{"type":"heading","content":[{"type":"text","text":"T"}]},{"type":"paragraph","content":[{"type":"text","text":"p"}]}]})",
         "T\np"},
        {R"({"type":"doc","content":[{"type":"image","attrs":{}},{"type":"image","attrs":{"alt":""}},{"type":"text","text":"x"}]})",
         "x"},
        {R"({"type":"doc","content":[{"type":"image","attrs":{"alt":"a"}},{"type":"text","text":"x"}]})", "a\nx"},
        {R"({"type":"doc","content":[{"type":"attachment","attrs":{"filename":"   "}},{"type":"text","text":"x"}]})",
         "x"},
        {R"({"type":"doc","content":[{"type":"attachment","attrs":{"filename":" f "}},{"type":"text","text":"x"}]})",
         "f \nx"},
        {R"({"type":"doc","content":[{"type":"text","text":"a","content":[{"type":"text","text":"b"}]}]})", "a"},
        {R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"a"},{"type":"hardBreak"},{"type":"text","text":"b"}]}]})",
         "a\nb"},
        {"{\"type\":\"doc\",\"content\":[{\"type\":\"text\",\"text\":\"\\u00a0 x\\ry\\u3000\"}]}", "x\ry"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(plain(c.document), c.plain_text) << c.document;
}

TEST(ProseDoc, FromValueLossyKeepsOnlyDocuments) {
    struct Case {
        std::string_view value;
        std::string_view held;
    };
    // The type must be exactly "doc", in lower case, and content, if present, must be an array;
    // otherwise an empty document takes its place. A document without content is kept as it is,
    // and so are unknown keys such as "z".
    Case const cases[] = {
        {"5", R"({"content":[],"type":"doc"})"},
        {R"("doc")", R"({"content":[],"type":"doc"})"},
        {"null", R"({"content":[],"type":"doc"})"},
        {R"({"type":"paragraph"})", R"({"content":[],"type":"doc"})"},
        {R"({"type":"Doc"})", R"({"content":[],"type":"doc"})"},
        {R"({"type":"doc","content":"x"})", R"({"content":[],"type":"doc"})"},
        {R"({"type":"doc"})", R"({"type":"doc"})"},
        {R"({"z":1,"type":"doc","content":[]})", R"({"content":[],"type":"doc","z":1})"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(text_of(ProseDoc::from_value_lossy(parse(c.value)).value()), c.held) << c.value;
}

TEST(ProseDoc, FromPlaintextSplitsAtLineFeedsOnly) {
    auto const [empty, empty_text] = from_plaintext("");
    EXPECT_EQ(text_of(empty.value()), R"({"content":[],"type":"doc"})");
    EXPECT_TRUE(empty_text.empty());

    // One line feed separates two empty lines, so there are two paragraphs, and an empty paragraph
    // has no content key. The returned text is the input itself, untrimmed.
    auto const [two, two_text] = from_plaintext("\n");
    EXPECT_EQ(text_of(two.value()), R"({"content":[{"type":"paragraph"},{"type":"paragraph"}],"type":"doc"})");
    EXPECT_EQ(two_text, "\n");

    // Splitting gives "a\r", "" and "b": the carriage return stays with its line, so a text with
    // Windows line ends comes back unchanged.
    auto const [three, three_text] = from_plaintext("a\r\n\nb");
    EXPECT_EQ(text_of(three.value()),
              R"({"content":[{"content":[{"text":"a\r","type":"text"}],"type":"paragraph"},{"type":"paragraph"},)"
              R"({"content":[{"text":"b","type":"text"}],"type":"paragraph"}],"type":"doc"})");
    EXPECT_EQ(three.plain_text(), "a\r\n\nb");

    // Unlike the text returned beside the document, plain_text() trims the ends, so blank outer
    // lines and the indent before "x" are lost while the empty line in the middle stays.
    auto const [padded, padded_text] = from_plaintext("\n  x\n\ny \n\n");
    EXPECT_EQ(padded.plain_text(), "x\n\ny");
}

TEST(ProseDoc, ZeroizeJsonStringsKeepsKeysAndNumbers) {
    ZJson value = parse(R"({"s":"secret","n":3,"a":[1,"t",{"f":true,"g":"u"}],"d":{"type":"doc"}})");
    // Strings are emptied at each depth, "type" included, so the nested value no longer counts as
    // a document. Keys, numbers and booleans stay in place.
    prose::zeroize_json_strings(value);
    EXPECT_EQ(text_of(value), R"({"a":[1,"",{"f":true,"g":""}],"d":{"type":""},"n":3,"s":""})");
    prose::zeroize_json_strings(value);
    EXPECT_EQ(text_of(value), R"({"a":[1,"",{"f":true,"g":""}],"d":{"type":""},"n":3,"s":""})");
}

TEST(ZeroizableBTreeMap, WipeEmptiesTheMap) {
    ZeroizableBTreeMap map;
    // One long and one short value, since common string implementations keep a short one inside
    // the object and a long one on the heap.
    map.entries().emplace("b", std::string(64, 'v'));
    map.entries().emplace("a", "1");
    map.wipe();
    EXPECT_TRUE(map.empty());
    map.wipe();
    EXPECT_TRUE(map.empty());
}

}  // namespace
}  // namespace tavro::vault
