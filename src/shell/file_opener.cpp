/*
 * Opens a path with its default application, or shows it in the file manager, and returns the
 * outcome as a Result. reveal turns the callback-based reveal_items into a blocking call by
 * running a private main context on the calling thread until the answer comes.
 */
#include "shell/file_opener.hpp"

#include <gio/gio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shell/opener.hpp"

namespace tavro::shell {

GioFileOpener::GioFileOpener(std::shared_ptr<UrlOpener> folder_opener, std::string bus_address)
    : m_folder_opener(std::move(folder_opener)), m_bus_address(std::move(bus_address)) {}

GioFileOpener::~GioFileOpener() = default;

Result<void> GioFileOpener::open_with_default_app(std::string const& path) {
    auto uri = TRY(file_uri(path));
    g_autoptr(GError) error = nullptr;
    // Launches and returns; the started program is not waited for.
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
        return fail(ErrorKind::Unavailable, error != nullptr ? error->message : "no application opens this file");
    return {};
}

Result<void> GioFileOpener::reveal(std::string const& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        // Saved at once, as later calls may overwrite errno.
        int const error = errno;
        return fail(ErrorKind::NotFound, fmt::format("{} (os error {})", std::strerror(error), error));
    }
    std::string canonical(resolved);
    // realpath allocates with malloc, so the buffer is freed here, after the copy.
    std::free(resolved);

    // reveal_items answers in the thread-default context: a private one, turned until it has.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    std::optional<Result<void>> answer;
    reveal_items(
        {canonical}, m_folder_opener, [&answer](Result<void> result) { answer = std::move(result); }, m_bus_address);
    // answer is captured by reference, so this frame has to stay until the callback has run. TRUE
    // sleeps until a source is ready instead of spinning.
    while (!answer)
        g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return std::move(*answer);
}

}  // namespace tavro::shell
