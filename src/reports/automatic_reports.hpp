#pragma once
// AUTOMATIC_REPORTS, the process-wide switch of automatic support reports: Unset at process start
// (runtime reports are held on disk, sweeps only prune), On once the page has said so (runtime
// reports are delivered in the background, sweeps deliver), Off (runtime reports are dropped).
// It never returns to Unset; the page sends it again after every start. Any thread.
#include <cstdint>

namespace tavro::reports {

enum class AutomaticReports : std::uint8_t { Unset = 0, On = 1, Off = 2 };
AutomaticReports automatic_reports();
// The command `set_automatic_error_reports_enabled`: logs "automatic error reports on|off" when the
// value changed.
void set_automatic_error_reports_enabled(bool enabled);
// Tests put any value back, Unset included.
void set_automatic_reports_for_testing(AutomaticReports value);

}  // namespace tavro::reports
