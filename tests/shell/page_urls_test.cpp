/*
 * Checks three URL helpers against each other: the canonical form of a text, the origin taken from
 * it, and a location resolved against a base URL. One table drives a parameterised test that
 * passes each text to both canonical_url and origin_of; two plain tests then compare origins and
 * resolve relative locations.
 */
#include "shell/page_urls.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavro::shell {
namespace {

struct CanonicalUrlCase {
    // GoogleTest uses the label as part of the test name, so it must be unique and made of
    // letters, digits and underscores.
    std::string_view label;
    std::string text;
    // nullopt here and in origin means the text is refused.
    std::optional<std::string> canonical;
    std::optional<std::string> origin;
};

class CanonicalUrlTest : public testing::TestWithParam<CanonicalUrlCase> {};

TEST_P(CanonicalUrlTest, CanonicalFormAndOrigin) {
    auto const& c = GetParam();
    EXPECT_EQ(canonical_url(c.text), c.canonical);
    // The origin spells out its port even where the canonical form drops it: https gives ":443"
    // here.
    EXPECT_EQ(origin_of(c.text), c.origin);
    // What is checked is what is sent: the canonical text reads back as itself.
    if (c.canonical) {
        EXPECT_EQ(canonical_url(*c.canonical), c.canonical);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CanonicalUrlTest,
    testing::Values(
        CanonicalUrlCase{"host_lower_cased_default_port_dropped", "HTTPS://Api.Example.test:443/a?b=1",
                         "https://api.example.test/a?b=1", "https://api.example.test:443"},
        CanonicalUrlCase{"other_port_kept", "http://h.test:8080", "http://h.test:8080/", "http://h.test:8080"},
        // The decoded host is an address once read again: "0.80" is 0.0.0.80.
        CanonicalUrlCase{"encoded_dot_in_a_numeric_host", "http:/0%2e80", "http://0.0.0.80/", "http://0.0.0.80:80"},
        CanonicalUrlCase{"short_address", "http://127.1/", "http://127.0.0.1/", "http://127.0.0.1:80"},
        CanonicalUrlCase{"not_http", "file:///etc/passwd", std::nullopt, std::nullopt},
        CanonicalUrlCase{"not_a_url", "", std::nullopt, std::nullopt}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(PageUrls, TwoSpellingsOfOneHostHaveOneOrigin) {
    EXPECT_EQ(origin_of("http://0%2e80/x"), origin_of("http://0.0.0.80/y"));
    // Same host, but scheme and port differ.
    EXPECT_NE(origin_of("https://a.test/"), origin_of("http://a.test/"));
}

TEST(PageUrls, LocationIsReadAgainstTheAnsweringUrl) {
    // "y?q" is dropped, ".." climbs out of /x/, and "z" lands at the root.
    EXPECT_EQ(resolve_location("https://a.test/x/y?q", "../z"), "https://a.test/z");
    // With no scheme of its own the location takes https, which makes 443 the default port and so
    // drops it.
    EXPECT_EQ(resolve_location("https://a.test/x", "//B.test:443/p"), "https://b.test/p");
    EXPECT_EQ(resolve_location("https://a.test/x", "ftp://b.test/"), std::nullopt);
}

}  // namespace
}  // namespace tavro::shell
