// set_window_theme as the page calls it: each theme reaches the shell's toolkit, a theme sent before
// the shell attaches is kept and applied when it does, and a text that is no theme is refused.
#include "app/window_theme.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/credential_store_fixture.hpp"

namespace tavro {
namespace {

TEST(SetWindowTheme, HandsEachThemeToTheAttachedShell) {
    test::CommandHarness harness;
    auto slot = std::make_shared<WindowThemeSlot>();
    ASSERT_TRUE(harness.env.states().put(slot));
    std::vector<WindowTheme> applied;
    slot->attach([&applied](WindowTheme theme) { applied.push_back(theme); });
    for (auto const* theme : {"light", "dark", "system"}) {
        auto const answer = harness.call("set_window_theme", {{"theme", theme}});
        ASSERT_TRUE(answer.resolved()) << answer.json;
        EXPECT_EQ(answer.json, "null");
    }
    EXPECT_EQ(applied, (std::vector<WindowTheme>{WindowTheme::Light, WindowTheme::Dark, WindowTheme::System}));
}

TEST(SetWindowTheme, KeepsAThemeSentBeforeTheShellAttaches) {
    test::CommandHarness harness;
    auto slot = std::make_shared<WindowThemeSlot>();
    ASSERT_TRUE(harness.env.states().put(slot));
    ASSERT_TRUE(harness.call("set_window_theme", {{"theme", "light"}}).resolved());
    ASSERT_TRUE(harness.call("set_window_theme", {{"theme", "dark"}}).resolved());
    std::vector<WindowTheme> applied;
    slot->attach([&applied](WindowTheme theme) { applied.push_back(theme); });
    // Only the last one: the window opens in the theme the page shows now.
    EXPECT_EQ(applied, std::vector<WindowTheme>{WindowTheme::Dark});
    slot->attach({});
    ASSERT_TRUE(harness.call("set_window_theme", {{"theme", "light"}}).resolved());
    EXPECT_EQ(applied, std::vector<WindowTheme>{WindowTheme::Dark});
    EXPECT_EQ(slot->kept(), WindowTheme::Light);
}

TEST(SetWindowTheme, RefusesWhatIsNoThemeAndKeepsTheLastOne) {
    test::CommandHarness harness;
    auto slot = std::make_shared<WindowThemeSlot>();
    ASSERT_TRUE(harness.env.states().put(slot));
    ASSERT_TRUE(harness.call("set_window_theme", {{"theme", "dark"}}).resolved());
    for (auto const& bad :
         {nlohmann::json("Dark"), nlohmann::json(""), nlohmann::json(true), nlohmann::json(nullptr)}) {
        EXPECT_FALSE(harness.call("set_window_theme", {{"theme", bad}}).resolved()) << bad.dump();
    }
    EXPECT_FALSE(harness.call("set_window_theme").resolved());
    EXPECT_EQ(slot->kept(), WindowTheme::Dark);
}

TEST(SetWindowTheme, AnswersNullWithoutAShell) {
    test::CommandHarness harness;
    auto const answer = harness.call("set_window_theme", {{"theme", "light"}});
    ASSERT_TRUE(answer.resolved()) << answer.json;
    EXPECT_EQ(answer.json, "null");
}

}  // namespace
}  // namespace tavro
