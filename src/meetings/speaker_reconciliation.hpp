#pragma once
// After a call: the whole buffered remote audio once more through diarized speech-to-text, in
// as few long windows as possible, and each stored "them" segment relabelled with the speaker
// whose diarized spans overlap it most. The local stream is never touched.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/state_registry.hpp"
#include "meetings/audio_transcribe.hpp"
#include "meetings/capture_registry.hpp"
#include "meetings/gateway_transcriber.hpp"
#include "meetings/meeting_handlers.hpp"
#include "meetings/speaker_labels.hpp"

namespace tavro::meetings {

// Every window in turn on one client; the first failure ends the pass.
boost::asio::awaitable<TranscribeResult<std::vector<DiarizedSegment>>> transcribe_full_recording(
    AppHandle& app, std::string profile_id, std::vector<std::int16_t> const& samples, TranscriberOptions options = {});

// The number of segments relabelled; fails only for database problems.
Command<std::uint64_t> reconcile_meeting_speakers(AppHandle& app, State<CaptureRegistry> registry,
                                                  std::string meeting_id);

}  // namespace tavro::meetings
