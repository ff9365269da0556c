#pragma once
// The page's `delete_meeting`: the owner's meeting and its rows go in one transaction, under the
// history-sync lock so a pull running at the same time cannot bring them back; then, best effort,
// its published note and its transcript index entries. "meeting://deleted" goes out whenever the
// database job succeeded, also when the profile owns no such meeting.
#include <string>

#include "meetings/meeting_handlers.hpp"

namespace tavro::meetings {

inline constexpr char kMeetingDeletedEvent[] = "meeting://deleted";

Command<void> delete_meeting(AppHandle& app, std::string profile_id, std::string id);

}  // namespace tavro::meetings
