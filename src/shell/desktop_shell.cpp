#include "shell/desktop_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace tavro::shell {

namespace {
// Where `make run` leaves the page's build; the shell serves it from here until the files are embedded.
constexpr char const* kPageIndex = TAVRO_PAGE_DIR "/index.html";
}  // namespace

int run_desktop(int argc, char** argv) {
    gtk_init(&argc, &argv);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Tavro");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_autofree gchar* uri = g_filename_to_uri(kPageIndex, nullptr, nullptr);
    if (uri != nullptr && g_file_test(kPageIndex, G_FILE_TEST_EXISTS)) {
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    } else {
        webkit_web_view_load_plain_text(WEBKIT_WEB_VIEW(view), "The page has not been built: run `make run`.");
    }

    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

}  // namespace tavro::shell
