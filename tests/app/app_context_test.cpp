/*
 * Pins the values of the generated application context: the window, the product facts, the icon,
 * the plugin settings and the content security policy. Most tests get a context from one helper
 * and compare its fields with literals, so a deliberate change to a constant needs the same change
 * here. The policy is first split into directives and sources so that its order and its entries
 * can be checked apart. The rest covers the strict version parser and the thread that builds the
 * context, including how the process ends when building fails.
 */
#include "app/app_context.hpp"

#include <pthread.h>

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/front_end.hpp"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// A front end with no files is enough for these tests. The context keeps its address, not a copy,
// so it has to live longer than the contexts built from it; at namespace scope it does.
tavro::shell::FrontEndFiles const kNoPage({}, {}, {}, {});

tavro::ApplicationContext built() {
    auto context = tavro::build_application_context(kNoPage);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so needs a
    // void function.
    EXPECT_TRUE(context) << context.error().message;
    return std::move(*context);
}

TEST(ApplicationContext, ListsOnlyTheMainWindowWithItsLimits) {
    auto const context = built();
    // Fatal, because front() on an empty list is undefined.
    ASSERT_EQ(context.configuration.windows.size(), 1u);
    auto const& main = context.configuration.windows.front();
    EXPECT_EQ(main.label, "main");
    EXPECT_FALSE(main.create) << "the setup hook builds it, not the shell";
    EXPECT_EQ(main.url, "index.html");
    EXPECT_EQ(main.title, "Tavro");
    EXPECT_EQ(main.width, 1200);
    EXPECT_EQ(main.height, 800);
    EXPECT_EQ(main.min_width, 800);
    EXPECT_EQ(main.min_height, 600);
    // Neither maximum may be set: one of them alone would make the condition true.
    EXPECT_FALSE(main.max_width || main.max_height);
    EXPECT_FALSE(main.drag_drop_enabled);
    EXPECT_TRUE(main.devtools);
}

TEST(ApplicationContext, CarriesTheProductFactsAndTheFixedIdentifier) {
    auto const context = built();
    EXPECT_EQ(context.configuration.product_name, "TavroDesktop");
    EXPECT_EQ(context.configuration.executable_name, "Tavro");
    EXPECT_EQ(context.configuration.identifier, "ai.tavro.desktop");
    EXPECT_EQ(context.package.name, "TavroDesktop");
    EXPECT_EQ(context.package.package_name, "tavro-desktop");
    EXPECT_EQ(context.package.version, (tavro::SemanticVersion{3, 122, 1, "", ""}));
    // Compares addresses, which shows that the context refers to the very front end it was given.
    EXPECT_EQ(context.front_end, &kNoPage);
    EXPECT_THAT(context.configuration.security.asset_scope_allow, ElementsAre("**"));
    EXPECT_TRUE(context.configuration.security.asset_scope_deny.empty());
}

TEST(ApplicationContext, ReferencesTheWindowIconTheBuildPacked) {
    auto const first = built();
    auto const& icon = first.default_window_icon;
    EXPECT_EQ(icon.width, 512u);
    EXPECT_EQ(icon.height, 512u);
    // 512 x 512 pixels at four bytes each make 1,048,576. The check is fatal because the lookups
    // below index into these bytes.
    ASSERT_EQ(icon.rgba.size(), 1'048'576u);
    // In place, not copied: every context points at the same bytes.
    EXPECT_EQ(built().default_window_icon.rgba.data(), icon.rgba.data());
    // Drawn, not blank: transparent in the corner, opaque in the middle.
    auto const alpha = [&](std::size_t x, std::size_t y) { return icon.rgba[(y * 512 + x) * 4 + 3]; };
    // Alpha is the fourth byte of a pixel. For (256, 256) that is (256 * 512 + 256) * 4 + 3 =
    // 525,315, well inside the buffer.
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(256, 256), 255);
}

TEST(ApplicationContext, GivesThePluginsTheirThreeEntries) {
    auto const settings = tavro::plugin_settings_json(built().configuration.plugins);
    EXPECT_EQ(settings.size(), 3u);
    EXPECT_EQ(settings.at("deep-link"), nlohmann::json::parse(R"({"desktop":{"schemes":["tavro"]}})"));
    EXPECT_EQ(settings.at("shell"), nlohmann::json::parse(R"({"open":true})"));
    // The size is checked before [0] is used, since indexing a const JSON array past its end is
    // undefined.
    ASSERT_EQ(settings.at("updater").at("endpoints").size(), 1u);
    EXPECT_THAT(settings.at("updater").at("endpoints")[0].get<std::string>(), testing::EndsWith("/latest.json"));
}

// Directive name → sources, in the policy's own order.
std::vector<std::pair<std::string, std::vector<std::string>>> directives(std::string const& policy) {
    // Cuts the policy at "; " and each piece at single spaces: "img-src 'self' data:" becomes
    // img-src with the sources 'self' and data:. Spacing is not forgiven. A doubled space yields
    // an empty source, which then fails the exact list checks.
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    std::size_t start = 0;
    while (start < policy.size()) {
        auto end = policy.find("; ", start);
        // The last directive has no separator after it, so it runs to the end of the text; adding
        // 2 to that end then stops the loop.
        if (end == std::string::npos) end = policy.size();
        auto const part = policy.substr(start, end - start);
        std::vector<std::string> words;
        std::size_t word = 0;
        // The bound includes the size itself, so the loop pushes at least one word, even an empty
        // one, and words.front() is valid.
        while (word <= part.size()) {
            auto const space = part.find(' ', word);
            words.push_back(part.substr(word, space == std::string::npos ? std::string::npos : space - word));
            if (space == std::string::npos) break;
            word = space + 1;
        }
        out.emplace_back(words.front(), std::vector<std::string>(words.begin() + 1, words.end()));
        start = end + 2;
    }
    return out;
}

TEST(ContentSecurityPolicy, IsOneLineOfTheDirectivesInTheirOrder) {
    auto const policy = tavro::content_security_policy();
    EXPECT_EQ(policy, built().configuration.security.content_security_policy);
    EXPECT_FALSE(policy.ends_with(";"));
    EXPECT_EQ(policy.find('\n'), std::string::npos);
    auto const parsed = directives(policy);
    std::vector<std::string> names;
    for (auto const& [name, sources] : parsed)
        names.push_back(name);
    EXPECT_THAT(names, ElementsAre("default-src", "connect-src", "script-src", "worker-src", "style-src", "img-src",
                                   "font-src", "media-src", "frame-src"));
    // A missing directive gives an empty list, so the matcher reports a plain mismatch instead of
    // the lookup failing.
    auto sources = [&](std::string_view name) {
        for (auto const& [key, value] : parsed) {
            if (key == name) return value;
        }
        return std::vector<std::string>{};
    };
    EXPECT_THAT(sources("script-src"), ElementsAre("'self'")) << "no inline or outside scripts";
    EXPECT_THAT(sources("frame-src"), ElementsAre("http://127.0.0.1:*", "http://localhost:*"));
    EXPECT_THAT(sources("img-src"), ElementsAre("'self'", "asset:", "http://asset.localhost", "https:", "data:"));
    EXPECT_THAT(sources("worker-src"), ElementsAre("'self'", "blob:"));
    // Intro videos play from the vendor's storage hosts, as pictures load from them.
    EXPECT_THAT(sources("media-src"), testing::Contains("https:"));
    // Contains compares whole sources, so this rules out the bare http: scheme and not every
    // source that starts with it.
    EXPECT_THAT(sources("media-src"), testing::Not(testing::Contains("http:")));
    auto const connect = sources("connect-src");
    // Guards the begin() + 5 below, which would run past a shorter list.
    ASSERT_GE(connect.size(), 5u);
    EXPECT_THAT(
        std::vector<std::string>(connect.begin(), connect.begin() + 5),
        ElementsAre("'self'", "ipc://localhost", "http://ipc.localhost", "ws://127.0.0.1:*", "http://127.0.0.1:*"));
    for (auto const& source : connect) {
        if (source.find("://*.") != std::string::npos) {
            EXPECT_THAT(source, testing::MatchesRegex("(https|wss)://\\*\\.[a-z.]+")) << source;
        }
    }
}

// An empty expected value means the text must be refused.
struct VersionCase {
    std::string_view label;
    std::string_view text;
    std::optional<tavro::SemanticVersion> expected;
};
// gtest finds this by argument-dependent lookup, so it must stay in the same namespace as the
// type. Failures then show the label instead of raw bytes.
void PrintTo(VersionCase const& c, std::ostream* out) { *out << c.label; }

class SemanticVersionParse : public testing::TestWithParam<VersionCase> {};

// Three numeric parts are required, without leading zeros, and a dash must be followed by
// something. "1.0.0-rc.1+b7" splits into 1, 0, 0, "rc.1" and "b7", while "3.01.1" and "1.0.0-" are
// refused.
TEST_P(SemanticVersionParse, AcceptsOnlyTheStrictForm) {
    auto const parsed = tavro::parse_semantic_version(GetParam().text);
    if (!GetParam().expected) {
        EXPECT_FALSE(parsed);
        return;
    }
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(*parsed, *GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, SemanticVersionParse,
                         testing::Values(VersionCase{"release", "3.122.1", tavro::SemanticVersion{3, 122, 1, "", ""}},
                                         VersionCase{"pre_release_and_build", "1.0.0-rc.1+b7",
                                                     tavro::SemanticVersion{1, 0, 0, "rc.1", "b7"}},
                                         VersionCase{"two_parts", "3.122", std::nullopt},
                                         VersionCase{"leading_zero", "3.01.1", std::nullopt},
                                         VersionCase{"letters", "3.x.1", std::nullopt},
                                         VersionCase{"empty_pre_release", "1.0.0-", std::nullopt},
                                         VersionCase{"four_parts", "1.2.3.4", std::nullopt}),
                         [](auto const& info) { return std::string(info.param.label); });

// The routine writes to locals of this test from another thread. Reading them afterwards needs no
// lock, because the call hands back the routine's result and so returns after it has run.
TEST(ContextThread, RunsTheRoutineOnItsOwnThreadWithAnEightMebibyteStack) {
    auto const caller = std::this_thread::get_id();
    std::thread::id ran_on;
    std::size_t stack = 0;
    auto context = tavro::build_on_context_thread([&]() -> tavro::Result<tavro::ApplicationContext> {
        ran_on = std::this_thread::get_id();
        pthread_attr_t attributes;
        // Asks for the attributes of the running thread, so the size is the one really in force.
        // The attributes object holds resources and is destroyed after use.
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
        return tavro::build_application_context(kNoPage);
    });
    ASSERT_TRUE(context) << context.error().message;
    EXPECT_NE(ran_on, caller);
    // At least, not exactly: the system may grant more than was asked for.
    EXPECT_GE(stack, tavro::kContextThreadStackBytes);
    EXPECT_EQ(context->configuration.windows.size(), 1u);
}

TEST(ContextThreadDeathTest, EndsTheProcessWithStatus101WhenTheRoutineFails) {
    // This style starts the test binary afresh for the child instead of going on from a bare fork,
    // which is unreliable once a process has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(tavro::build_context_or_exit([]() -> tavro::Result<tavro::ApplicationContext> {
                    return tavro::fail("a built-in constant does not parse");
                }),
                testing::ExitedWithCode(101),
                "^the generated application context failed during its creation: a built-in constant does not parse\n$");
    // An exception must end the process like a returned error does, with status 101, and not
    // through std::terminate, which would abort. Here just the fixed part of the message is
    // matched.
    EXPECT_EXIT(tavro::build_context_or_exit(
                    []() -> tavro::Result<tavro::ApplicationContext> { throw std::runtime_error("boom"); }),
                testing::ExitedWithCode(101), "the generated application context failed during its creation");
}

}  // namespace
