#pragma once
// Publishing a meeting's notes as one note of the notes service, in the background, and keeping the
// note's title in step with the meeting's. Outcomes reach the page only through events; the title
// reconcile only logs. One publish per meeting at a time (the publish slot); one reconcile at a time
// in the whole process, in the order asked, each reading the title once it holds the lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meetings/completion.hpp"
#include "meetings/meeting_handlers.hpp"
#include "meetings/notes_client.hpp"

namespace tavro::database {
class Db;
}

namespace tavro::meetings {

inline constexpr char kNotesPublishedEvent[] = "meeting://notes-published";
inline constexpr char kNotesPublishFailedEvent[] = "meeting://notes-publish-failed";
inline constexpr std::size_t kPublishFailureBodyBytes = 2048;

class PublishGuard {
public:
    explicit PublishGuard(std::string meeting_id) : m_meeting_id(std::move(meeting_id)) {}
    PublishGuard(PublishGuard&& other) noexcept : m_meeting_id(std::exchange(other.m_meeting_id, {})) {}
    PublishGuard& operator=(PublishGuard&&) = delete;
    ~PublishGuard();

private:
    std::optional<std::string> m_meeting_id;
};

std::optional<PublishGuard> claim_publish_slot(std::string_view meeting_id);
bool publish_slot_is_held(std::string_view meeting_id);

void emit_notes_publish_failed(AppHandle& app, std::string const& meeting_id, std::optional<std::uint16_t> status,
                               std::string_view body);

// Whether a row took the id: none when the meeting is gone.
Result<bool> set_meeting_tavro_notes_id_record(database::Db& db, std::string_view meeting_id, std::string_view note_id);
Result<std::optional<std::pair<std::string, std::optional<std::string>>>> get_meeting_title_and_tavro_notes_id(
    database::Db& db, std::string_view meeting_id);

// Detached; a republish replacing an earlier note deletes that note, best effort, as the owner, and
// so does a publish whose meeting was deleted meanwhile, of its own note. A publish asked for while
// one of the same meeting runs waits for it (the latest only) and then sends the stored notes.
void spawn_tavro_notes_publish(AppHandle& app, std::string meeting_id, std::string notes,
                               std::vector<std::string> action_items, std::string transcript,
                               NotesClientOptions options = {});
void spawn_reconcile_tavro_notes_title(AppHandle& app, std::string meeting_id, NotesClientOptions options = {});
boost::asio::awaitable<void> reconcile_tavro_notes_title(AppHandle& app, std::string meeting_id,
                                                         NotesClientOptions options = {});
// Publish and reconcile tasks started and not yet finished (tests wait for 0).
std::size_t notes_tasks_in_flight();

// ---- Commands ----
Command<void> republish_meeting_to_tavro_notes(AppHandle& app, std::string meeting_id);
Command<void> update_meeting_title(AppHandle& app, std::string id, std::string title);
Command<JsonAnswer> generate_meeting_notes(AppHandle& app, std::string meeting_id, std::string model,
                                           std::string template_prompt, std::vector<std::string> vocabulary);
// The same with the model behind `completer` and the publish's client options.
Command<JsonAnswer> generate_meeting_notes_with(AppHandle& app, Completer& completer, std::string meeting_id,
                                                std::string model, std::string template_prompt,
                                                std::vector<std::string> vocabulary, NotesClientOptions options = {});

}  // namespace tavro::meetings
