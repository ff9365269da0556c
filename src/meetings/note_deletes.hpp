#pragma once
// Deleting published meeting notes from the vendor's notes service, for the deletions and the
// erasure: one DELETE per note as its owner profile, 2xx and 404 meaning gone, 408 and 5xx retried
// after 2 s and then 4 s.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.hpp"
#include "core/async_mutex.hpp"
#include "core/result.hpp"
#include "core/timeout.hpp"

namespace tavro {
namespace http {
class HttpClient;
}
namespace auth {
class LockedBearer;
}

namespace meetings {

inline constexpr std::string_view kNotesPath = "/publishers/tavro-notes/notes";

struct NoteDeleteOptions {
    std::string api_base;
    TimerSource* timers = &steady_timers();  // the waits between attempts
    // Given when the caller holds HistorySyncLock (`lock` through `guard`): the notes are sent as
    // this bearer, read before the lock was taken, and no keyring call is made under it.
    auth::LockedBearer* bearer = nullptr;
    AsyncMutex* lock = nullptr;
    AsyncMutex::Guard* guard = nullptr;
};

// One note: refused unless a UUID, then up to three attempts.
boost::asio::awaitable<Result<void>> delete_tavro_note(AppHandle& app, http::HttpClient& client, std::string profile_id,
                                                       std::string note_id, NoteDeleteOptions const& options);

struct NotesErasure {
    std::size_t erased = 0;
    std::size_t failed = 0;
    bool signed_out = false;
    std::vector<std::string> erased_ids;   // in order, for the pending clean-up rows
    std::vector<std::string> refused_ids;  // not UUIDs: never sent, and refused again at every attempt
};

// Every note in order; an id that is not a UUID is refused with a warning; a profile without
// stored credentials stops the run (the rest count as failed, nothing is sent). Never fails as a
// whole.
boost::asio::awaitable<NotesErasure> erase_meeting_notes(AppHandle& app, std::string profile_id,
                                                         std::vector<std::string> note_ids, NoteDeleteOptions options);

// erase_meeting_notes in a background task, each failure logged. `done` (when given) hears the
// outcome, so the caller can drop what it kept for the notes.
void spawn_tavro_note_deletes_best_effort(AppHandle& app, std::string profile_id, std::vector<std::string> note_ids,
                                          std::function<boost::asio::awaitable<void>(NotesErasure)> done = {});

// Background note deletes started and not yet finished (tests wait for 0 before tearing down).
std::size_t note_deletes_in_flight();

}  // namespace meetings
}  // namespace tavro
