#include "reports/automatic_reports.hpp"

#include <atomic>

#include "core/logging.hpp"

namespace tavro::reports {

namespace {
std::atomic<std::uint8_t> g_automatic_reports{static_cast<std::uint8_t>(AutomaticReports::Unset)};
}  // namespace

AutomaticReports automatic_reports() { return static_cast<AutomaticReports>(g_automatic_reports.load()); }

void set_automatic_error_reports_enabled(bool enabled) {
    auto const next = enabled ? AutomaticReports::On : AutomaticReports::Off;
    auto const previous = g_automatic_reports.exchange(static_cast<std::uint8_t>(next));
    if (previous != static_cast<std::uint8_t>(next)) {
        static log::Logger& logger = log::get("support");
        logger.info("[support-report] automatic error reports {}", enabled ? "on" : "off");
    }
}

void set_automatic_reports_for_testing(AutomaticReports value) {
    g_automatic_reports.store(static_cast<std::uint8_t>(value));
}

}  // namespace tavro::reports
