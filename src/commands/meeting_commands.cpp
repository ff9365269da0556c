// Meeting records, notes and publishing: the commands of this subsystem.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"

namespace tavro::commands {

void register_meeting_commands(CommandRegistrar& reg) {
    reg.direct("list_meeting_templates", not_available_yet);
    reg.direct("select_meeting_skills", not_available_yet);
    reg.async("transform_selection", not_available_yet);
    reg.async("cleanup_dictation_text", not_available_yet);
    reg.async("get_meeting_transcript_text", not_available_yet);
    reg.async("republish_meeting_to_tavro_notes", not_available_yet);
    reg.async("generate_meeting_notes", not_available_yet);
    reg.async("delete_meeting_speaker_assignment", not_available_yet);
    reg.async("upsert_meeting_speaker_assignment", not_available_yet);
    reg.async("list_meeting_speaker_assignments", not_available_yet);
    reg.async("get_transcript_segments", not_available_yet);
    reg.async<std::string, std::int64_t, PendingTag, std::string, std::int64_t, std::int64_t, PendingTag>(
        "append_transcript_segment", not_available_yet, "meeting_id seq speaker text start_ms end_ms status");
    reg.async("set_meeting_routed_skill", not_available_yet);
    reg.async("update_meeting_template", not_available_yet);
    reg.async("update_meeting_title", not_available_yet);
    reg.async("update_meeting_notes", not_available_yet);
    reg.async("update_meeting_status", not_available_yet);
    reg.async("delete_meeting", not_available_yet);
    reg.async("list_meetings", not_available_yet);
    reg.async("get_meeting", not_available_yet);
    reg.async("create_meeting", not_available_yet);
}

}  // namespace tavro::commands
