#pragma once
// The page's appearance as the shell's toolkit follows it, so native pop-ups, dialogs and tooltips
// are drawn in the page's theme. The page may call before the shell has a window to theme (or with
// no shell at all): the last theme is kept and handed over when the shell attaches.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace tavro {

class AppHandle;

// "system" leaves the toolkit at the desktop's own preference.
enum class WindowTheme { Dark, Light, System };

std::optional<WindowTheme> parse_window_theme(std::string const& text);

class WindowThemeSlot {
public:
    using Apply = std::function<void(WindowTheme)>;
    // Keeps the theme; applies it at once when a shell is attached.
    void set(WindowTheme theme);
    // The kept theme, if any, is applied at once. An empty function detaches.
    void attach(Apply const& apply);
    std::optional<WindowTheme> kept() const;

private:
    mutable std::mutex m_mutex;
    std::optional<WindowTheme> m_theme;
    Apply m_apply;
};

// set_window_theme: "dark", "light" or "system"; any other text is refused. Answers null.
Result<void> set_window_theme(AppHandle& app, std::string const& theme);

}  // namespace tavro
