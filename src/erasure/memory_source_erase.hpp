#pragma once
// The cloud memory source of deleted conversations: the local queue `pending_memory_source_erase`
// ("chat.db"), the one erase request per source, and the retry pass a successful history-sync
// run makes.
//
// The deletions queue their sources inside their own deleting transaction (queue_memory_sources),
// so a crash after the commit cannot lose them; the background task and the retry pass only erase
// what is queued. A source is never given up: its failures back off up to six hours.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/refresh.hpp"
#include "core/app_handle.hpp"
#include "core/async_mutex.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "database/forward.hpp"

namespace tavro {
namespace http {
class HttpClient;
}

namespace erasure {

inline constexpr std::string_view kMemoryErasePath = "/publishers/tavro-memory/memories/by-source";
// Each vendor request made while the history-sync lock may be held.
inline constexpr std::int64_t kVendorConnectTimeoutMs = 10'000;
inline constexpr std::int64_t kVendorTotalTimeoutMs = 30'000;
// A pass made under the history-sync lock (the retry pass, a full erasure's memory target) starts
// no request once this long has passed, and stops at the first request that could not connect or
// timed out: with the service out of reach, each request would cost the whole time limit.
inline constexpr std::int64_t kMemoryErasePassBudgetMs = 60'000;

struct MemoryEraseLimits {
    std::int64_t connect_ms = kVendorConnectTimeoutMs;
    std::int64_t total_ms = kVendorTotalTimeoutMs;
    std::int64_t pass_ms = kMemoryErasePassBudgetMs;
};
MemoryEraseLimits memory_erase_limits();
#ifdef TAVRO_TEST_BUILD
void set_memory_erase_limits_for_testing(std::optional<MemoryEraseLimits> limits);
#endif

// Whether a failed erase says the service is out of reach: no connection, or no answer in time.
bool memory_service_out_of_reach(Error const& error);

// Where a bounded pass stands: whether it may send one more request.
class MemoryErasePass {
public:
    MemoryErasePass();
    bool may_send() const;
    void note_failure(Error const& error);  // an out-of-reach failure ends the pass

private:
    std::int64_t m_ends_at_ms;
    bool m_stopped = false;
};

struct MemorySourceEraseCounts {
    std::int64_t sources_deleted = 0;
    std::int64_t memories_deleted = 0;
    bool operator==(MemorySourceEraseCounts const&) const = default;
};

// "tavro://desktop/conversations/{id}", the id unchanged.
std::string memory_source_uri(std::string_view conversation_id);

// The reply body: envelope, upstream status, publisher body, a JSON string, envelope again, then
// the counts as an object or a two-element array.
Result<MemorySourceEraseCounts> parse_memory_source_erase_body(std::string_view body);

// Queues the conversations' sources for the profile: a new row is due at once, a queued one only
// changes its owner. Runs no transaction of its own, so it joins the caller's.
Result<void> queue_memory_sources(database::Db& db, std::string_view profile_id,
                                  std::vector<std::string> const& conversation_ids, std::int64_t now_ms);

// One more failed attempt: attempts + 1, due again after 5 min doubling to the 6 h cap.
Result<void> record_failed_memory_erase_in_db(database::Db& db, std::string_view source_uri, std::int64_t now_ms);
// The delay after the n-th failure.
std::int64_t memory_erase_backoff_ms(std::int64_t attempts);

// (profile id, source uri) of every owned row that is due.
Result<std::vector<std::pair<std::string, std::string>>> due_pending_memory_erases_in_db(database::Db& db,
                                                                                         std::int64_t now_ms);

// One DELETE to the memory service as the profile, through authenticated_request.
boost::asio::awaitable<Result<MemorySourceEraseCounts>> erase_memory_source(AppHandle& app, http::HttpClient& client,
                                                                            std::string profile_id,
                                                                            std::string source_uri,
                                                                            std::string api_base);

// The bearer of each profile a pass under HistorySyncLock sends as, read before the lock is taken.
using MemoryEraseBearers = std::map<std::string, auth::LockedBearer>;

// What a pass under HistorySyncLock sends with: the bearers and the guard the caller holds (let go
// and taken again around a refresh after a 401, auth::locked_authenticated_request).
struct LockedMemoryErase {
    MemoryEraseBearers* bearers = nullptr;
    AsyncMutex* lock = nullptr;
    AsyncMutex::Guard* guard = nullptr;
};

// The same DELETE under HistorySyncLock, with no keyring call while the lock is held.
boost::asio::awaitable<Result<MemorySourceEraseCounts>> erase_memory_source_locked(
    AppHandle& app, http::HttpClient& client, auth::LockedBearer& bearer, AsyncMutex& lock, AsyncMutex::Guard& guard,
    std::string source_uri, std::string api_base);

// Erases the sources one after another; a success removes the row, a failure reschedules it.
// With `pass`, stops as MemoryErasePass says; the rows not sent keep their schedule. With
// `locked`, sends under the caller's HistorySyncLock as its bearers (a row of a profile without
// one is not sent and keeps its schedule). Answers how many were sent.
boost::asio::awaitable<std::size_t> erase_and_clear_pending(AppHandle& app,
                                                            std::vector<std::pair<std::string, std::string>> sources,
                                                            std::string api_base, Clock const& clock = system_clock(),
                                                            MemoryErasePass* pass = nullptr,
                                                            LockedMemoryErase locked = {});

// After a deletion has queued the sources: erases them once at once in a background task.
void spawn_memory_source_erase_best_effort(AppHandle& app, std::string const& profile_id,
                                           std::vector<std::string> const& conversation_ids);

// Background erases started and not yet finished (tests wait for 0 before tearing down).
std::size_t memory_erases_in_flight();

// The bearers of the profiles that have due rows now: keyring reads (and a refresh where no token
// is stored), so made before HistorySyncLock is taken.
boost::asio::awaitable<MemoryEraseBearers> read_memory_erase_bearers(AppHandle& app,
                                                                     Clock const& clock = system_clock());

// The pass at the end of a successful history-sync run, under the HistorySyncLock the run holds
// through `guard`: the due rows of every profile that has a bearer, as a bounded pass
// (MemoryErasePass), with no keyring call while the lock is held.
boost::asio::awaitable<void> retry_pending_memory_erases(AppHandle& app, std::string api_base,
                                                         MemoryEraseBearers& bearers, AsyncMutex& lock,
                                                         AsyncMutex::Guard& guard, Clock const& clock = system_clock());
// The same pass on its own: the bearers read, then HistorySyncLock taken for the pass.
boost::asio::awaitable<void> retry_pending_memory_erases(AppHandle& app, std::string api_base,
                                                         Clock const& clock = system_clock());

}  // namespace erasure
}  // namespace tavro
