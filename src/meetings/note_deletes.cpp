/*
 * Deletes notes one at a time over HTTP, with a bounded retry for each, and tallies the results.
 * The background entry point starts a detached task that runs the batch loop, which calls the
 * single-note delete for each id it accepts, then passes the tally to the callback. Requests go
 * out either with the profile's stored credentials or, when the options carry a bearer, through
 * the caller's held lock. An atomic counter tracks the background tasks.
 */
#include "meetings/note_deletes.hpp"

#include <atomic>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "auth/refresh.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "core/uuid.hpp"
#include "meetings/meeting_log.hpp"

namespace tavro::meetings {

namespace {

std::atomic<std::size_t> g_in_flight{0};

constexpr int kAttempts = 3;
// One wait for each gap between attempts, so this needs kAttempts - 1 entries: raising kAttempts
// alone would index past the end.
constexpr std::chrono::milliseconds kWaits[] = {std::chrono::seconds(2), std::chrono::seconds(4)};
// Each request may run while the history-sync lock is held: bounded.
constexpr std::int64_t kConnectTimeoutMs = 10'000;
constexpr std::int64_t kTotalTimeoutMs = 30'000;
constexpr std::size_t kBodyInMessage = 2048;

bool retryable(int status) { return status == 408 || (status >= 500 && status <= 599); }

}  // namespace

// Options are held by reference across suspensions, so they must outlive the awaited call;
// erase_meeting_notes keeps them in its own coroutine frame.
boost::asio::awaitable<Result<void>> delete_tavro_note(AppHandle& app, http::HttpClient& client, std::string profile_id,
                                                       std::string note_id, NoteDeleteOptions const& options) {
    // The id becomes part of the URL path, so its form is checked before the URL is built.
    if (!is_hyphenated_uuid(note_id)) {
        co_return fail(ErrorKind::InvalidInput,
                       fmt::format("refusing to DELETE tavro-notes with non-uuid note id: {}", note_id));
    }
    std::string const url = fmt::format("{}{}/{}", options.api_base, kNotesPath, note_id);
    auth::RequestBuilder const build = [&url] {
        http::Request request;
        request.method = "DELETE";
        request.url = url;
        request.body_presence = http::BodyPresence::Absent;
        request.connect_timeout_ms = kConnectTimeoutMs;
        request.timeout_ms = kTotalTimeoutMs;
        return request;
    };
    for (int attempt = 1;; ++attempt) {
        // A bearer requires lock and guard to be set as well, as both are dereferenced here.
        auto sent = options.bearer != nullptr ? co_await auth::locked_authenticated_request(
                                                    app, client, *options.bearer, *options.lock, *options.guard, build)
                                              : co_await auth::authenticated_request(app, client, profile_id, build);
        // A send that fails without a response ends the delete at once; only response statuses are
        // retried.
        auto response = CO_TRY(std::move(sent));
        if ((response.status >= 200 && response.status <= 299) || response.status == 404) co_return Result<void>{};
        if (!retryable(response.status) || attempt == kAttempts) {
            co_return fail(ErrorKind::Http, fmt::format("tavro-notes delete returned {}: {}", response.status,
                                                        response.body.substr(0, kBodyInMessage)));
        }
        // Attempt 1 waits kWaits[0], 2 s, and attempt 2 waits kWaits[1], 4 s. Attempt 3 has
        // already returned above, so the index stays in range.
        auto const wait = kWaits[attempt - 1];
        meeting_log().warn(
            "[meeting] tavro-notes request retryable status={} (attempt {}/{}); retrying in {}s (cold-start expected)",
            response.status, attempt, kAttempts, std::chrono::duration_cast<std::chrono::seconds>(wait).count());
        auto slept = co_await options.timers->sleep_for(wait);
        CO_TRY(std::move(slept));
    }
}

// On return, erased plus failed equals the number of ids given, including when the run stops
// early.
boost::asio::awaitable<NotesErasure> erase_meeting_notes(AppHandle& app, std::string profile_id,
                                                         std::vector<std::string> note_ids, NoteDeleteOptions options) {
    NotesErasure outcome;
    std::unique_ptr<http::HttpClient> client;
    for (std::size_t index = 0; index < note_ids.size(); ++index) {
        auto const& note_id = note_ids[index];
        // Checked here as well as in the single delete, so that the id can be recorded as refused
        // and skipped before credentials or a client are needed.
        if (!is_hyphenated_uuid(note_id)) {
            ++outcome.failed;
            outcome.refused_ids.push_back(note_id);
            meeting_log().warn(
                "[meeting] tavro-notes note delete failed for {}: refusing to DELETE tavro-notes with non-uuid note "
                "id: {}",
                note_id, note_id);
            continue;
        }
        if (options.bearer != nullptr && !options.bearer->has_token()) {
            // Read before the caller's lock was taken; nothing is read from the keyring under it.
            outcome.signed_out = options.bearer->signed_out();
            // Counts this note and all after it. With 5 notes and a stop at index 2, failed grows
            // by 3.
            outcome.failed += note_ids.size() - index;
            co_return outcome;
        }
        // Looked up again for each note, so credentials that disappear midway stop the run. A
        // lookup error fails just this note and the loop goes on, while a clean "no" ends the run.
        auto const signed_in =
            options.bearer != nullptr ? Result<bool>(true) : auth::has_stored_profile_credentials(app, profile_id);
        if (!signed_in) {
            ++outcome.failed;
            meeting_log().warn("[meeting] tavro-notes note delete failed for {}: {}", note_id,
                               signed_in.error().message);
            continue;
        }
        if (!*signed_in) {
            outcome.signed_out = true;
            outcome.failed += note_ids.size() - index;
            co_return outcome;
        }
        // A client per note, as the notes service's other calls make theirs.
        auto made = http::HttpClient::create(app.runtime().executor());
        // The success value is a placeholder that the delete result replaces below; a client that
        // could not be made leaves its error here, to be counted like any other failure.
        Result<void> deleted = made ? Result<void>{} : Result<void>(std::unexpected(made.error()));
        if (made) {
            client = std::move(*made);
            deleted = co_await delete_tavro_note(app, *client, profile_id, note_id, options);
        }
        if (deleted) {
            ++outcome.erased;
            outcome.erased_ids.push_back(note_id);
        } else {
            ++outcome.failed;
            meeting_log().warn("[meeting] tavro-notes note delete failed for {}: {}", note_id, deleted.error().message);
        }
    }
    co_return outcome;
}

void spawn_tavro_note_deletes_best_effort(AppHandle& app, std::string profile_id, std::vector<std::string> note_ids,
                                          std::function<boost::asio::awaitable<void>(NotesErasure)> done) {
    if (note_ids.empty()) return;
    // The lambda captures nothing and takes its state as parameters, which are kept in the
    // coroutine frame. Captures would die with the lambda object when this function returns, while
    // the task is still running. The app is held by reference and must outlive the task.
    auto task = [](AppHandle& app, std::string profile_id, std::vector<std::string> note_ids,
                   std::function<boost::asio::awaitable<void>(NotesErasure)> done) -> boost::asio::awaitable<void> {
        // The destructor lowers the counter when the coroutine body ends, by exception too, and
        // thus after the callback has finished.
        struct Done {
            ~Done() { --g_in_flight; }
        } finished;
        auto outcome = co_await erase_meeting_notes(app, std::move(profile_id), std::move(note_ids),
                                                    NoteDeleteOptions{.api_base = vendor_api_origin()});
        if (done) co_await done(std::move(outcome));
    };
    // Raised before the spawn, so a task cannot finish and lower the counter before it was
    // counted.
    ++g_in_flight;
    app.runtime().spawn(task(app, std::move(profile_id), std::move(note_ids), std::move(done)), "note deletes");
}

}  // namespace tavro::meetings

namespace tavro::meetings {
std::size_t note_deletes_in_flight() { return g_in_flight.load(); }
}  // namespace tavro::meetings
