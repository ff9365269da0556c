#pragma once
// Panics: the program's own checks failing (an assertion, a value that must be there, an index
// out of range). tavro::panic hands the message and the source location to the process-wide panic
// hook, then throws PanicError, which unwinds the failing task up to the run-time's catch
// (spawn_detached logs and swallows it), so one failed task does not end the process.
//
// The hook runs synchronously on the panicking thread, before the unwinding; it is never called
// from a signal handler. Support reporting installs its crash handler here at start-up, keeping the
// hook that was there before.
#include <cstdint>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavro {

struct PanicInfo {
    std::string_view message;
    bool has_message = true;  // false when the failure carried no text (an exception of no known kind)
    std::string_view file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

using PanicHook = std::function<void(PanicInfo const&)>;

// Installs `hook` and answers the one it replaces (the default hook when none was installed).
// Thread-safe; a panic on another thread uses the hook that was current when it started.
PanicHook set_panic_hook(PanicHook hook);
// Installs the hook that `wrap` makes from the current one, in one step, so that no panic on
// another thread sees the new hook before it knows the previous one.
void wrap_panic_hook(std::function<PanicHook(PanicHook previous)> const& wrap);

// The hook in place before any was installed: one error log line with the location and message.
void default_panic_hook(PanicInfo const& info);

class PanicError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~PanicError() override;
};

// Calls the panic hook, then throws PanicError with `message`.
[[noreturn]] void panic(std::string_view message, std::source_location location = std::source_location::current());

// Sends an exception that nothing caught (std::terminate) through the panic hook, with its what()
// text and the fixed location kTerminateLocation, before the previous terminate handler runs.
// Idempotent.
void install_terminate_hook();
inline constexpr std::string_view kTerminateLocation = "<uncaught exception>";

}  // namespace tavro

// A check that must hold; a failure panics with the condition's text at the caller's location.
#define TAVRO_ASSERT(condition) ((condition) ? static_cast<void>(0) : ::tavro::panic("assertion failed: " #condition))
