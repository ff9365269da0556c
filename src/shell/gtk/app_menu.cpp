/*
 * Builds a GTK menu bar in which each labelled item owns a heap-allocated callable that runs on
 * the item's "activate" signal. Items appear in the order of the calls that append them. The
 * callables hold plain pointers to the window and its view, so no item may be activated once those
 * are gone; the shell packs the bar inside that same window.
 */
#include "shell/gtk/app_menu.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <utility>

namespace tavro::shell {

namespace {

using Action = std::function<void()>;

void run_action(GtkMenuItem*, gpointer data) {
    auto* action = static_cast<Action*>(data);
    // An unset `quit` arrives here as an empty function; calling it would throw
    // std::bad_function_call through GTK's C frames.
    if (*action) (*action)();
}

void delete_action(gpointer data, GClosure*) { delete static_cast<Action*>(data); }

void add_item(GtkWidget* menu, char const* label, Action action) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    // GLib runs delete_action when the connection goes away, at the latest with the item, so
    // nothing else may free the Action.
    g_signal_connect_data(item, "activate", G_CALLBACK(&run_action), new Action(std::move(action)), &delete_action,
                          GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
}

void add_separator(GtkWidget* menu) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); }

GtkWidget* add_submenu(GtkWidget* bar, char const* label) {
    GtkWidget* top = gtk_menu_item_new_with_label(label);
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    return menu;
}

Action editing(WebKitWebView* view, char const* command) {
    // Only the pointer is captured, so `command` must outlive the item; WebKit's command macros
    // are string literals.
    return [view, command] { webkit_web_view_execute_editing_command(view, command); };
}

}  // namespace

GtkWidget* build_app_menu(GtkWidget* window, WebKitWebView* view, MenuActions const& actions) {
    GtkWidget* bar = gtk_menu_bar_new();

    GtkWidget* app = add_submenu(bar, "Tavro");
    add_item(app, "About Tavro", [custom = actions.custom_item] {
        if (custom) custom("about");
    });
    add_separator(app);
    add_item(app, "Quit Tavro", actions.quit);

    GtkWidget* edit = add_submenu(bar, "Edit");
    add_item(edit, "Undo", editing(view, WEBKIT_EDITING_COMMAND_UNDO));
    add_item(edit, "Redo", editing(view, WEBKIT_EDITING_COMMAND_REDO));
    add_separator(edit);
    add_item(edit, "Cut", editing(view, WEBKIT_EDITING_COMMAND_CUT));
    add_item(edit, "Copy", editing(view, WEBKIT_EDITING_COMMAND_COPY));
    add_item(edit, "Paste", editing(view, WEBKIT_EDITING_COMMAND_PASTE));
    add_separator(edit);
    add_item(edit, "Select All", editing(view, WEBKIT_EDITING_COMMAND_SELECT_ALL));

    GtkWindow* gtk_window = GTK_WINDOW(window);
    GtkWidget* windows = add_submenu(bar, "Window");
    add_item(windows, "Minimize", [gtk_window] { gtk_window_iconify(gtk_window); });
    add_item(windows, "Zoom", [gtk_window] {
        if (gtk_window_is_maximized(gtk_window)) {
            gtk_window_unmaximize(gtk_window);
        } else {
            gtk_window_maximize(gtk_window);
        }
    });
    add_item(windows, "Toggle Full Screen", [window] {
        GdkWindow* surface = gtk_widget_get_window(window);
        // An unrealized window has no GdkWindow and counts as not full screen. The state is read
        // at each click, so changes made by the window manager are respected.
        bool const full = surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        if (full) {
            gtk_window_unfullscreen(GTK_WINDOW(window));
        } else {
            gtk_window_fullscreen(GTK_WINDOW(window));
        }
    });
    add_separator(windows);
    // gtk_window_close raises "delete-event", which lets the shell hold the close for the page;
    // gtk_widget_destroy would skip that.
    add_item(windows, "Close Window", [gtk_window] { gtk_window_close(gtk_window); });
    return bar;
}

}  // namespace tavro::shell
