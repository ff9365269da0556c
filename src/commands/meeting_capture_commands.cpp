// Meeting capture and transcription: the commands of this subsystem.
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "meetings/dictation.hpp"

namespace tavro::commands {

void register_meeting_capture_commands(CommandRegistrar& reg) {
    reg.direct("meeting_lifecycle_note_start_failed", not_available_yet);
    reg.direct("meeting_lifecycle_note_capture_started", not_available_yet);
    reg.direct("meeting_lifecycle_note_manual_stop", not_available_yet);
    reg.direct("meeting_autodetect", not_available_yet);
    reg.direct("resume_meeting_capture", not_available_yet);
    reg.direct("pause_meeting_capture", not_available_yet);
    reg.direct("is_meeting_capture_paused", not_available_yet);
    reg.direct("is_meeting_capture_active", not_available_yet);
    reg.async("transcribe_pcm", &meetings::transcribe_pcm, "samples channels sample_rate");
    reg.async("meeting_lifecycle_tick", not_available_yet);
    reg.async("reconcile_meeting_speakers", not_available_yet);
    reg.async("e2e_inject_meeting_capture_audio", not_available_yet);
    reg.async("stop_meeting_capture", not_available_yet);
    reg.async("start_meeting_capture", not_available_yet);
}

}  // namespace tavro::commands
