#include "shell/deep_links.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro::shell {
namespace {

struct LinkCase {
    std::string_view label;
    std::vector<std::string> arguments;
    std::vector<std::string> expected;
};

class DeepLinkUrlsTest : public testing::TestWithParam<LinkCase> {};

TEST_P(DeepLinkUrlsTest, KeepsTheLinksOfTheSchemes) {
    std::vector<std::string> const schemes{"tavro"};
    EXPECT_EQ(deep_link_urls(GetParam().arguments, schemes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeepLinkUrlsTest,
    testing::Values(
        LinkCase{"no_arguments", {}, {}}, LinkCase{"program_only", {"/usr/bin/tavro-desktop"}, {}},
        // The desktop may start the program under a name that looks like a link; it is never one.
        LinkCase{"program_name_is_skipped", {"tavro:self", "tavro://open"}, {"tavro://open"}},
        LinkCase{
            "scheme_ignores_case", {"tavro-desktop", "TAVRO://auth/callback?code=1"}, {"TAVRO://auth/callback?code=1"}},
        LinkCase{"keeps_order_and_query",
                 {"tavro-desktop", "tavro://b?x=1", "--flag", "tavro:a"},
                 {"tavro://b?x=1", "tavro:a"}},
        LinkCase{"other_schemes_are_dropped", {"tavro-desktop", "https://tavro.ai", "file:///etc/passwd"}, {}},
        LinkCase{"prefix_of_a_longer_scheme", {"tavro-desktop", "tavrox://open", "tavro+ssh://x"}, {}},
        LinkCase{"no_colon_is_no_link", {"tavro-desktop", "tavro", "tavro/open"}, {}},
        LinkCase{"path_with_colon", {"tavro-desktop", "./tavro:x", "/tmp/tavro:x"}, {}}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(DeepLinkUrls, MatchesAnyOfSeveralSchemes) {
    std::vector<std::string> const schemes{"tavro", "Tavro-Dev"};
    std::vector<std::string> const arguments{"tavro-desktop", "tavro-dev://x", "tavro://y", "mailto:a@b"};
    EXPECT_EQ(deep_link_urls(arguments, schemes), (std::vector<std::string>{"tavro-dev://x", "tavro://y"}));
}

TEST(DeepLinkUrls, MatchesNothingWithoutSchemes) {
    std::vector<std::string> const arguments{"tavro-desktop", "tavro://y"};
    EXPECT_TRUE(deep_link_urls(arguments, {}).empty());
}

TEST(WithoutDeepLinks, KeepsTheProgramAndEveryOtherArgumentInOrder) {
    std::vector<std::string> const schemes{"tavro"};
    std::vector<std::string> const arguments{"tavro://program-name", "--flag", "TAVRO://oauth?code=1", "mailto:a@b",
                                             "tavro:x"};
    EXPECT_EQ(without_deep_links(arguments, schemes),
              (std::vector<std::string>{"tavro://program-name", "--flag", "mailto:a@b"}));
    EXPECT_TRUE(without_deep_links({}, schemes).empty());
}

struct SchemeCase {
    std::string_view label, text, expected;
};

class UrlSchemeTest : public testing::TestWithParam<SchemeCase> {};

TEST_P(UrlSchemeTest, ReadsTheScheme) { EXPECT_EQ(url_scheme(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Cases, UrlSchemeTest,
                         testing::Values(SchemeCase{"plain", "tavro://open", "tavro"},
                                         SchemeCase{"keeps_case", "Tavro:x", "Tavro"},
                                         SchemeCase{"with_punctuation", "a+b-c.d:x", "a+b-c.d"},
                                         SchemeCase{"empty_rest", "tavro:", "tavro"},
                                         SchemeCase{"starts_with_digit", "1tavro:x", ""},
                                         SchemeCase{"starts_with_colon", ":x", ""}, SchemeCase{"no_colon", "tavro", ""},
                                         SchemeCase{"slash_before_colon", "a/b:c", ""}, SchemeCase{"empty", "", ""}),
                         [](auto const& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tavro::shell
