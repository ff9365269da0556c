#pragma once
// The backend's own reports: the crash handler, installed once at start-up as the process panic
// hook, and runtime reports from supervised components. Both build a SupportPayload with redacted
// texts and keyed identifiers.
//
// Crash handler: runs on the panicking thread, writes a crash sidecar (the reduced record when the
// full one is over the size limit), emits "panic-report" with the full record, then calls the hook
// installed before it, in every case. A panic inside the handler goes straight to that previous
// hook. The salt is cached after its first read, so a later panic does not touch the store file.
#include <string>
#include <string_view>

#include "reports/support_payload.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::reports {

inline constexpr std::string_view kPanicReportEvent = "panic-report";
inline constexpr std::size_t kReducedMessageCharacters = 4096;
inline constexpr std::size_t kRememberedRuntimeSignatures = 256;

// Installs the crash handler (keeping the previous panic hook) and the terminate hook, and keeps
// `app` for runtime reports that come without one. `app` must outlive the process's threads.
void init(AppHandle& app, BuildFacts facts);
// Forgets the handle init() kept (the panic hook is the caller's to restore).
void forget_app_for_testing();

// The SHA-256 hex of "panic\n{message}\n{stack lines}" / "{kind}\n{message}".
std::string crash_signature(std::string_view redacted_message, std::string_view redacted_location);
std::string runtime_signature(std::string_view kind, std::string_view redacted_message);

// Adds `signature` to the process's set of runtime signatures (emptied first when it holds 256);
// false when it was there already.
bool remember_runtime_signature(std::string const& signature);
void forget_runtime_signatures_for_testing();

// Builds a runtime report; by AUTOMATIC_REPORTS: Unset holds it as a pending sidecar (written before
// the call returns), On delivers it in the background, Off drops it with a warning. A repeat of the
// same signature in this process is dropped. No result and no visible failure.
void report_runtime_error(AppHandle& app, std::string_view kind, std::string_view message);
// The same with the handle given to init(); only logged when init() has not run.
void report_runtime_error(std::string_view kind, std::string_view message);

}  // namespace tavro::reports
