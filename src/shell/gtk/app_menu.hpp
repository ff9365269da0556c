#pragma once
// The application menu of every window: "Tavro" (About, Quit), "Edit" and "Window". The Edit
// items forward to WebKit's editing commands, so they act on the page's own selection.
#include <functional>
#include <string_view>

typedef struct _GtkWidget GtkWidget;          // NOLINT(bugprone-reserved-identifier): GTK's own tag
typedef struct _WebKitWebView WebKitWebView;  // NOLINT(bugprone-reserved-identifier): WebKit's own tag

namespace tavro::shell {

struct MenuActions {
    std::function<void(std::string_view id)> custom_item;  // the "about" item
    std::function<void()> quit;
};

// A menu bar for `window` and its `view`; `actions` are copied into the items.
GtkWidget* build_app_menu(GtkWidget* window, WebKitWebView* view, MenuActions const& actions);

}  // namespace tavro::shell
