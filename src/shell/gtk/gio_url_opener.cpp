/*
 * Launches the URL's handler synchronously through GIO and turns a failed launch into an
 * Unavailable error.
 */
#include "shell/gtk/gio_url_opener.hpp"

#include <gio/gio.h>

namespace tavro::shell {

GioUrlOpener::~GioUrlOpener() = default;

Result<void> GioUrlOpener::open_url(std::string const& url) {
    // Must start null for GLib to set it; freed on return.
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        return fail(ErrorKind::Unavailable, error != nullptr ? error->message : "no application opens this address");
    }
    return {};
}

}  // namespace tavro::shell
