#pragma once
// The background closing of settlement receipts still pending at the gate: every pass asks the
// vendor's wallet API, one receipt at a time, for the final status of each pending receipt and hands
// the answer to the gate. The first pass runs at once, each later one 30 s after the previous ended.
//
// A reply is applied only to the receipt it was asked for: one that names another receipt (which
// could be another profile's) is logged and the receipt stays pending.
//
// Threading: the task runs on the run-time; every gate and database step runs on the blocking pool,
// and the gate's lock is never held across a lookup. Token refreshes go through the process-wide
// refresh lock.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/timeout.hpp"
#include "gate/gateway_settlement.hpp"

namespace tavro {

class AppHandle;

namespace gateway_http {

inline constexpr std::chrono::milliseconds kSettlementPassInterval{30'000};
// One lookup, body included; a 401 gets one more of the same.
inline constexpr std::chrono::milliseconds kSettlementLookupTimeLimit{20'000};

// Blocking (local database, gate): gives an ownerless receipt the device's only profile, if there is
// exactly one, and answers it; none otherwise (each reason logged).
std::optional<std::string> adopt_orphan_settlement(AppHandle& app, std::string_view receipt_id);

// The vendor's `{"data": receipt}` for one receipt, with the owner's bearer token. Errors: the
// refresh's, "Request failed: {}", "Retry request failed: {}", "Settlement receipt lookup returned
// HTTP {status} {reason}.", "Invalid settlement receipt response: {}".
boost::asio::awaitable<Result<gate::GatewaySettlementReceipt>> fetch_settlement_receipt(AppHandle& app,
                                                                                        std::string profile_id,
                                                                                        std::string receipt_id);

// The reply body read strictly: "data" required and not repeated, other members ignored.
Result<gate::GatewaySettlementReceipt> read_settlement_envelope(std::string_view body);

// One pass over every pending receipt; failures are logged and never end it early but for the list.
boost::asio::awaitable<void> reconcile_pending_gateway_settlements(AppHandle& app);

// The task: a pass, a 30 s sleep on `timers`, and again, for the life of the process.
boost::asio::awaitable<void> run_settlement_reconciliation(AppHandle& app, TimerSource& timers = steady_timers());
// Starts that task on the run-time.
void spawn_settlement_reconciliation(AppHandle& app);

#ifdef TAVRO_TEST_BUILD
// Replaces kSettlementLookupTimeLimit (nullopt restores it), so a test of the limit need not wait 20 s.
void set_settlement_lookup_time_limit_for_testing(std::optional<std::chrono::milliseconds> limit);
#endif

}  // namespace gateway_http
}  // namespace tavro
