#pragma once
// `erase_all_conversation_data`: one profile's conversation data, target by target, with a report
// for each of the ten targets in a fixed order. The command never fails once its arguments are
// read: a target's failure is that target's report.
//
// The cloud targets' work is queued in the local step's own transactions (the memory sources in
// `pending_memory_source_erase`, the note ids in the pending clean-ups), so what fails here, or
// what a crash cuts off, is retried later rather than lost with the deleted rows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/app_handle.hpp"
#include "core/async_mutex.hpp"
#include "core/result.hpp"
#include "core/state_registry.hpp"
#include "core/timeout.hpp"

namespace tavro {
namespace auth {
class LockedBearer;
}
namespace gate {
class ToolAuthorizationState;
}

namespace erasure {

struct EraseTargetReport {
    std::string target;
    std::string status;  // "ok", "failed" or "delegated"
    std::optional<std::string> detail;

    static EraseTargetReport make(std::string_view target, std::string_view status, std::optional<std::string> detail) {
        return EraseTargetReport{std::string(target), std::string(status), std::move(detail)};
    }
    bool operator==(EraseTargetReport const&) const = default;
};
void to_json(nlohmann::ordered_json& out, EraseTargetReport const& report);

struct MemorySourcesErased {
    std::int64_t sources = 0;
    std::int64_t memories = 0;
    std::size_t failures = 0;
};
// One request per conversation over one client, as a bounded pass (MemoryErasePass); a success
// removes the queued row, a failure leaves it queued with its backoff, and a conversation the pass
// did not reach stays queued as it was and counts as a failure. Sent as `bearer` under the
// HistorySyncLock the caller holds through `guard`, with no keyring call while it is held.
boost::asio::awaitable<MemorySourcesErased> erase_memory_sources(AppHandle& app, auth::LockedBearer& bearer,
                                                                 AsyncMutex& lock, AsyncMutex::Guard& guard,
                                                                 std::vector<std::string> conversation_ids,
                                                                 std::string api_base);

struct FullErasureOptions {
    std::string api_base;
    TimerSource* timers = &steady_timers();  // the notes service's waits between attempts
};

boost::asio::awaitable<std::vector<EraseTargetReport>> erase_all_conversation_data(
    AppHandle& app, std::string profile_id, gate::ToolAuthorizationState& authorization, FullErasureOptions options);

// The command: the reports as a JSON array.
boost::asio::awaitable<Result<nlohmann::ordered_json>> erase_all_conversation_data_command(
    AppHandle& app, std::string profile_id, State<gate::ToolAuthorizationState> authorization_state);

}  // namespace erasure
}  // namespace tavro
