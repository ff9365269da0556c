// Meeting records, notes and publishing: the commands of this subsystem.
#include <cstdint>
#include <string>

#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "meetings/dictation_commands.hpp"
#include "meetings/meeting_deletion_command.hpp"
#include "meetings/meeting_handlers.hpp"
#include "meetings/notes_publishing.hpp"
#include "orchestrator/classifier.hpp"
#include "orchestrator/types.hpp"

namespace tavro::commands {

namespace {

std::vector<std::string> select_meeting_skills(std::vector<orchestrator::SkillRef> const& skills) {
    return orchestrator::select_meeting_skills(skills);
}

}  // namespace

void register_meeting_commands(CommandRegistrar& reg) {
    using namespace tavro::meetings;
    reg.direct("list_meeting_templates", &list_meeting_templates);
    reg.direct("select_meeting_skills", &select_meeting_skills, "skills");
    reg.async("transform_selection", &transform_selection, "selection instruction model vocabulary");
    reg.async("cleanup_dictation_text", &cleanup_dictation_text, "text model vocabulary");
    reg.async("get_meeting_transcript_text", &get_meeting_transcript_text, "meeting_id");
    reg.async("republish_meeting_to_tavro_notes", &republish_meeting_to_tavro_notes, "meeting_id");
    reg.async("generate_meeting_notes", &generate_meeting_notes, "meeting_id model template_prompt vocabulary");
    reg.async("delete_meeting_speaker_assignment", &delete_meeting_speaker_assignment, "id");
    reg.async("upsert_meeting_speaker_assignment", &upsert_meeting_speaker_assignment, "input");
    reg.async("list_meeting_speaker_assignments", &list_meeting_speaker_assignments, "meeting_id");
    reg.async("get_transcript_segments", &get_transcript_segments, "meeting_id");
    reg.async("append_transcript_segment", &append_transcript_segment,
              "meeting_id seq speaker text start_ms end_ms status");
    reg.async("set_meeting_routed_skill", &set_meeting_routed_skill, "id routed_skill_slug agent_conversation_id");
    reg.async("update_meeting_template", &update_meeting_template, "id template_id");
    reg.async("update_meeting_title", &update_meeting_title, "id title");
    reg.async("update_meeting_notes", &update_meeting_notes, "id notes_markdown notes_struct_json");
    reg.async("update_meeting_status", &update_meeting_status, "id status ended_at failure_reason");
    reg.async("delete_meeting", &delete_meeting, "profile_id id");
    reg.async("list_meetings", &list_meetings, "profile_id limit");
    reg.async("get_meeting", &get_meeting, "profile_id id");
    reg.async("create_meeting", &create_meeting,
              "profile_id title source_app started_at template_id trigger_source calendar_event_id calendar_provider "
              "attendees_json");
}

}  // namespace tavro::commands
