/*
 * Covers how link arguments are told apart from the rest of a command line, and how they wait
 * until something can act on them. url_scheme reads the text before the colon; deep_link_urls
 * returns the links of the given schemes, and without_deep_links the remaining arguments.
 * LaunchLinks takes whole command lines through add and passes their links to the callback given
 * to open, until close. HeldLinkEvents stores payloads under an event name until take hands them
 * over.
 */
#include "shell/deep_links.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro::shell {
namespace {

// One command line and the links expected from it. The label becomes part of the test's name, so
// it must be unique in its table and use letters, digits and underscores only.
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

// The first argument stays even though it looks like a link, because position 0 is the program
// name. An empty command line has no such entry and must give an empty result.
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

// Case is kept here, Tavro:x giving Tavro, so a caller that wants to ignore case has to do so
// itself. An empty result stands for no scheme: the text lacks a colon, or what precedes the colon
// is empty, starts with a digit or contains a slash.
INSTANTIATE_TEST_SUITE_P(Cases, UrlSchemeTest,
                         testing::Values(SchemeCase{"plain", "tavro://open", "tavro"},
                                         SchemeCase{"keeps_case", "Tavro:x", "Tavro"},
                                         SchemeCase{"with_punctuation", "a+b-c.d:x", "a+b-c.d"},
                                         SchemeCase{"empty_rest", "tavro:", "tavro"},
                                         SchemeCase{"starts_with_digit", "1tavro:x", ""},
                                         SchemeCase{"starts_with_colon", ":x", ""}, SchemeCase{"no_colon", "tavro", ""},
                                         SchemeCase{"slash_before_colon", "a/b:c", ""}, SchemeCase{"empty", "", ""}),
                         [](auto const& info) { return std::string(info.param.label); });

using Launch = std::vector<std::string>;
using Announced = std::vector<std::vector<std::string>>;

// The callback refers to the caller's vector, which must therefore outlive any add or open that
// can still announce.
LaunchLinks::Announce recorder(Announced& announced) {
    return [&announced](std::vector<std::string> const& urls) { announced.push_back(urls); };
}

TEST(LaunchLinks, KeepsEveryLaunchThatComesBeforeTheHandlerListensAndAnnouncesThemInOrder) {
    LaunchLinks links;
    links.add(Launch{"tavro-desktop", "tavro://first"});
    links.add(Launch{"tavro-desktop", "--flag"});
    links.add(Launch{"tavro-desktop", "tavro://second?code=1", "https://x", "TAVRO://third"});
    Announced announced;
    links.open({"tavro"}, recorder(announced));
    EXPECT_EQ(announced, (Announced{{"tavro://first"}, {"tavro://second?code=1", "TAVRO://third"}}));

    // Once open has run, add announces before it returns; back() is read straight after it.
    links.add(Launch{"tavro-desktop", "tavro://later"});
    EXPECT_EQ(announced.back(), (std::vector<std::string>{"tavro://later"}));
    EXPECT_EQ(announced.size(), 3u);
}

TEST(LaunchLinks, KeepsOnlyTheNewestLaunchesWhileWaiting) {
    LaunchLinks links;
    for (std::size_t i = 0; i < LaunchLinks::kMaxWaiting + 2; ++i)
        links.add(Launch{"tavro-desktop", "tavro://" + std::to_string(i)});
    Announced announced;
    links.open({"tavro"}, recorder(announced));
    ASSERT_EQ(announced.size(), LaunchLinks::kMaxWaiting);
    EXPECT_EQ(announced.front(), (std::vector<std::string>{"tavro://2"}));
}

TEST(LaunchLinks, DropsEverythingOnceClosed) {
    LaunchLinks links;
    Announced announced;
    links.add(Launch{"tavro-desktop", "tavro://waiting"});
    // Closing is final: it discards the launch that was waiting, and a later open neither brings
    // it back nor starts announcing new ones.
    links.close();
    links.open({"tavro"}, recorder(announced));
    links.add(Launch{"tavro-desktop", "tavro://late"});
    EXPECT_TRUE(announced.empty());
}

TEST(HeldLinkEvents, HoldsOnlyTheLinkEvents) {
    EXPECT_TRUE(HeldLinkEvents::holds("deep-link://new-url"));
    EXPECT_TRUE(HeldLinkEvents::holds("oauth-callback"));
    EXPECT_FALSE(HeldLinkEvents::holds("log://log"));
    EXPECT_FALSE(HeldLinkEvents::holds("tray://toggle-capture"));
}

TEST(HeldLinkEvents, HandsWhatWasHeldOverOnceOldestFirstAndPerName) {
    HeldLinkEvents held;
    held.hold("deep-link://new-url", "a");
    held.hold("oauth-callback", "b");
    held.hold("deep-link://new-url", "c");
    EXPECT_EQ(held.take("deep-link://new-url"), (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(held.take("deep-link://new-url").empty());
    EXPECT_EQ(held.take("oauth-callback"), (std::vector<std::string>{"b"}));
}

TEST(HeldLinkEvents, KeepsTheNewestOfAName) {
    HeldLinkEvents held;
    for (std::size_t i = 0; i < HeldLinkEvents::kMaxHeld + 1; ++i)
        held.hold("oauth-callback", std::to_string(i));
    auto const taken = held.take("oauth-callback");
    ASSERT_EQ(taken.size(), HeldLinkEvents::kMaxHeld);
    EXPECT_EQ(taken.front(), "1");
}

}  // namespace
}  // namespace tavro::shell
