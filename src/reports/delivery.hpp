#pragma once
// Delivery of one report to the vendor's support endpoint: the bundle is prepared (recent
// identity-audit entries in pseudonymous form, cut to the size limit), then posted with the active
// profile's bearer token, at most three attempts. Runs on the asynchronous run-time; waits are
// timers of the run-time (injectable), never a held thread. Nothing fails to the caller: every
// failure is an outcome with a reason text.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/http_client.hpp"

namespace tavro {
class AppHandle;
class TimerSource;
}  // namespace tavro

namespace tavro::reports {

inline constexpr int kAttempts = 3;
inline constexpr std::chrono::seconds kRequestTimeout{15};
inline constexpr std::chrono::seconds kMaxRetryAfter{60};
inline constexpr std::chrono::seconds kDefaultRetryAfter{5};
inline constexpr std::size_t kIdentityAuditEntries = 50;

struct Sent {
    bool operator==(Sent const&) const = default;
};
struct Permanent {
    std::string reason;
    bool operator==(Permanent const&) const = default;
};
struct Retry {
    std::string reason;
    bool operator==(Retry const&) const = default;
};
struct Unauthorized {
    std::string reason;
    bool operator==(Unauthorized const&) const = default;
};
using PostOutcome = std::variant<Sent, Permanent, Retry, Unauthorized>;

// The reason text of every outcome but Sent ("" for Sent).
std::string outcome_reason(PostOutcome const& outcome);

// Adds up to 50 of the newest identity-audit entries to "log_slice" (once per bundle), then drops
// the oldest log entries while the compact text is over the limit, marking "truncated". Cannot fail.
nlohmann::json include_identity_audit(AppHandle const& app, nlohmann::json bundle);

// TAVRO_API_BASE, VITE_TAVRO_API_URL, VITE_API_BASE (the first set; blank means the built-in
// base), trailing "/" removed, then "/support/report". Read anew on each call.
std::string support_report_url();

// The "retry-after" header as whole seconds; none for a date, a blank or anything not a number.
std::optional<std::uint64_t> parse_retry_after(http::Headers const& headers);

// The timers delivery waits on: steady timers unless a test set others.
TimerSource& delivery_timers();
void set_delivery_timers_for_testing(TimerSource* timers);

// An HTTP client for one sweep, submit or background delivery.
std::unique_ptr<http::HttpClient> make_delivery_client(AppHandle& app);

// Up to three attempts (1 s before the second, 4 s before the third); any outcome but Retry ends
// them early.
boost::asio::awaitable<PostOutcome> post_with_client(http::HttpClient& client, AppHandle& app,
                                                     nlohmann::json const& bundle);

}  // namespace tavro::reports
