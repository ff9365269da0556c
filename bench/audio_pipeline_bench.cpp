// The meeting audio path over 10 minutes of espeak-ng speech (made at start with espeak-ng and
// sox): the whole pipeline per 20 ms frame of 48 kHz stereo (conversion, microphone clean-up,
// streaming chunker drained per frame, WAV and envelope per chunk) beside the audio's own
// length; the clean-up beside bare ProcessStream calls of the library on the same frames; and a
// drain with a 20 s chunk still open beside one chunk_stream pass over the same samples.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <nlohmann/json.hpp>

#include "bench_smoke.hpp"
#include "meetings/audio_capture.hpp"
#include "meetings/audio_chunker.hpp"
#include "meetings/audio_processor.hpp"
#include "meetings/audio_transcribe.hpp"

namespace {

using namespace tavro::meetings;

// The smoke run's half minute still closes chunks at pauses and drains the last one at the end.
std::uint32_t const kSeconds = tavro::bench::size(600U, 30U);

std::vector<std::int16_t> read_raw(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        auto const low = static_cast<std::uint8_t>(bytes[2 * i]);
        auto const high = static_cast<std::uint8_t>(bytes[2 * i + 1]);
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
    }
    return samples;
}

// A few sentences in two voices, each trimmed and converted by sox, joined with 800 ms of
// silence and repeated to `seconds`.
std::vector<std::int16_t> speech(std::uint32_t rate, std::uint16_t channels, std::uint32_t seconds) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavro-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    std::filesystem::path const root = pattern;
    std::array<char const*, 4> const sentences = {"The quarterly numbers look better than we expected in the spring.",
                                                  "Could you send the draft to everyone before Thursday afternoon?",
                                                  "We will move the launch by one week so the testers can finish.",
                                                  "Thanks everyone, let us pick this up again at the next meeting."};
    std::vector<std::int16_t> pieces;
    std::vector<std::int16_t> const gap(static_cast<std::size_t>(rate) * channels * 8 / 10, 0);
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        auto const wav = root / ("s" + std::to_string(i) + ".wav");
        auto const raw = root / ("s" + std::to_string(i) + ".raw");
        std::string const command = "espeak-ng -v " + std::string(i % 2 == 0 ? "en-us" : "en-gb") + " -w '" +
                                    wav.string() + "' '" + sentences[i] + "' && sox '" + wav.string() + "' -r " +
                                    std::to_string(rate) + " -c " + std::to_string(channels) +
                                    " -b 16 -e signed-integer -t raw '" + raw.string() +
                                    "' silence 1 0.02 2% reverse silence 1 0.02 2% reverse";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("espeak-ng or sox failed");
        auto const spoken = read_raw(raw);
        pieces.insert(pieces.end(), spoken.begin(), spoken.end());
        pieces.insert(pieces.end(), gap.begin(), gap.end());
    }
    std::filesystem::remove_all(root);
    std::size_t const wanted = static_cast<std::size_t>(rate) * channels * seconds;
    std::vector<std::int16_t> out;
    out.reserve(wanted);
    while (out.size() < wanted)
        out.insert(out.end(), pieces.begin(), pieces.begin() + std::min(pieces.size(), wanted - out.size()));
    return out;
}

std::vector<std::int16_t> const& stereo_48k() {
    static auto const audio = speech(48'000, 2, kSeconds);
    return audio;
}
std::vector<std::int16_t> const& mono_16k() {
    static auto const audio = speech(16'000, 1, kSeconds);
    return audio;
}

void BM_AudioPipelineTenMinutes(benchmark::State& state) {
    auto const& audio = stereo_48k();
    constexpr std::size_t kFrame = 48 * 20 * 2;  // 20 ms of 48 kHz stereo
    for (auto _ : state) {
        MeetingAudioProcessor processor;
        auto chunker = StreamingChunker::make(ChunkerConfig::meeting_capture());
        std::size_t bytes = 0;
        for (std::size_t at = 0; at + kFrame <= audio.size(); at += kFrame) {
            auto const mono = to_mono_16k(std::span(audio).subspan(at, kFrame), 2, 48'000);
            auto const cleaned = processor.process_capture(mono);
            chunker->append(cleaned);
            for (auto const& chunk : chunker->drain(false))
                bytes += build_text_envelope(pcm16_to_wav(chunk.samples, 16'000)).dump().size();
        }
        for (auto const& chunk : chunker->drain(true))
            bytes += build_text_envelope(pcm16_to_wav(chunk.samples, 16'000)).dump().size();
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_AudioPipelineTenMinutes)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(tavro::bench::iterations(1))
    ->UseRealTime();

// The baseline of the pipeline row: the 600 s the audio lasts.
void BM_TenMinutesOfAudioPlayed(benchmark::State& state) {
    for (auto _ : state)
        state.SetIterationTime(kSeconds);
}
BENCHMARK(BM_TenMinutesOfAudioPlayed)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(tavro::bench::iterations(1))
    ->UseManualTime();

void BM_MeetingAudioProcessorTenMinutes(benchmark::State& state) {
    auto const& audio = mono_16k();
    for (auto _ : state) {
        MeetingAudioProcessor processor;
        std::size_t out = 0;
        for (std::size_t at = 0; at + 320 <= audio.size(); at += 320)
            out += processor.process_capture(std::span(audio).subspan(at, 320)).size();
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_MeetingAudioProcessorTenMinutes)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(tavro::bench::iterations(3))
    ->UseRealTime();

// The library alone with the same settings, on the same 160-sample float frames.
void BM_BareProcessStreamTenMinutes(benchmark::State& state) {
    auto const& audio = mono_16k();
    for (auto _ : state) {
        webrtc::Config config;
        std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
        apm->high_pass_filter()->Enable(true);
        apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
        apm->noise_suppression()->Enable(true);
        apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
        apm->gain_control()->set_target_level_dbfs(5);
        apm->gain_control()->set_compression_gain_db(15);
        apm->gain_control()->enable_limiter(true);
        apm->gain_control()->Enable(true);
        apm->echo_cancellation()->Enable(false);
        webrtc::StreamConfig const stream(16'000, 1);
        std::array<float, 160> frame{};
        std::vector<std::int16_t> out;
        out.reserve(audio.size());
        for (std::size_t at = 0; at + 160 <= audio.size(); at += 160) {
            for (std::size_t i = 0; i < 160; ++i)
                frame[i] = static_cast<float>(audio[at + i]) / 32767.0F;
            float* channel = frame.data();
            apm->ProcessStream(&channel, stream, stream, &channel);
            for (float const value : frame)
                out.push_back(static_cast<std::int16_t>(value * 32767.0F));
        }
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_BareProcessStreamTenMinutes)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(tavro::bench::iterations(3))
    ->UseRealTime();

// 20 s of unbroken speech (the longest a chunk stays open) with a frame appended: the drain
// analyses the whole open chunk again.
std::vector<std::int16_t> open_twenty_seconds() {
    auto const& audio = mono_16k();
    std::vector<std::int16_t> loud;
    loud.reserve(16'000 * 20);
    for (std::size_t i = 0; loud.size() < 16'000 * 20 - 320; ++i) {
        auto const sample = audio[i % audio.size()];
        if (sample > 2'000 || sample < -2'000) loud.push_back(sample);
    }
    return loud;
}

void BM_DrainWithAnOpenTwentySecondChunk(benchmark::State& state) {
    auto const samples = open_twenty_seconds();
    std::vector<std::int16_t> const frame(samples.end() - 320, samples.end());
    for (auto _ : state) {
        state.PauseTiming();
        auto chunker = StreamingChunker::make(ChunkerConfig::meeting_capture());
        chunker->append(samples);
        state.ResumeTiming();
        chunker->append(frame);
        benchmark::DoNotOptimize(chunker->drain(false));
    }
}
BENCHMARK(BM_DrainWithAnOpenTwentySecondChunk)->Unit(benchmark::kMicrosecond);

void BM_ChunkStreamOfTheSameSamples(benchmark::State& state) {
    auto samples = open_twenty_seconds();
    samples.insert(samples.end(), samples.end() - 320, samples.end());
    for (auto _ : state)
        benchmark::DoNotOptimize(chunk_stream(samples, ChunkerConfig::meeting_capture(), false));
}
BENCHMARK(BM_ChunkStreamOfTheSameSamples)->Unit(benchmark::kMicrosecond);

}  // namespace
