#pragma once
// One-shot dictation: the page's recording converted to 16 kHz mono, everything that is not
// speech cut away, the rest sent as one chunk in text mode, the segments joined with spaces.
// Silence costs no request.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/timeout.hpp"
#include "meetings/gateway_transcriber.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::meetings {

// The voiced samples of all dictation-preset chunks, concatenated; nothing when there are none.
std::optional<std::vector<std::int16_t>> extract_dictation_speech(std::vector<std::int16_t> samples);

// The command: `channels` 0 counts as 1. A transport failure on every attempt fails with
// "transcription transport failed: {}"; no text answers "".
boost::asio::awaitable<Result<std::string>> transcribe_pcm(AppHandle& app, std::vector<std::int16_t> samples,
                                                           std::uint16_t channels, std::uint32_t sample_rate);
// The same with the transcriber's settings and the retry waits given (tests).
boost::asio::awaitable<Result<std::string>> transcribe_dictation(AppHandle& app, std::vector<std::int16_t> samples,
                                                                 std::uint16_t channels, std::uint32_t sample_rate,
                                                                 TranscriberOptions options, TimerSource& timers);

}  // namespace tavro::meetings
