/*
 * Turns queued rows of `pending_memory_source_erase` into DELETE requests and keeps each row until
 * its request succeeds. Deletions insert rows through `queue_memory_sources`; a background task or
 * the retry pass then hands (profile, uri) pairs to `erase_and_clear_pending`, which sends them in
 * sequence and removes or reschedules each row sent. Replies go through `erase_answer` to
 * `parse_memory_source_erase_body`, because a 2xx reply can still carry an upstream failure. The
 * retry pass reads its bearers before it takes the history-sync lock, and `MemoryErasePass` bounds
 * how long it goes on sending under that lock.
 */
#include "erasure/memory_source_erase.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/refresh.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "database/checkpoint.hpp"
#include "database/db_jobs.hpp"
#include "database/sqlite.hpp"
#include "erasure/deletion_support.hpp"
#include "gateway/vendor_envelope.hpp"

// Lets `parse_memory_source_erase_body` read the counts through the common JSON reader. Both
// fields are required, so a reply that lacks one is an error and its row stays queued.
template <>
struct tavro::JsonRead<tavro::erasure::MemorySourceEraseCounts> {
    static Result<tavro::erasure::MemorySourceEraseCounts> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct MemorySourceEraseCounts");
        tavro::erasure::MemorySourceEraseCounts counts{
            .sources_deleted = object.required<std::int64_t>("sources_deleted"),
            .memories_deleted = object.required<std::int64_t>("memories_deleted")};
        return object.finish(counts);
    }
};

namespace tavro::erasure {

namespace {

using database::Db;
using database::JobFailureText;

log::Logger& memory_log() {
    static auto& logger = log::get("erasure");
    return logger;
}

constexpr std::int64_t kFirstDelayMs = 300'000;
constexpr std::int64_t kDelayCapMs = 21'600'000;
// Counted in code points, for the upstream body quoted in an error message.
constexpr std::size_t kUpstreamBodyChars = 240;
// A failure body goes into the log and the queue's warning; the service's own text is enough.
constexpr std::size_t kFailureBodyLimit = 4096;

// Raised before a background task is spawned and lowered by the destructor of a local in that
// task, so a task that has not run yet already counts.
std::atomic<std::size_t> g_in_flight{0};

// Guards `g_limits_override`; readers take a copy under it and use the copy after letting go.
std::mutex g_limits_mutex;
std::optional<MemoryEraseLimits> g_limits_override;

// For measuring a pass only. The steady clock does not jump when the system time is set, but its
// values mean nothing after a restart, so the times stored in the queue come from `Clock` instead.
std::int64_t steady_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Error invalid_response(std::string_view what) {
    return Error{fmt::format("invalid memory source erase response: {}", what), ErrorKind::InvalidInput, std::nullopt};
}

// The first `count` code points of `text` (never half a character).
std::string first_chars(std::string const& text, std::size_t count) {
    std::size_t index = 0;
    // The lead byte tells the width of the character. For "aéb" and a count of 2, `index` goes 0,
    // 1, 3 and the result is "aé", three bytes.
    for (std::size_t seen = 0; index < text.size() && seen < count; ++seen) {
        auto const lead = static_cast<unsigned char>(text[index]);
        std::size_t const width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // A character cut off at the end of the text would carry `index` past it; the minimum
        // stops it at the size.
        index = std::min(text.size(), index + width);
    }
    return text.substr(0, index);
}

std::string bounded(std::string text) {
    if (text.size() <= kFailureBodyLimit) return text;
    return first_chars(text, kFailureBodyLimit) + "…";
}

}  // namespace

// Returns the defaults unless an override is set.
MemoryEraseLimits memory_erase_limits() {
    std::lock_guard lock(g_limits_mutex);
    return g_limits_override.value_or(MemoryEraseLimits{});
}

#ifdef TAVRO_TEST_BUILD
void set_memory_erase_limits_for_testing(std::optional<MemoryEraseLimits> limits) {
    std::lock_guard lock(g_limits_mutex);
    g_limits_override = limits;
}
#endif

// Only these two kinds end a bounded pass. An HTTP error or a malformed reply shows that the
// service did answer, so the next source is still worth a request.
bool memory_service_out_of_reach(Error const& error) {
    return error.kind == ErrorKind::Network || error.kind == ErrorKind::Timeout;
}

// The time budget starts at construction, so make the object right before the sending loop, not
// before slow preparation.
MemoryErasePass::MemoryErasePass() : m_ends_at_ms(steady_now_ms() + memory_erase_limits().pass_ms) {}

// Decides only whether a new request may start. With the default budget, a request begun at 59 s
// is not cut at 60 s; its own timeout ends it.
bool MemoryErasePass::may_send() const { return !m_stopped && steady_now_ms() < m_ends_at_ms; }

// Nothing clears `m_stopped`, so one such failure holds for the life of the pass.
void MemoryErasePass::note_failure(Error const& error) {
    if (memory_service_out_of_reach(error)) m_stopped = true;
}

std::string memory_source_uri(std::string_view conversation_id) {
    return fmt::format("tavro://desktop/conversations/{}", conversation_id);
}

// The order matters: the status in the outer envelope is checked before the counts are looked for,
// so an upstream failure is reported as such and not as a malformed reply.
Result<MemorySourceEraseCounts> parse_memory_source_erase_body(std::string_view body) {
    auto document = parse_strict(body);
    if (!document) return fail(invalid_response(document.error().message));
    auto const& root = document->root();
    auto const& outer = gateway_envelope::unwrap_data_response(root);
    if (outer.is_object()) {
        auto const status = outer.find("status");
        // A missing or non-integer status is not an error here; reading goes on to the counts.
        if (status != outer.end() && status->is_number_integer() && !status->is_number_float()) {
            bool const unsigned_value = status->is_number_unsigned();
            // An unsigned value above INT64_MAX is clamped before the cast. Converted directly it
            // could turn negative, pass the check against 400 and be taken for a success.
            std::int64_t const value =
                unsigned_value
                    ? static_cast<std::int64_t>(std::min<std::uint64_t>(status->get<std::uint64_t>(), INT64_MAX))
                    : status->get<std::int64_t>();
            // A body with `"status": 503` fails here even when the HTTP status was 200, so the row
            // is rescheduled and not removed.
            if (value >= 400) {
                auto const upstream = gateway_envelope::unwrap_publisher_body(root).dump();
                return fail(ErrorKind::Http, fmt::format("memory source erase failed (upstream {}): {}", value,
                                                         first_chars(upstream, kUpstreamBodyChars)));
            }
        }
    }
    auto const& publisher_body = gateway_envelope::unwrap_publisher_body(root);
    // The publisher body may itself be JSON text inside a string. It is then parsed as a second
    // document, with its own context and one more envelope to take off.
    if (publisher_body.is_string()) {
        auto inner = parse_strict(publisher_body.get_ref<std::string const&>());
        if (!inner) return fail(invalid_response(inner.error().message));
        ReadContext context(*inner);
        auto counts =
            JsonRead<MemorySourceEraseCounts>::read(gateway_envelope::unwrap_data_response(inner->root()), context);
        if (!counts) return fail(invalid_response(counts.error().message));
        return counts;
    }
    // The body is already structured, so the context of the outer document serves.
    ReadContext context(*document);
    auto counts =
        JsonRead<MemorySourceEraseCounts>::read(gateway_envelope::unwrap_data_response(publisher_body), context);
    if (!counts) return fail(invalid_response(counts.error().message));
    return counts;
}

Result<void> queue_memory_sources(Db& db, std::string_view profile_id, std::vector<std::string> const& conversation_ids,
                                  std::int64_t now_ms) {
    if (conversation_ids.empty()) return {};
    // On a conflict only the owner changes. `enqueued_at`, `attempts` and `next_attempt_at` keep
    // their values, so queueing a source again does not cut short its back-off.
    auto statement =
        TRY(db.prepare("INSERT INTO pending_memory_source_erase (source_uri, profile_id, enqueued_at)\n"
                       "VALUES (?1, ?2, ?3)\n"
                       "ON CONFLICT(source_uri) DO UPDATE SET profile_id = excluded.profile_id"));
    // A failure part way returns with the earlier rows already written; the caller's transaction
    // has to roll them back.
    for (auto const& id : conversation_ids)
        TRY(statement.execute(memory_source_uri(id), profile_id, now_ms));
    return {};
}

std::int64_t memory_erase_backoff_ms(std::int64_t attempts) {
    // Zero and negative counts get the first delay too, which also keeps the shift below from
    // going negative.
    if (attempts < 2) return kFirstDelayMs;
    // With 3 attempts the shift is 2 and the delay 1,200,000 ms (20 min). With 7 it is 19,200,000
    // ms; with 8 it would be 38,400,000 ms, so the cap of 21,600,000 applies. Limiting the shift
    // to 32 keeps the product within 64 bits for large counts.
    auto const shift = static_cast<unsigned>(std::min<std::int64_t>(attempts - 1, 32));
    std::uint64_t const delay = static_cast<std::uint64_t>(kFirstDelayMs) << shift;
    return static_cast<std::int64_t>(std::min<std::uint64_t>(delay, kDelayCapMs));
}

Result<void> record_failed_memory_erase_in_db(Db& db, std::string_view source_uri, std::int64_t now_ms) {
    // Stands when the row is gone or the read fails: the failure then counts as the first.
    std::int64_t attempts = 1;
    if (auto read = db.query_optional<std::int64_t>(
            "SELECT attempts + 1 FROM pending_memory_source_erase WHERE source_uri = ?1", source_uri);
        read && read->has_value()) {
        attempts = **read;
    }
    // Matches nothing if the row has been removed meanwhile, and that is no error.
    TRY(
        db.execute("UPDATE pending_memory_source_erase\n"
                   "SET attempts = ?2, next_attempt_at = ?3\n"
                   "WHERE source_uri = ?1",
                   source_uri, attempts, now_ms + memory_erase_backoff_ms(attempts)));
    return {};
}

// A row without a profile is left out, as there is nobody to send it as. The query sets no order,
// so callers must not rely on one.
Result<std::vector<std::pair<std::string, std::string>>> due_pending_memory_erases_in_db(Db& db, std::int64_t now_ms) {
    auto statement =
        TRY(db.prepare("SELECT profile_id, source_uri FROM pending_memory_source_erase\n"
                       "WHERE profile_id IS NOT NULL AND next_attempt_at <= ?1"));
    TRY(statement.bind_all(now_ms));
    std::vector<std::pair<std::string, std::string>> due;
    while (TRY(statement.step()) == database::StepResult::Row)
        due.emplace_back(TRY(statement.get<std::string>(0)), TRY(statement.get<std::string>(1)));
    return due;
}

namespace {

// The builder owns its url, body and limits, so it can outlive the arguments and be called again
// for a second attempt. The path begins with a slash, so `api_base` must not end with one.
auth::RequestBuilder erase_request(std::string const& source_uri, std::string const& api_base) {
    auto const limits = memory_erase_limits();
    return [url = api_base + std::string(kMemoryErasePath), body = nlohmann::json{{"source_uri", source_uri}}.dump(),
            limits] {
        http::Request request;
        request.method = "DELETE";
        request.url = url;
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = body;
        request.body_presence = http::BodyPresence::Present;
        request.connect_timeout_ms = limits.connect_ms;
        request.timeout_ms = limits.total_ms;
        return request;
    };
}

// A transport error passes through with its kind unchanged, which `MemoryErasePass::note_failure`
// depends on. Any status outside 200 to 299 becomes an Http error with a bounded body.
Result<MemorySourceEraseCounts> erase_answer(Result<http::Response> sent) {
    auto response = TRY(std::move(sent));
    if (response.status >= 200 && response.status <= 299) return parse_memory_source_erase_body(response.body);
    return fail(ErrorKind::Http,
                fmt::format("memory source erase failed ({}): {}", response.status, bounded(response.body)));
}

}  // namespace

boost::asio::awaitable<Result<MemorySourceEraseCounts>> erase_memory_source(AppHandle& app, http::HttpClient& client,
                                                                            std::string profile_id,
                                                                            std::string source_uri,
                                                                            std::string api_base) {
    auto sent = co_await auth::authenticated_request(app, client, profile_id, erase_request(source_uri, api_base));
    co_return erase_answer(std::move(sent));
}

// The client, bearer, lock and guard are held by reference across the suspension, so the caller
// must keep them alive until this finishes.
boost::asio::awaitable<Result<MemorySourceEraseCounts>> erase_memory_source_locked(
    AppHandle& app, http::HttpClient& client, auth::LockedBearer& bearer, AsyncMutex& lock, AsyncMutex::Guard& guard,
    std::string source_uri, std::string api_base) {
    auto sent = co_await auth::locked_authenticated_request(app, client, bearer, lock, guard,
                                                            erase_request(source_uri, api_base));
    co_return erase_answer(std::move(sent));
}

boost::asio::awaitable<std::size_t> erase_and_clear_pending(AppHandle& app,
                                                            std::vector<std::pair<std::string, std::string>> sources,
                                                            std::string api_base, Clock const& clock,
                                                            MemoryErasePass* pass, LockedMemoryErase locked) {
    // Counts requests started, failed ones included, not sources erased.
    std::size_t sent = 0;
    if (sources.empty()) co_return sent;
    auto made = http::HttpClient::create(app.runtime().executor());
    if (!made) {
        // Without a client nothing was attempted, so the rows keep their attempts and schedule.
        for (auto const& [profile_id, uri] : sources)
            memory_log().warn("[Delete] Cloud-memory source erase failed for {}: {}", uri, made.error().message);
        co_return sent;
    }
    auto client = std::move(*made);
    for (auto const& [profile_id, uri] : sources) {
        if (pass != nullptr && !pass->may_send()) break;
        auth::LockedBearer* bearer = nullptr;
        // `bearers` decides the mode; when it is set, `lock` and `guard` must be set as well,
        // because both are dereferenced below.
        if (locked.bearers != nullptr) {
            auto const found = locked.bearers->find(profile_id);
            if (found == locked.bearers->end() || !found->second.has_token()) continue;  // stays due
            bearer = &found->second;
        }
        ++sent;
        auto erased = bearer != nullptr ? co_await erase_memory_source_locked(app, *client, *bearer, *locked.lock,
                                                                              *locked.guard, uri, api_base)
                                        : co_await erase_memory_source(app, *client, profile_id, uri, api_base);
        if (erased) {
            // The row goes only after the service confirmed the erase. If this delete fails the
            // source stays queued and is sent again later.
            auto removed = co_await database::run_db(app, JobFailureText::TaskFailure, [&](Db& db) -> Result<void> {
                TRY(db.execute("DELETE FROM pending_memory_source_erase WHERE source_uri = ?1", uri));
                return {};
            });
            (void)removed;
        } else {
            memory_log().warn("[Delete] Cloud-memory source erase failed for {}: {}", uri, erased.error().message);
            if (pass != nullptr) pass->note_failure(erased.error());
            // Read after the request, so the back-off runs from the failure and not from the start
            // of the pass.
            auto const now = std::max<std::int64_t>(0, clock.now_ms());
            auto recorded = co_await database::run_db(app, JobFailureText::TaskFailure, [&](Db& db) {
                return record_failed_memory_erase_in_db(db, uri, now);
            });
            (void)recorded;
        }
    }
    // The queue's rows name deleted conversations: leave none of them in the log.
    auto truncated = co_await database::run_db(app, JobFailureText::TaskFailure, [](Db& db) {
        // Runs after an early break too, since rows may have been removed before it.
        return database::checkpoint_wal(db, database::CheckpointMode::Truncate);
    });
    (void)truncated;
    co_return sent;
}

// Does not queue anything: the rows must already be committed, or a failed erase finds no row to
// reschedule. It takes no history-sync lock and sets no pass limit.
void spawn_memory_source_erase_best_effort(AppHandle& app, std::string const& profile_id,
                                           std::vector<std::string> const& conversation_ids) {
    if (conversation_ids.empty()) return;
    std::vector<std::pair<std::string, std::string>> sources;
    sources.reserve(conversation_ids.size());
    for (auto const& id : conversation_ids)
        sources.emplace_back(profile_id, memory_source_uri(id));
    ++g_in_flight;
    // The lambda captures nothing and takes its data as parameters, which are kept in the
    // coroutine frame. Captures would die with the lambda object while the task still runs.
    auto task = [](AppHandle& app,
                   std::vector<std::pair<std::string, std::string>> sources) -> boost::asio::awaitable<void> {
        struct Done {
            ~Done() { --g_in_flight; }
        } done;
        co_await erase_and_clear_pending(app, std::move(sources), vendor_api_origin());
    };
    app.runtime().spawn(task(app, std::move(sources)), "memory-source erase");
}

std::size_t memory_erases_in_flight() { return g_in_flight.load(); }

boost::asio::awaitable<MemoryEraseBearers> read_memory_erase_bearers(AppHandle& app, Clock const& clock) {
    MemoryEraseBearers bearers;
    auto const now = std::max<std::int64_t>(0, clock.now_ms());
    auto due = co_await database::run_db(app, JobFailureText::TaskFailure,
                                         [&](Db& db) { return due_pending_memory_erases_in_db(db, now); });
    if (!due) co_return bearers;  // the pass reads them again and says so
    for (auto const& [profile_id, uri] : *due) {
        // One read per profile, however many due rows it has.
        if (bearers.contains(profile_id)) continue;
        // An entry is stored even when it holds no token; `erase_and_clear_pending` checks
        // `has_token` and skips those rows.
        bearers.emplace(profile_id, co_await auth::LockedBearer::read(app, profile_id));
    }
    co_return bearers;
}

boost::asio::awaitable<void> retry_pending_memory_erases(AppHandle& app, std::string api_base, Clock const& clock) {
    // Must come before the lock, because reading bearers can touch the keyring and refresh a
    // token.
    auto bearers = co_await read_memory_erase_bearers(app, clock);
    auto& lock = history_sync_lock(app);
    auto guard = co_await lock.lock();
    co_await retry_pending_memory_erases(app, std::move(api_base), bearers, lock, guard, clock);
}

boost::asio::awaitable<void> retry_pending_memory_erases(AppHandle& app, std::string api_base,
                                                         MemoryEraseBearers& bearers, AsyncMutex& lock,
                                                         AsyncMutex::Guard& guard, Clock const& clock) {
    // The rows are read again under the lock, since the queue may have changed while waiting for
    // it. A row of a profile that had nothing due earlier has no bearer and waits for another
    // pass.
    auto const now = std::max<std::int64_t>(0, clock.now_ms());
    auto due = co_await database::run_db(app, JobFailureText::TaskFailure,
                                         [&](Db& db) { return due_pending_memory_erases_in_db(db, now); });
    if (!due) {
        memory_log().warn("[Delete] Could not read pending cloud-memory erases: {}", due.error().message);
        co_return;
    }
    if (due->empty()) co_return;
    // Taken now because `due` is moved from below.
    auto const total = due->size();
    memory_log().info("[Delete] Retrying {} pending cloud-memory source erase(s)", total);
    MemoryErasePass pass;
    auto const sent =
        co_await erase_and_clear_pending(app, std::move(*due), std::move(api_base), clock, &pass,
                                         LockedMemoryErase{.bearers = &bearers, .lock = &lock, .guard = &guard});
    // Also true when rows were skipped for want of a bearer: with 5 due and 2 skipped, it reports
    // 3 of 5.
    if (sent < total) {
        memory_log().warn("[Delete] Stopped the cloud-memory retry pass after {} of {} erase(s); the rest stay due",
                          sent, total);
    }
}

}  // namespace tavro::erasure
