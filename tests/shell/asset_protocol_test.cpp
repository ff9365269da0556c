#include "shell/asset_protocol.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using tavro::shell::answer_asset_request;
using tavro::shell::AssetResponse;
using tavro::shell::AssetScope;
using tavro::shell::ByteRange;
using tavro::shell::OpenFile;
using tavro::shell::RangeRequest;
using testing::HasSubstr;

// Returns the first header whose name matches exactly, case included. A missing header yields
// "(none)", so a failed comparison shows that it was absent rather than empty.
std::string header(AssetResponse const& response, std::string_view name) {
    for (auto const& [key, value] : response.headers) {
        if (key == name) return value;
    }
    return "(none)";
}

// "asset://localhost/" + the path encoded as one URI component, as the page writes it.
std::string asset_uri(std::string_view path) {
    std::string out = "asset://localhost/";
    // Bytes are taken as unsigned because std::isalnum is undefined for negative values, which a
    // plain char could give for non-ASCII names.
    for (unsigned char c : path) {
        // These are the characters encodeURIComponent leaves alone. The slash isn't among them, so
        // /tmp/a becomes %2Ftmp%2Fa and stays a single component.
        bool const plain = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' ||
                           c == '\'' || c == '(' || c == ')';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            // Room for the percent sign, two hex digits and the terminating NUL.
            char encoded[4];
            std::snprintf(encoded, sizeof encoded, "%%%02X", c);
            out += encoded;
        }
    }
    return out;
}

// Gives the body as text whichever form it has. A descriptor is read from offset 0 for
// response.length bytes, which suits whole files. pread leaves the file position alone, so the
// helper can be called repeatedly on one response, and a short read fails the test.
std::string body_text(AssetResponse& response) {
    if (auto* text = std::get_if<std::string>(&response.body)) return *text;
    auto& file = std::get<OpenFile>(response.body);
    std::string out(response.length, '\0');
    EXPECT_EQ(::pread(file.get(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
}

class AssetFiles : public testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests that run in parallel processes out of each
        // other's files.
        m_folder = fs::temp_directory_path() / ("tavro-asset-" + std::to_string(::getpid()) + "-" +
                                                testing::UnitTest::GetInstance()->current_test_info()->name());
        // The name of a parameterised test contains a slash, so the folder can be several levels
        // deep; create_directories makes them all.
        fs::create_directories(m_folder / "a folder");
        // The fixed seed gives the same bytes on each run. Varied content matters because a slice
        // taken at the wrong offset would go unnoticed in a uniform file.
        std::mt19937 random(7);
        // Larger than the 1,024,000 bytes one range may return, so the tests can see the cut.
        m_large.resize(3'000'000);
        for (auto& c : m_large)
            c = static_cast<char>(random());
        write("recording one.bin", m_large);
        // Unencoded, the # and ? in this name would end the path part of the URI early.
        write("a folder/small #1?.txt", "0123456789");
        write("empty.txt", "");
    }
    void TearDown() override { fs::remove_all(m_folder); }

    void write(std::string const& name, std::string const& bytes) {
        std::ofstream(m_folder / name, std::ios::binary) << bytes;
    }
    std::string path(std::string const& name) const { return (m_folder / name).string(); }

    // Leaving out range stands for a request without a Range header, which asks for the whole
    // file.
    AssetResponse request(std::string const& name, std::optional<std::string_view> range = std::nullopt) const {
        return tavro::shell::answer_asset_request(m_scope, asset_uri(path(name)), range);
    }

    fs::path m_folder;
    std::string m_large;
    // The first list allows and the second denies. This default allows every path, so a refusal
    // under it has a reason other than the scope.
    AssetScope m_scope{{"**"}, {}};
};

TEST_F(AssetFiles, ServesAWholeFileWithCorsAndRangeSupport) {
    auto response = request("a folder/small #1?.txt");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "text/plain");
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "tavro-app://localhost");
    EXPECT_EQ(header(response, "Accept-Ranges"), "bytes");
    EXPECT_TRUE(std::holds_alternative<OpenFile>(response.body)) << "whole files stream from the descriptor";
    EXPECT_EQ(body_text(response), "0123456789");
}

TEST_F(AssetFiles, AnswersOneRangeWithPartialContent) {
    auto response = request("recording one.bin", "bytes=100-199");
    EXPECT_EQ(response.status, 206);
    EXPECT_EQ(header(response, "Content-Range"), "bytes 100-199/3000000");
    // Both ends of a range are inclusive: 100-199 is 100 bytes.
    EXPECT_EQ(body_text(response), m_large.substr(100, 100));
}

TEST_F(AssetFiles, CutsAnOpenRangeToTheLimit) {
    // The answer stops after 1,024,000 bytes: 5 + 1,024,000 - 1 = 1,024,004. Content-Range tells
    // the client where to continue.
    auto response = request("recording one.bin", "bytes=5-");
    EXPECT_EQ(response.status, 206);
    EXPECT_EQ(header(response, "Content-Range"), "bytes 5-1024004/3000000");
    EXPECT_EQ(body_text(response), m_large.substr(5, 1'024'000));
}

TEST_F(AssetFiles, AnswersSeveralRangesAsMultipartByteranges) {
    auto response = request("a folder/small #1?.txt", "bytes=0-1, 8-");
    ASSERT_EQ(response.status, 206);
    std::smatch boundary;
    // The boundary isn't known in advance, so it is captured here and used to build the expected
    // body. The match points into response.content_type, which must stay alive and unchanged until
    // the capture is copied.
    ASSERT_TRUE(
        std::regex_match(response.content_type, boundary, std::regex("multipart/byteranges; boundary=([0-9a-f]{32})")))
        << response.content_type;
    auto const b = boundary[1].str();
    // In a file of 10 bytes the open range 8- becomes 8-9. Each part's data is followed by a line
    // break before the next delimiter, and the last delimiter ends with two extra dashes.
    EXPECT_EQ(body_text(response),
              "--" + b + "\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-1/10\r\n\r\n01\r\n" + "--" + b +
                  "\r\nContent-Type: text/plain\r\nContent-Range: bytes 8-9/10\r\n\r\n89\r\n" + "--" + b + "--\r\n");
    // The length covers the part headers and delimiters too, not just the four bytes of file data.
    EXPECT_EQ(response.length, body_text(response).size());
}

TEST_F(AssetFiles, RefusesAnUnsatisfiableRangeWithTheFileLength) {
    // The last valid offset is 9, so a range starting at 10 is already outside.
    for (auto const* range : {"bytes=10-", "bytes=50-60"}) {
        auto response = request("a folder/small #1?.txt", std::string_view(range));
        EXPECT_EQ(response.status, 416) << range;
        EXPECT_EQ(header(response, "Content-Range"), "bytes */10") << range;
        EXPECT_EQ(response.length, 0u);
    }
    // An empty file has no first byte, so even 0-0 can't be satisfied.
    auto empty = request("empty.txt", "bytes=0-0");
    EXPECT_EQ(empty.status, 416);
    EXPECT_EQ(header(empty, "Content-Range"), "bytes */0");
}

struct AssetRefusalCase {
    std::string_view label;
    std::string uri;  // relative to the test folder when it starts with "@"
    int status;
};
// Makes GoogleTest show the label on failure instead of a raw dump of the struct.
void PrintTo(AssetRefusalCase const& c, std::ostream* out) { *out << c.label; }

class AssetRefusal : public AssetFiles, public testing::WithParamInterface<AssetRefusalCase> {};

TEST_P(AssetRefusal, AnswersWithAnEmptyBody) {
    auto const& c = GetParam();
    auto uri = c.uri;
    // The folder's name depends on the process and the running test, so the table can't hold full
    // paths; "@" marks those completed here.
    if (uri.starts_with("@")) uri = asset_uri(path(uri.substr(1)));
    auto response = tavro::shell::answer_asset_request(m_scope, uri, std::nullopt);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.length, 0u);
    EXPECT_EQ(body_text(response), "");
}

// Under the open scope, these refusals come from the path or what it names. The parent step is
// refused although it leads to an existing file, and "etc%2Fpasswd" decodes to a path without a
// leading slash. A path holding a NUL would be cut short there by C file calls. Only the missing
// file gives 404; a folder exists but can't be served, hence 403.
INSTANTIATE_TEST_SUITE_P(Paths, AssetRefusal,
                         testing::Values(AssetRefusalCase{"parent_folder_step", "@a folder/../recording one.bin", 403},
                                         AssetRefusalCase{"relative_path", "asset://localhost/etc%2Fpasswd", 403},
                                         AssetRefusalCase{"nul_byte", "asset://localhost/%2Fetc%2Fpasswd%00.png", 403},
                                         AssetRefusalCase{"another_host", "asset://example.com/%2Fetc%2Fpasswd", 403},
                                         AssetRefusalCase{"missing_file", "@no such file.png", 404},
                                         AssetRefusalCase{"a_folder", "@a folder", 403}),
                         [](auto const& info) { return std::string(info.param.label); });

TEST_F(AssetFiles, RefusesAFifoWithoutWaitingForAWriter) {
    // Without the pipe the request would meet a missing file, so the test stops here if it can't
    // be created.
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    // Nothing ever writes: an open that waits for a writer never comes back, and the test fails
    // on its time limit instead.
    auto response = request("pipe");
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(response.length, 0u);
}

// The scope allows the path, so the refusal rests on what the path names: a device, not a regular
// file.
TEST_F(AssetFiles, RefusesADevice) { EXPECT_EQ(answer_asset_request(m_scope, asset_uri("/dev/null"), {}).status, 403); }

TEST_F(AssetFiles, FollowsALinkOnlyWhenTheScopeHoldsEveryPath) {
    fs::create_symlink(path("a folder/small #1?.txt"), path("a folder/link.txt"));
    EXPECT_EQ(request("a folder/link.txt").status, 200);
    // Within a narrower scope a link could lead anywhere, out of it too.
    m_scope = AssetScope{{path("a folder") + "/**"}, {}};
    // The link and its target both lie inside this scope, yet the link is refused: under a
    // narrower scope links aren't followed at all. The next line shows that the target itself is
    // still served.
    EXPECT_EQ(request("a folder/link.txt").status, 403);
    EXPECT_EQ(request("a folder/small #1?.txt").status, 200);
}

TEST_F(AssetFiles, RefusesARequestForTooManyRanges) {
    // All 1000 ranges lie inside the file, so their number alone causes the refusal.
    std::string many = "bytes=";
    for (int i = 0; i < 1000; ++i)
        many += (i == 0 ? "" : ",") + std::to_string(i) + "-" + std::to_string(i);
    auto response = request("recording one.bin", many);
    EXPECT_EQ(response.status, 416);
    EXPECT_EQ(header(response, "Content-Range"), "bytes */3000000");
    EXPECT_EQ(response.length, 0u);
}

TEST_F(AssetFiles, RefusesAPathOutsideTheScope) {
    // key.secret matches both lists and is refused, so a deny pattern wins over an allow pattern.
    // The recording fails differently: no allow pattern covers it.
    m_scope = AssetScope{{path("a folder") + "/**"}, {"**/*.secret"}};
    write("a folder/key.secret", "k");
    EXPECT_EQ(request("a folder/small #1?.txt").status, 200);
    EXPECT_EQ(request("recording one.bin").status, 403);
    EXPECT_EQ(request("a folder/key.secret").status, 403);
}

TEST_F(AssetFiles, RefusesAFileTheUserMayNotRead) {
    // Permission bits don't stop root, so the file below would be served and the check would mean
    // nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    write("locked.txt", "x");
    fs::permissions(path("locked.txt"), fs::perms::none);
    // An unreadable file gives 403, which sets it apart from a missing one at 404.
    EXPECT_EQ(request("locked.txt").status, 403);
}

// One Range header read against a file of the given length. Both ends in ranges are inclusive, and
// the list is empty unless kind is Ranges.
struct RangeCase {
    std::string_view label;
    std::string_view header;
    std::uint64_t length;
    RangeRequest::Kind kind;
    std::vector<ByteRange> ranges;
};
void PrintTo(RangeCase const& c, std::ostream* out) { *out << c.label; }

class RangeHeader : public testing::TestWithParam<RangeCase> {};

// "bytes=0-0,2-2,..." with `count` one-byte ranges, and those ranges.
std::string one_byte_ranges(int count) {
    std::string header = "bytes=";
    // Using even offsets leaves a gap between neighbours, so the ranges can't be merged into
    // fewer.
    for (int i = 0; i < count; ++i)
        header += (i == 0 ? "" : ",") + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    return header;
}
// Has to use the same offsets as one_byte_ranges, since the tests compare the parser's result for
// that header with this list.
std::vector<ByteRange> one_byte_range_list(int count) {
    std::vector<ByteRange> ranges;
    for (int i = 0; i < count; ++i)
        ranges.push_back({static_cast<std::uint64_t>(2 * i), static_cast<std::uint64_t>(2 * i)});
    return ranges;
}
// Kept in named constants because RangeCase holds just a view of the header; a temporary string
// would be gone before the test runs.
std::string const kSixteenRanges = one_byte_ranges(16);
std::string const kSeventeenRanges = one_byte_ranges(17);

TEST_P(RangeHeader, IsReadAgainstTheFileLength) {
    auto const& c = GetParam();
    auto const parsed = tavro::shell::parse_range_header(c.header, c.length);
    EXPECT_EQ(parsed.kind, c.kind);
    EXPECT_EQ(parsed.ranges, c.ranges);
}

using Kind = RangeRequest::Kind;
// Headers that are malformed or use another unit are Ignored; well-formed ones with no byte inside
// the file are Unsatisfiable. A suffix counts from the end: -10 of 100 bytes is 90-99, and -500
// gives the whole file. At most sixteen ranges are accepted, counted as written: against a file of
// one byte only 0-0 would remain, yet seventeen are still refused.
INSTANTIATE_TEST_SUITE_P(
    Headers, RangeHeader,
    testing::Values(RangeCase{"closed", "bytes=0-9", 100, Kind::Ranges, {{0, 9}}},
                    RangeCase{"open_end", "bytes=90-", 100, Kind::Ranges, {{90, 99}}},
                    RangeCase{"suffix", "bytes=-10", 100, Kind::Ranges, {{90, 99}}},
                    RangeCase{"suffix_longer_than_file", "bytes=-500", 100, Kind::Ranges, {{0, 99}}},
                    RangeCase{"end_past_the_file_is_clipped", "bytes=50-5000", 100, Kind::Ranges, {{50, 99}}},
                    RangeCase{"cut_to_the_limit", "bytes=0-2000000", 3'000'000, Kind::Ranges, {{0, 1'023'999}}},
                    RangeCase{"several_with_spaces", "bytes= 0-1 , 5-6", 10, Kind::Ranges, {{0, 1}, {5, 6}}},
                    RangeCase{"unit_in_other_case", "Bytes=0-0", 10, Kind::Ranges, {{0, 0}}},
                    RangeCase{"unsatisfiable_keeps_the_satisfiable", "bytes=0-0,50-60", 10, Kind::Ranges, {{0, 0}}},
                    RangeCase{"start_at_length", "bytes=10-", 10, Kind::Unsatisfiable, {}},
                    RangeCase{"zero_suffix", "bytes=-0", 10, Kind::Unsatisfiable, {}},
                    RangeCase{"empty_file", "bytes=0-", 0, Kind::Unsatisfiable, {}},
                    RangeCase{"other_unit", "items=0-1", 10, Kind::Ignored, {}},
                    RangeCase{"reversed", "bytes=5-1", 10, Kind::Ignored, {}},
                    RangeCase{"not_a_number", "bytes=a-1", 10, Kind::Ignored, {}},
                    RangeCase{"no_dash", "bytes=5", 10, Kind::Ignored, {}},
                    RangeCase{"overflow", "bytes=99999999999999999999-", 10, Kind::Ignored, {}},
                    RangeCase{"as_many_ranges_as_allowed", kSixteenRanges, 100, Kind::Ranges, one_byte_range_list(16)},
                    RangeCase{"one_range_too_many", kSeventeenRanges, 100, Kind::Unsatisfiable, {}},
                    RangeCase{"too_many_even_when_none_fits", kSeventeenRanges, 1, Kind::Unsatisfiable, {}}),
    [](auto const& info) { return std::string(info.param.label); });

struct GlobCase {
    std::string_view label;
    std::string_view pattern;
    std::string_view path;
    bool matches;
};
void PrintTo(GlobCase const& c, std::ostream* out) { *out << c.label; }

class AssetGlob : public testing::TestWithParam<GlobCase> {};

// Calls the matcher directly with strings, so no file has to exist at these paths.
TEST_P(AssetGlob, MatchesWithinAndAcrossFolders) {
    auto const& c = GetParam();
    EXPECT_EQ(tavro::shell::glob_match(c.pattern, c.path), c.matches);
}

INSTANTIATE_TEST_SUITE_P(Patterns, AssetGlob,
                         testing::Values(GlobCase{"everything", "**", "/home/u/a b/c.mp4", true},
                                         GlobCase{"star_stays_in_folder", "/home/*/c.mp4", "/home/u/x/c.mp4", false},
                                         GlobCase{"star_in_folder", "/home/*/c.mp4", "/home/u/c.mp4", true},
                                         GlobCase{"double_star_crosses", "/home/**/c.mp4", "/home/u/x/c.mp4", true},
                                         GlobCase{"double_star_slash_matches_no_folder", "/home/**/c.mp4",
                                                  "/home/c.mp4", true},
                                         GlobCase{"question_mark_one_character", "/tmp/?.txt", "/tmp/a.txt", true},
                                         GlobCase{"question_mark_not_a_slash", "/tmp/?a.txt", "/tmp//a.txt", false},
                                         GlobCase{"suffix", "**/*.secret", "/x/y/key.secret", true},
                                         GlobCase{"prefix_only_is_not_enough", "/home/u", "/home/u/file", false}),
                         [](auto const& info) { return std::string(info.param.label); });

}  // namespace
