#pragma once
// Real speech for the audio tests, made at test time: espeak-ng speaks sentences to WAV, sox
// converts them (rate, channels) and trims each to its voiced span, and the tests join them in
// memory with silences of known length, so where each sentence lies in the joined audio is known
// to the sample.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tavro::test {

struct PcmAudio {
    std::vector<std::int16_t> samples;  // interleaved when channels > 1
    std::uint32_t sample_rate = 16'000;
    std::uint16_t channels = 1;

    std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// A 16-bit PCM WAV file (any chunk layout sox writes); throws when it is none.
PcmAudio read_wav(std::filesystem::path const& path);

// The sentence spoken by `voice` ("en-us", "en-gb", "en+f3", ...), converted to the rate and
// channel count asked for (the same voice in every channel) and trimmed of the silence at both
// ends. Files are made under `folder`; throws when a tool fails.
PcmAudio spoken(std::filesystem::path const& folder, std::string const& sentence, std::string const& voice,
                std::uint32_t sample_rate = 16'000, std::uint16_t channels = 1);

// `milliseconds` of silence, or of a low noise floor of the given peak.
PcmAudio silence(std::uint32_t milliseconds, std::uint32_t sample_rate = 16'000, std::uint16_t channels = 1,
                 std::int16_t noise_peak = 0);

// One sentence's place in a joined recording, in frames (samples per channel).
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Pieces joined in order; answers where each piece that is speech (every odd call to add()
// with speech = true) lies.
class Recording {
public:
    Recording(std::uint32_t sample_rate, std::uint16_t channels) {
        audio.sample_rate = sample_rate;
        audio.channels = channels;
    }
    Recording& speech(PcmAudio const& piece);
    Recording& pause(std::uint32_t milliseconds, std::int16_t noise_peak = 0);

    PcmAudio audio;
    std::vector<Span> spans;
};

// Writes `audio` as a WAV file.
void write_wav(std::filesystem::path const& path, PcmAudio const& audio);
// sox's RMS level in dB of `audio` below `cutoff_hz` (a steep low-pass first): how strong a hum is.
double low_band_rms_db(std::filesystem::path const& folder, PcmAudio const& audio, unsigned cutoff_hz);

// A short table of sentences a few seconds long each, for the voices the tests use.
std::vector<std::string> const& test_sentences();

}  // namespace tavro::test
