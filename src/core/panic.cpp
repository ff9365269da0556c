/*
 * Keeps one process-wide panic hook and calls it from two places: panic, which then throws
 * PanicError, and the terminate handler, for exceptions nothing caught. Replacing and wrapping the
 * hook share one mutex. The second path works only after install_terminate_hook has run.
 */
#include "core/panic.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include "core/logging.hpp"

namespace tavro {

namespace {

std::mutex g_hook_mutex;

PanicHook& hook_slot() {
    static PanicHook hook = &default_panic_hook;
    return hook;
}

// Returns a copy, so the hook runs with the mutex released and may itself replace the hook.
PanicHook current_hook() {
    std::lock_guard lock(g_hook_mutex);
    return hook_slot();
}

std::terminate_handler g_previous_terminate = nullptr;
std::once_flag g_terminate_once;

void on_terminate() {
    std::string message;
    bool has_message = false;
    // Null when std::terminate was called with no exception in flight; has_message then stays
    // false.
    if (auto const error = std::current_exception()) {
        try {
            std::rethrow_exception(error);
        } catch (std::exception const& e) {
            message = e.what();
            has_message = true;
        } catch (...) {
            has_message = false;  // not an exception of ours to read
        }
    }
    PanicInfo const info{.message = message, .has_message = has_message, .file = kTerminateLocation};
    try {
        if (auto hook = current_hook()) hook(info);
    } catch (...) {
        // The process is ending either way: say what failed, then the previous handler runs.
        default_panic_hook(info);
    }
    if (g_previous_terminate != nullptr) g_previous_terminate();
    // Reached when there was no previous handler or it returned, since a terminate handler must
    // not return.
    std::abort();
}

}  // namespace

PanicError::~PanicError() = default;

PanicHook set_panic_hook(PanicHook hook) {
    std::lock_guard lock(g_hook_mutex);
    return std::exchange(hook_slot(), std::move(hook));
}

// `wrap` runs with the mutex held, so it must not call set_panic_hook or panic, which lock it too.
void wrap_panic_hook(std::function<PanicHook(PanicHook previous)> const& wrap) {
    std::lock_guard lock(g_hook_mutex);
    hook_slot() = wrap(hook_slot());
}

void default_panic_hook(PanicInfo const& info) {
    static log::Logger& logger = log::get("panic");
    logger.error("thread panicked at {}:{}:{}: {}", info.file, info.line, info.column,
                 info.has_message ? info.message : std::string_view("(no message)"));
}

void panic(std::string_view message, std::source_location location) {
    PanicInfo const info{.message = message,
                         .has_message = true,
                         .file = location.file_name(),
                         .line = location.line(),
                         .column = location.column()};
    if (auto hook = current_hook()) hook(info);
    throw PanicError(std::string(message));
}

void install_terminate_hook() {
    std::call_once(g_terminate_once, [] { g_previous_terminate = std::set_terminate(&on_terminate); });
}

}  // namespace tavro
