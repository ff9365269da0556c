// Meeting capture and transcription: the commands of this subsystem.
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "meetings/capture_commands.hpp"
#include "meetings/dictation.hpp"
#include "meetings/meeting_lifecycle.hpp"
#include "meetings/speaker_reconciliation.hpp"

namespace tavro::commands {

void register_meeting_capture_commands(CommandRegistrar& reg) {
    reg.direct("meeting_lifecycle_note_start_failed", &meetings::meeting_lifecycle_note_start_failed, "controller");
    reg.direct("meeting_lifecycle_note_capture_started", &meetings::meeting_lifecycle_note_capture_started,
               "controller app_release_stop_enabled");
    reg.direct("meeting_lifecycle_note_manual_stop", &meetings::meeting_lifecycle_note_manual_stop, "controller");
    reg.direct("meeting_autodetect", &meetings::meeting_autodetect);
    reg.direct("resume_meeting_capture", &meetings::resume_meeting_capture, "registry meeting_id");
    reg.direct("pause_meeting_capture", &meetings::pause_meeting_capture, "registry meeting_id");
    reg.direct("is_meeting_capture_paused", &meetings::is_meeting_capture_paused, "registry meeting_id");
    reg.direct("is_meeting_capture_active", &meetings::is_meeting_capture_active, "registry meeting_id");
    reg.async("transcribe_pcm", &meetings::transcribe_pcm, "samples channels sample_rate");
    reg.async("meeting_lifecycle_tick", &meetings::meeting_lifecycle_tick,
              "controller active_meeting_id calendar_end_ms");
    reg.async("reconcile_meeting_speakers", &meetings::reconcile_meeting_speakers, "registry meeting_id");
    reg.async("e2e_inject_meeting_capture_audio", &meetings::e2e_inject_meeting_capture_audio, "registry meeting_id");
    reg.async("stop_meeting_capture", &meetings::stop_meeting_capture, "registry meeting_id");
    reg.async("start_meeting_capture", &meetings::start_meeting_capture, "registry meeting_id");
}

}  // namespace tavro::commands
