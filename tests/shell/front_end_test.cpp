/*
 * Checks how the page packed into the program is served over its own URL scheme. TestTable
 * compresses a few small files into one blob, and its files() gives serve_front_end a
 * FrontEndFiles, from which it picks a file for the URI or falls back to the application page,
 * then sets the type and the policy header. compose_policy and front_end_mime_type are also tested
 * alone. The last tests use the table built into the program: they check its order, sizes and
 * hashes, and that certain texts stay out of the scripts loaded first.
 */
#include "shell/front_end.hpp"

#include <brotli/encode.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/service_urls.hpp"

namespace {

using tavro::shell::FrontEndEntry;
using tavro::shell::FrontEndFiles;
using tavro::shell::FrontEndPolicy;
using tavro::shell::HtmlHashes;
using tavro::shell::SchemeResponse;
using testing::HasSubstr;
using testing::Not;

std::string brotli(std::string const& bytes) {
    // size goes in as the capacity of the buffer and comes back as the number of bytes written,
    // which is why the buffer is cut down afterwards.
    std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 64;
    std::string out(size, '\0');
    EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, bytes.size(),
                                      reinterpret_cast<std::uint8_t const*>(bytes.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

using Files = std::map<std::string, std::string>;

// A small page table built the way the packer builds the real one.
class TestTable {
public:
    // `damaged` files get a stream cut in half.
    explicit TestTable(Files const& files, std::set<std::string> const& damaged = {},
                       std::vector<std::string> hashes = {"'sha256-AAAA'", "'sha256-BBBB'"})
        : m_hash_texts(std::move(hashes)) {
        for (auto const& [path, bytes] : files) {
            auto stream = brotli(bytes);
            // Half a stream can't be decoded, which lets a test have an entry that is listed but
            // unreadable.
            if (damaged.contains(path)) stream.resize(stream.size() / 2);
            m_paths.push_back(path);
            // Records where the stream will begin and how long it is. The offset has to be taken
            // before the stream is appended: streams of 30 and 20 bytes give the pairs (0, 30) and
            // (30, 20).
            m_offsets.emplace_back(m_blob.size(), stream.size());
            m_blob += stream;
        }
        // Runs after m_paths is complete, because growing a vector moves its strings and would
        // break any view of a path taken earlier.
        for (std::size_t i = 0; i < m_paths.size(); ++i) {
            m_entries.push_back(FrontEndEntry{m_paths[i], m_offsets[i].first, m_offsets[i].second, 0});
            // Pages are listed without inline hashes of their own, so the policy gets just the
            // hashes shared by the table.
            if (m_paths[i].ends_with(".html")) m_html.push_back(HtmlHashes{m_paths[i], {}});
        }
        m_hashes.assign(m_hash_texts.begin(), m_hash_texts.end());
    }

    // The blob is passed as a pointer and a length, so the table has to stay alive while the
    // result is in use.
    FrontEndFiles files() const {
        return FrontEndFiles(m_entries, {reinterpret_cast<std::uint8_t const*>(m_blob.data()), m_blob.size()}, m_hashes,
                             m_html);
    }

private:
    std::vector<std::string> m_paths;
    std::vector<std::pair<std::size_t, std::size_t>> m_offsets;
    std::string m_blob;
    std::vector<FrontEndEntry> m_entries;
    std::vector<std::string> m_hash_texts;
    std::vector<std::string_view> m_hashes;
    std::vector<HtmlHashes> m_html;
};

std::string const kIndex = "<!doctype html><title>app</title><div id=root></div>";

// Built on first use and shared by the tests. The binary bodies give their length explicitly,
// since a plain literal would end at the first zero byte. broken-abc12345.js is in the table with
// a damaged stream, so that a request for it can show what happens to an unreadable entry.
TestTable const& page() {
    static TestTable const table(
        Files{
            {"/index.html", kIndex},
            {"/about.html", "<p>about</p>"},
            {"/docs/index.html", "<p>docs</p>"},
            {"/assets/app-abc12345.js", "export const app = 1;"},
            {"/assets/font-abc12345.woff2", std::string("wOF2\0\1\0\0rest", 12)},
            {"/assets/font-abc12345.woff", std::string("wOFF\0\1\0\0rest", 12)},
            {"/assets/editor-abc12345.ttf", std::string("\0\1\0\0\0\x10rest", 10)},
            {"/assets/decoder-abc12345.wasm", std::string("\0asm\1\0\0\0", 8)},
            {"/assets/logo-abc12345.svg", "<?xml version=\"1.0\"?><svg/>"},
            {"/build-manifest.json", R"({"commit":"x"})"},
            {"/assets/broken-abc12345.js", "export const broken = 'a long enough body';"},
        },
        {"/assets/broken-abc12345.js"});
    return table;
}

FrontEndPolicy const kPolicy{"default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'", {}};

// The text (none) marks an absent header, which keeps it apart from one sent with an empty value.
// Names are compared exactly, capitals included.
std::string header(SchemeResponse const& response, std::string_view name) {
    for (auto const& [key, value] : response.headers) {
        if (key == name) return value;
    }
    return "(none)";
}

struct ServeCase {
    std::string_view label;
    std::string_view uri;
    std::string expected_body;
    std::string_view expected_type;
    bool policy_header;
};
// googletest prints the parameter through this when a case fails; without it the struct would be
// shown as raw bytes.
void PrintTo(ServeCase const& c, std::ostream* out) { *out << c.label; }

class ServeFrontEnd : public testing::TestWithParam<ServeCase> {};

TEST_P(ServeFrontEnd, AnswersWithTheFileItsRulesPick) {
    auto const& c = GetParam();
    auto const files = page().files();
    auto const response = tavro::shell::serve_front_end(files, c.uri, kPolicy);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, c.expected_body);
    EXPECT_EQ(response.content_type, c.expected_type);
    EXPECT_EQ(header(response, "Content-Type"), c.expected_type);
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "tavro-app://localhost");
    EXPECT_EQ(header(response, "Content-Security-Policy") != "(none)", c.policy_header);
}

// A path is looked up as it stands, with .html appended and as a folder holding index.html; if
// nothing matches, the application page answers. So /about gives about.html, /docs/ loses its
// slash and gives docs/index.html, and /settings/profile ends at the application page. Query and
// fragment are cut off and %2D is decoded to a hyphen before the lookup. The policy header depends
// on the file served but the type on the path requested, so a script that is absent arrives as the
// application page typed text/javascript, with a policy.
INSTANTIATE_TEST_SUITE_P(
    Requests, ServeFrontEnd,
    testing::Values(ServeCase{"root", "tavro-app://localhost/", kIndex, "text/html", true},
                    ServeCase{"empty_path", "tavro-app://localhost", kIndex, "text/html", true},
                    ServeCase{"page_route_falls_back_to_the_app", "tavro-app://localhost/settings/profile", kIndex,
                              "text/html", true},
                    ServeCase{"query_and_fragment_play_no_part", "tavro-app://localhost/assets/app-abc12345.js?v=2#top",
                              "export const app = 1;", "text/javascript", false},
                    ServeCase{"percent_encoded_path", "tavro-app://localhost/assets/app%2Dabc12345.js",
                              "export const app = 1;", "text/javascript", false},
                    ServeCase{"trailing_slash_is_dropped_then_falls_back", "tavro-app://localhost/assets/", kIndex,
                              "text/html", true},
                    ServeCase{"dot_html_appended", "tavro-app://localhost/about", "<p>about</p>", "text/html", true},
                    ServeCase{"folder_index", "tavro-app://localhost/docs/", "<p>docs</p>", "text/html", true},
                    ServeCase{"woff2_by_content", "tavro-app://localhost/assets/font-abc12345.woff2",
                              std::string("wOF2\0\1\0\0rest", 12), "application/font-woff", false},
                    ServeCase{"woff_by_content", "tavro-app://localhost/assets/font-abc12345.woff",
                              std::string("wOFF\0\1\0\0rest", 12), "application/font-woff", false},
                    ServeCase{"truetype_by_content", "tavro-app://localhost/assets/editor-abc12345.ttf",
                              std::string("\0\1\0\0\0\x10rest", 10), "application/font-sfnt", false},
                    ServeCase{"wasm_by_content", "tavro-app://localhost/assets/decoder-abc12345.wasm",
                              std::string("\0asm\1\0\0\0", 8), "application/wasm", false},
                    ServeCase{"svg_by_extension_before_content", "tavro-app://localhost/assets/logo-abc12345.svg",
                              "<?xml version=\"1.0\"?><svg/>", "image/svg+xml", false},
                    ServeCase{"json", "tavro-app://localhost/build-manifest.json", R"({"commit":"x"})",
                              "application/json", false},
                    // The type follows the requested path even when the fallback served the app page.
                    ServeCase{"missing_module_gets_the_app_typed_as_script",
                              "tavro-app://localhost/assets/gone-abc12345.js", kIndex, "text/javascript", true},
                    ServeCase{"damaged_stream_counts_as_missing", "tavro-app://localhost/assets/broken-abc12345.js",
                              kIndex, "text/javascript", true},
                    ServeCase{"another_scheme_gets_the_app", "https://localhost/assets/app-abc12345.js", kIndex,
                              "text/html", true}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(ServeFrontEnd, AnswersFiveHundredWhenEvenTheAppPageIsMissing) {
    // Without /index.html the last fallback fails too. The message names the path without its
    // leading slash, and the cross-origin header is still sent, but no policy is.
    TestTable const table(Files{{"/assets/app-abc12345.js", "x"}});
    auto const response = tavro::shell::serve_front_end(table.files(), "tavro-app://localhost/settings", kPolicy);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "asset not found: settings");
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "tavro-app://localhost");
    EXPECT_EQ(header(response, "Content-Security-Policy"), "(none)");
}

// The configured policy already holds 'self' in script-src, so the hashes are added behind it and
// 'self' is not repeated. The other directives come through unchanged.
TEST(ServeFrontEnd, PutsEveryScriptHashAfterOneSelfInTheScriptSources) {
    auto const response = tavro::shell::serve_front_end(page().files(), "tavro-app://localhost/index.html", kPolicy);
    EXPECT_EQ(header(response, "Content-Security-Policy"),
              "default-src 'self'; script-src 'self' 'sha256-AAAA' 'sha256-BBBB'; style-src 'self' 'unsafe-inline'");
}

TEST(ServeFrontEnd, SendsNoPolicyHeaderWhenTheConfigurationHasNone) {
    auto const response = tavro::shell::serve_front_end(page().files(), "tavro-app://localhost/", FrontEndPolicy{});
    EXPECT_EQ(response.body, kIndex);
    EXPECT_EQ(header(response, "Content-Security-Policy"), "(none)");
}

TEST(ServeFrontEnd, GivesEachNoncePlaceholderAFreshNumberInPageAndPolicy) {
    // The table has no script hashes, so the nonces come directly after 'self' and the exact text
    // can be compared.
    TestTable const table(
        Files{{"/index.html",
               "<script nonce=\"__TAVRO_SCRIPT_NONCE__\"></script><script nonce=\"__TAVRO_SCRIPT_NONCE__\">"
               "</script><style nonce=\"__TAVRO_STYLE_NONCE__\"></style>"}},
        {}, {});
    auto const response = tavro::shell::serve_front_end(table.files(), "tavro-app://localhost/", kPolicy);
    std::regex const nonce("nonce=\"(\\d+)\"");
    std::vector<std::string> numbers;
    for (auto it = std::sregex_iterator(response.body.begin(), response.body.end(), nonce);
         it != std::sregex_iterator(); ++it) {
        numbers.push_back((*it)[1]);
    }
    ASSERT_EQ(numbers.size(), 3u) << response.body;
    // The same placeholder occurs twice and must get two different numbers. The policy then lists
    // both in the order in which they appear in the page.
    EXPECT_NE(numbers[0], numbers[1]);
    auto const policy = header(response, "Content-Security-Policy");
    EXPECT_THAT(policy, HasSubstr("script-src 'self' 'nonce-" + numbers[0] + "' 'nonce-" + numbers[1] + "'"));
    EXPECT_THAT(policy, HasSubstr("style-src 'self' 'unsafe-inline' 'nonce-" + numbers[2] + "'"));
}

TEST(ServeFrontEnd, LeavesPlaceholdersAndScriptsAloneWhenAdditionsAreOff) {
    TestTable const table(Files{{"/index.html", "<script nonce=\"__TAVRO_SCRIPT_NONCE__\"></script>"}});
    FrontEndPolicy policy = kPolicy;
    // Both additions are off. The table still has its two default hashes, so an unchanged policy
    // shows that these are held back along with the nonces.
    policy.additions = {false, false};
    auto const response = tavro::shell::serve_front_end(table.files(), "tavro-app://localhost/", policy);
    EXPECT_THAT(response.body, HasSubstr("__TAVRO_SCRIPT_NONCE__"));
    EXPECT_EQ(header(response, "Content-Security-Policy"), *kPolicy.content_security_policy);
}

// The page of a test build learns the stand-in's origin from the backend at run time.
class ServeTestOrigin : public testing::Test {
protected:
    // The override lives outside the fixture and would otherwise leak into later tests, one of
    // which starts by expecting a page without the meta tag.
    void TearDown() override { tavro::set_service_origin_for_testing(std::nullopt); }
};

TEST_F(ServeTestOrigin, WritesTheOverrideAtTheTopOfEachPagesHeadOnly) {
    TestTable const table(
        Files{{"/index.html", "<!doctype html><html><head lang=en><script src=/a.js></script></head>"},
              {"/assets/app-abc12345.js", "const page = '<head>';"}},
        {}, {});
    tavro::set_service_origin_for_testing("http://127.0.0.1:40123/");
    auto const page = tavro::shell::serve_front_end(table.files(), "tavro-app://localhost/", kPolicy);
    // The tag goes in after the complete opening head tag, attributes included, and before the
    // first script, so it is there when that script runs. The slash at the end of the origin is
    // dropped.
    EXPECT_EQ(page.body,
              "<!doctype html><html><head lang=en><meta name=\"tavro-test-service-origin\" "
              "content=\"http://127.0.0.1:40123\"><script src=/a.js></script></head>");
    auto const script =
        tavro::shell::serve_front_end(table.files(), "tavro-app://localhost/assets/app-abc12345.js", kPolicy);
    // The script contains the text of a head tag and must come through byte for byte: the
    // insertion depends on the file being a page, not on the text alone.
    EXPECT_EQ(script.body, "const page = '<head>';");
}

TEST_F(ServeTestOrigin, EscapesTheOriginAndLeavesThePageAloneWithoutOne) {
    TestTable const table(Files{{"/index.html", "<head></head>"}}, {}, {});
    auto const plain = tavro::shell::serve_front_end(table.files(), "tavro-app://localhost/", kPolicy);
    EXPECT_EQ(plain.body, "<head></head>");
    // The quote would end the attribute and the brackets could start a tag, so they and the
    // ampersand come out as entities.
    tavro::set_service_origin_for_testing(R"(http://x"><script>&)");
    auto const page = tavro::shell::serve_front_end(table.files(), "tavro-app://localhost/", kPolicy);
    EXPECT_EQ(
        page.body,
        R"(<head><meta name="tavro-test-service-origin" content="http://x&quot;&gt;&lt;script&gt;&amp;"></head>)");
}

struct PolicyCase {
    std::string_view label;
    std::string_view policy;
    std::vector<std::string_view> hashes;
    std::string_view expected;
};
void PrintTo(PolicyCase const& c, std::ostream* out) { *out << c.label; }

class ComposePolicy : public testing::TestWithParam<PolicyCase> {};

TEST_P(ComposePolicy, AddsHashesToScriptSources) {
    auto const& c = GetParam();
    // The three arguments left empty keep this test to the hashes alone.
    EXPECT_EQ(tavro::shell::compose_policy(c.policy, {}, {}, {}, c.hashes), c.expected);
}

// A script-src that is absent is appended with 'self' as its first source; one that exists gets
// 'self' only if it lacks it, so blob: becomes blob: 'self' 'sha256-A'. The policy is also taken
// apart and rejoined, which reduces runs of spaces and stray semicolons to single separators even
// when there is nothing to add.
INSTANTIATE_TEST_SUITE_P(
    Policies, ComposePolicy,
    testing::Values(
        PolicyCase{"creates_missing_script_src",
                   "default-src 'self'",
                   {"'sha256-A'"},
                   "default-src 'self'; script-src 'self' 'sha256-A'"},
        PolicyCase{"keeps_one_self", "script-src 'self' blob:", {"'sha256-A'"}, "script-src 'self' blob: 'sha256-A'"},
        PolicyCase{"adds_self_when_absent", "script-src blob:", {"'sha256-A'"}, "script-src blob: 'self' 'sha256-A'"},
        PolicyCase{"nothing_to_add_changes_nothing", "default-src 'self'", {}, "default-src 'self'"},
        PolicyCase{"normalises_spacing_and_empty_parts",
                   " default-src   'self' ;; img-src data: ;",
                   {},
                   "default-src 'self'; img-src data:"}),
    [](auto const& info) { return std::string(info.param.label); });

struct MimeCase {
    std::string_view label;
    std::string_view path;
    std::string bytes;
    std::string_view expected;
};
void PrintTo(MimeCase const& c, std::ostream* out) { *out << c.label; }

class FrontEndMimeType : public testing::TestWithParam<MimeCase> {};

TEST_P(FrontEndMimeType, FollowsContentThenExtension) {
    auto const& c = GetParam();
    EXPECT_EQ(tavro::shell::front_end_mime_type(c.path, c.bytes), c.expected);
}

// Content is checked before the extension, so PNG bytes in a.txt give image/png, with svg as the
// exception. Many cases have an empty body to leave the extension as the sole clue. An extension
// that is unknown or absent gives text/html, and a dot counts only after the last slash:
// v1.2/readme has no extension.
INSTANTIATE_TEST_SUITE_P(
    Files, FrontEndMimeType,
    testing::Values(MimeCase{"css", "a.css", "body{}", "text/css"}, MimeCase{"less", "a.less", "", "text/css"},
                    MimeCase{"sass", "a.sass", "", "text/css"}, MimeCase{"styl", "a.styl", "", "text/css"},
                    MimeCase{"csv", "a.csv", "a,b", "text/csv"},
                    MimeCase{"ico", "a.ico", "", "image/vnd.microsoft.icon"},
                    MimeCase{"mjs", "pdf.worker.mjs", "export{}", "text/javascript"},
                    MimeCase{"jsonld", "a.jsonld", "{}", "application/ld+json"},
                    MimeCase{"mp4_by_extension", "a.mp4", "", "video/mp4"},
                    MimeCase{"bin", "a.bin", "", "application/octet-stream"},
                    MimeCase{"rtf", "a.rtf", "", "application/rtf"}, MimeCase{"txt", "a.txt", "hi", "text/plain"},
                    MimeCase{"unknown_extension", "a.xyz", "", "text/html"},
                    MimeCase{"no_extension", "settings", "", "text/html"},
                    MimeCase{"dot_in_a_folder_only", "v1.2/readme", "", "text/html"},
                    MimeCase{"png_content_beats_extension", "a.txt", "\x89PNG\r\n\x1a\n....", "image/png"},
                    MimeCase{"svg_extension_beats_content", "a.svg", "\x89PNG\r\n\x1a\n....", "image/svg+xml"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(FrontEndFiles, ListsScriptHashesThenThePagesOwn) {
    std::vector<std::string_view> const scripts{"'sha256-A'", "'sha256-B'"};
    std::vector<std::string_view> const inline_hashes{"'sha256-I'"};
    std::vector<HtmlHashes> const html{{"/index.html", inline_hashes}};
    FrontEndFiles const files({}, {}, scripts, html);
    EXPECT_THAT(files.hashes("/index.html"), testing::ElementsAre("'sha256-A'", "'sha256-B'", "'sha256-I'"));
    EXPECT_THAT(files.hashes("/other.html"), testing::ElementsAre("'sha256-A'", "'sha256-B'"));
}

// The table the build packed from the page: every file decodes to its size, every script has its
// hash, and the application page is there.
TEST(EmbeddedFrontEnd, HoldsTheWholePageWithOneHashPerScript) {
    auto const& files = tavro::shell::embedded_front_end();
    ASSERT_FALSE(files.entries().empty());
    std::size_t scripts = 0;
    // Starts as an empty view, which sorts before any non-empty path, so the first entry passes
    // the strict comparison.
    std::string_view previous;
    for (auto const& entry : files.entries()) {
        EXPECT_LT(previous, entry.path) << "the table is sorted without duplicates";
        previous = entry.path;
        auto const bytes = files.get(entry.path);
        ASSERT_TRUE(bytes) << entry.path;
        // original_size is the length after decompression, so this catches a stream that decodes
        // to something shorter or longer than the table says.
        EXPECT_EQ(bytes->size(), entry.original_size) << entry.path;
        if (entry.path.ends_with(".js") || entry.path.ends_with(".mjs")) ++scripts;
    }
    EXPECT_TRUE(files.get("/index.html"));
    auto const hashes = files.hashes("/index.html");
    // The scripts were counted in the loop above, .js and .mjs alike. Equality also leaves no room
    // for inline hashes of the application page's own, as those would be added to the same list.
    EXPECT_EQ(hashes.size(), scripts);
    for (auto hash : hashes) {
        // SHA-256 gives 32 bytes, which base64 writes as 43 characters and one = of padding.
        EXPECT_THAT(std::string(hash), testing::MatchesRegex("'sha256-[A-Za-z0-9+/]{43}='"));
    }
    EXPECT_TRUE(std::is_sorted(hashes.begin(), hashes.end()));
}

// What the window loads before anything is opened: the entry script and the modules it preloads.
std::vector<std::string> first_load_scripts(tavro::shell::FrontEndFiles const& files) {
    auto const page = files.get("/index.html");
    if (!page) {
        // An empty result is also what a page without scripts gives; the caller treats both as a
        // failure.
        return {};
    }
    // The regex iterators point into this string, so it has to be a named variable that lives
    // through the loop.
    std::string const html(page->begin(), page->end());
    // The [^>]* part keeps the search inside one tag, and the group captures the path alone. A
    // link tag whose href is a .js path under /assets/ counts whatever its rel says.
    std::regex const script(R"re(<(?:script|link)[^>]*(?:src|href)="(/assets/[^"]+\.js)")re");
    std::vector<std::string> first_load;
    for (std::sregex_iterator it(html.begin(), html.end(), script), end; it != end; ++it) {
        first_load.push_back((*it)[1]);
    }
    return first_load;
}

// Each text belongs to code the first screen does not draw, which loads on first use. The employee
// editor and its credential flows are left to the first "New employee"; the markdown parser to the
// first chat with messages; the agent session code to the first session; the chat's turn machinery
// and the tools' routes to the first turn and tool call; the employees' run runtime and chat mirror
// to the first run and roster; the server cache to the skills explorer; the chat's message list, with
// the virtual list, to the first chat that shows messages.
struct LaterText {
    std::string_view area;
    // Searched for byte by byte in the unpacked scripts, so it has to be copied exactly as the
    // page's code has it.
    std::string_view text;

    friend void PrintTo(LaterText const& later, std::ostream* out) {
        *out << later.area << ": \"" << later.text << '"';
    }
};

class FirstLoad : public testing::TestWithParam<LaterText> {};

TEST_P(FirstLoad, LeavesTheTextToItsFirstUse) {
    auto const& files = tavro::shell::embedded_front_end();
    auto const first_load = first_load_scripts(files);
    ASSERT_FALSE(first_load.empty()) << "no entry script in /index.html";
    bool found_anywhere = false;
    // Goes through the whole table and not just the first scripts, because the test has to prove
    // two things: some script holds the text, and none of the scripts that hold it loads first.
    for (auto const& entry : files.entries()) {
        if (!entry.path.ends_with(".js")) {
            continue;
        }
        auto const bytes = files.get(entry.path);
        ASSERT_TRUE(bytes) << entry.path;
        std::string const text(bytes->begin(), bytes->end());
        if (text.find(GetParam().text) == std::string::npos) {
            continue;
        }
        found_anywhere = true;
        EXPECT_EQ(std::find(first_load.begin(), first_load.end(), std::string(entry.path)), first_load.end())
            << entry.path << " loads with the first screen and holds \"" << GetParam().text << '"';
    }
    // A text no script holds any more would pass whatever the first load holds.
    EXPECT_TRUE(found_anywhere) << "no script of the page holds \"" << GetParam().text << '"';
}

// An area may occur several times, as employee_editor does, so the index is added to keep the test
// names unique: employee_editor_0, employee_editor_1 and so on.
INSTANTIATE_TEST_SUITE_P(
    EmbeddedFrontEnd, FirstLoad,
    testing::Values(LaterText{"employee_editor", "Deploy employee"},
                    LaterText{"employee_editor", "Continue to approval"},
                    LaterText{"employee_editor", "no longer appears in the deployments list"},
                    LaterText{"employee_editor", "The approval request does not belong to this Employee."},
                    LaterText{"agent_transcript", "Subagent transcript"},
                    LaterText{"code_highlighter", "Could not find the language"},
                    LaterText{"archived_employee", "This archived employee is no longer available."},
                    LaterText{"skills_explorer", "Skill sync attention needed"},
                    LaterText{"mission_lists", "Sign in to load Tavro Models."},
                    LaterText{"vault_import", "Needs email and password fields"},
                    LaterText{"qr_writer", "The amount of data is too big to be stored in a QR Code"},
                    LaterText{"markdown_parser", "input parameter is undefined or null"},
                    LaterText{"agent_prompting", "Worker-drop recovery exceeded the restart budget."},
                    LaterText{"agent_compaction", "No older transcript prefix was available to summarize."},
                    LaterText{"agent_live_transcript", "publisher tools are off because your Tavro session expired."},
                    LaterText{"chat_turns", "Tavro Models could not load its current model catalog."},
                    LaterText{"chat_tool_loop", "call tavro_web_fetch with a search-engine URL built from the query"},
                    LaterText{"chat_tool_routes", "the settlement receipt was missing; refusing an untracked payment"},
                    LaterText{"employee_chat_mirror", "The employee is waiting for approval."},
                    LaterText{"employee_run_runtime", "Failed to start employee run: "},
                    LaterText{"server_cache", "No QueryClient set, use QueryClientProvider to set one"},
                    LaterText{"message_list", "your feedback helps Tavro avoid poor models"}),
    [](auto const& info) { return std::string(info.param.area) + "_" + std::to_string(info.index); });

}  // namespace
