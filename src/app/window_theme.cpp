/*
 * Keeps the page's last theme and the shell's apply function in one slot under one mutex, so
 * either may arrive first: set applies through an attached function, attach applies a theme
 * already kept.
 */
#include "app/window_theme.hpp"

#include "core/app_handle.hpp"
#include "core/state_registry.hpp"

namespace tavro {

std::optional<WindowTheme> parse_window_theme(std::string const& text) {
    if (text == "dark") return WindowTheme::Dark;
    if (text == "light") return WindowTheme::Light;
    if (text == "system") return WindowTheme::System;
    return std::nullopt;
}

void WindowThemeSlot::set(WindowTheme theme) {
    Apply apply;
    {
        std::lock_guard lock(m_mutex);
        m_theme = theme;
        // Copied under the lock, so a concurrent attach cannot replace the function while it is
        // being called.
        apply = m_apply;
    }
    // Outside the lock: the shell's side may post to its own thread.
    if (apply) apply(theme);
}

void WindowThemeSlot::attach(Apply const& apply) {
    std::optional<WindowTheme> theme;
    {
        std::lock_guard lock(m_mutex);
        m_apply = apply;
        theme = m_theme;
    }
    if (apply && theme) apply(*theme);
}

std::optional<WindowTheme> WindowThemeSlot::kept() const {
    std::lock_guard lock(m_mutex);
    return m_theme;
}

Result<void> set_window_theme(AppHandle& app, std::string const& theme) {
    auto const parsed = parse_window_theme(theme);
    if (!parsed) return fail("The window's appearance must be dark, light or system.", ErrorKind::InvalidInput);
    // The text is checked before this, so a bad theme is refused even without a shell.
    if (!app.has_states()) return {};
    auto slot = app.states().get<WindowThemeSlot>();
    if (!slot) return {};
    (*slot)->set(*parsed);
    return {};
}

}  // namespace tavro
