// The audio pipeline up to speech-to-text: conversions to 16 kHz mono, the voice-activity chunker
// on tables and on real speech (espeak-ng, cut and converted by sox), the WAV file and envelopes,
// the reading of the service's reply and the retry loop.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/runtime.hpp"
#include "core/timeout.hpp"
#include "meetings/audio_capture.hpp"
#include "meetings/audio_chunker.hpp"
#include "meetings/audio_transcribe.hpp"
#include "meetings/recorded_waits.hpp"
#include "support/must.hpp"
#include "support/spoken_audio.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::meetings {
namespace {

using nlohmann::json;
using Samples = std::vector<std::int16_t>;
using tavro::test::must;

// ---- Conversions ----

TEST(PcmConversions, DownmixAndResampleFollowTheirEdgeList) {
    // Pairs are averaged with division that drops the fraction toward zero: (-5 + 0) / 2 gives -2,
    // not -3.
    EXPECT_EQ(downmix_to_mono(Samples{100, 300, -5, 0}, 2), (Samples{200, -2}));
    // A trailing sample without a partner is averaged over itself alone, so 7 stays 7 instead of
    // being halved or dropped.
    EXPECT_EQ(downmix_to_mono(Samples{10, 21, 7}, 2), (Samples{15, 7}));
    // The sum of two extreme samples, -65536 here, does not fit in 16 bits, so the addition has to
    // be done in a wider type for the average to come back as -32768.
    EXPECT_EQ(downmix_to_mono(Samples{-32768, -32768, 32767, 32767}, 2), (Samples{-32768, 32767}));

    // A ramp makes each sample equal to its index, so a wrong pick shows up as a wrong value. 480
    // samples at 48 kHz are 10 ms, hence 160 at 16 kHz, and output i must be input 3 * i.
    Samples ramp(480);
    std::iota(ramp.begin(), ramp.end(), std::int16_t{0});
    auto const down = resample_to_16k(ramp, 48'000);
    ASSERT_EQ(down.size(), 160U);
    for (std::size_t i = 0; i < down.size(); ++i)
        EXPECT_EQ(down[i], ramp[3 * i]) << i;

    // Even indexes rise as 3 * i and odd ones fall as -i, so neighbours differ in sign and size
    // and a copied sample cannot pass for an interpolated one.
    Samples low(80);
    for (std::size_t i = 0; i < low.size(); ++i)
        low[i] = static_cast<std::int16_t>(i % 2 == 0 ? 3 * i : -static_cast<int>(i));
    auto const up = resample_to_16k(low, 8'000);
    ASSERT_EQ(up.size(), 160U);
    // Even outputs copy an input and odd ones are the midpoint of two neighbours, with halves
    // rounded away from zero: low[0] = 0 and low[1] = -1 give -0.5, so up[1] is -1. The bound i +
    // 2 stops before the last pair, which has no right-hand neighbour to read.
    for (std::size_t i = 0; i + 2 < up.size(); i += 2) {
        EXPECT_EQ(up[i], low[i / 2]);
        EXPECT_EQ(up[i + 1], static_cast<std::int16_t>(std::round((low[i / 2] + low[i / 2 + 1]) / 2.0))) << i;
    }
    EXPECT_EQ(up[159], low[79]);  // the last input repeats

    // One sample at 48 kHz is a third of an output sample, and the count rounds down to none.
    EXPECT_TRUE(resample_to_16k(Samples{5}, 48'000).empty());
    EXPECT_TRUE(resample_to_16k(Samples{}, 8'000).empty());
    EXPECT_EQ(resample_to_16k(Samples{1, -2, 3}, 16'000), (Samples{1, -2, 3}));
    // A rate of zero cannot be converted from, so the samples come back unchanged. Zero channels
    // are likewise taken as mono in the call below.
    EXPECT_EQ(resample_to_16k(Samples{1, -2, 3}, 0), (Samples{1, -2, 3}));
    EXPECT_EQ(to_mono_16k(Samples{1, -2, 3}, 0, 16'000), (Samples{1, -2, 3}));
    EXPECT_EQ(to_mono_16k(Samples{1, -2, 3}, 1, 16'000), (Samples{1, -2, 3}));
    // Both steps together: the stereo pairs average to 6 and -6 (from -6.5), and the matching rate
    // then leaves them alone.
    EXPECT_EQ(to_mono_16k(Samples{4, 8, -4, -9}, 2, 16'000), (Samples{6, -6}));
}

TEST(PcmConversions, CaptureErrorTexts) {
    // Each kind contributes a fixed prefix and the message follows after a colon. The comparison
    // is exact, so any change of wording has to be made here too.
    EXPECT_EQ((CaptureError{CaptureError::Kind::DeviceUnavailable, "gone"}).text(), "audio device unavailable: gone");
    EXPECT_EQ((CaptureError{CaptureError::Kind::PermissionDenied, "no"}).text(), "audio capture permission denied: no");
    EXPECT_EQ((CaptureError{CaptureError::Kind::Unsupported,
                            "native microphone capture is not compiled for this "
                            "platform"})
                  .text(),
              "audio capture unsupported on this platform/build: native microphone capture is not compiled for this "
              "platform");
}

// ---- Chunker on tables ----

// A square wave of the given amplitude (its RMS is the amplitude).
Samples loud(std::uint32_t ms, std::int16_t amplitude = 3'000) {
    // 16 samples make one millisecond at 16 kHz. The same factor links milliseconds and sample
    // counts in all the chunker tables below.
    Samples out(ms * 16);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::int16_t>(i % 2 == 0 ? amplitude : -amplitude);
    return out;
}
// The parentheses matter: with braces this would be a list of two samples instead of ms * 16
// zeros.
Samples quiet(std::uint32_t ms) { return Samples(ms * 16, 0); }
// Parts are laid end to end, so a part starts at the sum of the lengths before it; the expected
// times in the tables are read off that way.
Samples join(std::initializer_list<Samples> parts) {
    Samples out;
    for (auto const& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// One row of the chunker table: the input, whether it is the end of the stream, and what a single
// chunk_stream call must return.
struct ChunkCase {
    std::string name;
    Samples samples;
    ChunkerConfig config;
    bool flush = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> chunks;  // start and end in ms
    // Counted in samples from the start of the input: what the chunker has finished with and a
    // caller may discard. It falls short of the input when speech is still open or a last frame is
    // incomplete.
    std::size_t consumed = 0;
};

// A burst becomes a chunk only if it is long enough for the preset and then followed by a long
// enough pause or a flush. A burst that is too short is still consumed, so it does not come back
// in a later call.
TEST(VoiceChunker, EdgeList) {
    auto const meeting = ChunkerConfig::meeting_capture();
    auto const dictation = ChunkerConfig::dictation();
    ChunkerConfig zero_rate = meeting;
    zero_rate.sample_rate = 0;
    // Consumed counts are milliseconds times 16: 300 ms loud plus 600 ms quiet is 14,400. With
    // open speech only the 100 ms before it are released, 1,600 samples. In the 20 s row the pause
    // starting at 19,900 is too recent to close the chunk when the limit hits, so the cut falls at
    // 20,000 and keeps 100 ms of quiet; the next chunk starts at the next loud part, 20,200, and
    // all 21,800 ms are consumed.
    std::vector<ChunkCase> const cases = {
        {"empty", {}, meeting, false, {}, 0},
        {"silence is consumed", quiet(1'000), meeting, false, {}, 16'000},
        {"200 ms burst is too short", join({loud(200), quiet(600)}), meeting, false, {}, 12'800},
        {"300 ms burst is one chunk", join({loud(300), quiet(600)}), meeting, false, {{0, 300}}, 14'400},
        {"dictation keeps 200 ms", join({loud(200), quiet(600)}), dictation, false, {{0, 200}}, 12'800},
        {"exactly the threshold is speech", join({loud(300, 350), quiet(600)}), meeting, false, {{0, 300}}, 14'400},
        {"just under it is not", join({loud(300, 349), quiet(600)}), meeting, false, {}, 14'400},
        {"open speech waits", join({quiet(100), loud(400)}), meeting, false, {}, 1'600},
        {"flush emits it to its last loud frame",
         join({quiet(100), loud(400), quiet(200)}),
         meeting,
         true,
         {{100, 500}},
         11'200},
        {"flush drops a short one", join({loud(100), quiet(100)}), meeting, true, {}, 3'200},
        {"never pausing is cut at 20 s, quiet tail kept",
         join({loud(19'900), quiet(300), loud(1'000), quiet(600)}),
         meeting,
         false,
         {{0, 20'000}, {20'200, 21'200}},
         348'800},
        // Without a flush a partial last frame waits for the rest of its samples.
        {"a trailing partial frame waits", join({quiet(1'000), Samples(100, 0)}), meeting, false, {}, 16'000},
        {"a flush takes a trailing partial frame", join({quiet(1'000), Samples(100, 0)}), meeting, true, {}, 16'100},
        {"a zero rate consumes everything", loud(300), zero_rate, false, {}, 4'800},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const output = chunk_stream(c.samples, c.config, c.flush);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
        for (auto const& chunk : output.chunks) {
            spans.emplace_back(chunk.start_ms, chunk.end_ms);
            // The samples must cover exactly the reported times, so a chunk whose end was moved
            // back to its last loud frame must have its quiet tail cut from the samples too.
            EXPECT_EQ(chunk.samples.size(), (chunk.end_ms - chunk.start_ms) * 16U);
        }
        EXPECT_EQ(spans, c.chunks);
        EXPECT_EQ(output.consumed, c.consumed);
    }
}

TEST(VoiceChunker, StreamingTimesContinueFromWhatWasDiscardedAndAZeroRateIsRefused) {
    ChunkerConfig zero_rate;
    zero_rate.sample_rate = 0;
    // Unlike chunk_stream, which consumes everything at a zero rate, the streaming form refuses
    // the configuration when it is made.
    EXPECT_FALSE(StreamingChunker::make(zero_rate));
    auto chunker = must(StreamingChunker::make(ChunkerConfig::meeting_capture()));
    // Pure silence is discarded at once, leaving the buffer empty. The chunker must still remember
    // that 3,000 ms went by, or later times would start again from zero.
    chunker.append(quiet(3'000));
    EXPECT_TRUE(chunker.drain(false).empty());
    EXPECT_EQ(chunker.buffered(), 0U);
    chunker.append(join({quiet(1'000), loud(400)}));
    EXPECT_TRUE(chunker.drain(false).empty());
    EXPECT_EQ(chunker.buffered(), 400U * 16);  // the open chunk stays
    // The pause arrives in a later append and closes the chunk held in the buffer. Its start is
    // the 3,000 ms discarded by the first drain plus the 1,000 ms discarded by the second.
    chunker.append(quiet(600));
    auto const chunks = chunker.drain(false);
    ASSERT_EQ(chunks.size(), 1U);
    EXPECT_EQ(chunks[0].start_ms, 4'000U);
    EXPECT_EQ(chunks[0].end_ms, 4'400U);
}

// Frames of any size, drained after each, give the chunks of one pass over the same samples: a
// partial frame judged alone would move the frame grid and could close a chunk early.
TEST(VoiceChunker, FramesOfAnySizeGiveTheChunksOfOnePass) {
    auto const config = ChunkerConfig::meeting_capture();
    // Pauses shorter and longer than the closing one surround bursts of very different length,
    // including a 20 ms blip, so a shifted frame grid has several places to change the result.
    auto const samples = join({quiet(130), loud(300), quiet(470), loud(20), quiet(700), loud(400), quiet(600)});
    auto const whole = chunk_stream(samples, config, true).chunks;
    // Without this, two empty lists would compare equal and the test would prove nothing.
    ASSERT_FALSE(whole.empty());
    // The sizes are in samples: 160 is 10 ms and 480 is 30 ms, while 250 and 333 are no whole
    // number of milliseconds.
    for (std::size_t const frame : {160U, 250U, 333U, 480U}) {
        SCOPED_TRACE(frame);
        auto chunker = must(StreamingChunker::make(config));
        std::vector<Chunk> streamed;
        for (std::size_t at = 0; at < samples.size(); at += frame) {
            // The last block is often short: of 41,920 samples, blocks of 250 leave 170. The
            // length is clipped because a subspan may not reach past the end.
            chunker.append(std::span<std::int16_t const>(samples).subspan(at, std::min(frame, samples.size() - at)));
            for (auto& chunk : chunker.drain(false))
                streamed.push_back(std::move(chunk));
        }
        // The one-pass result was made with a flush, so the stream needs a final one as well to
        // release what it still holds.
        for (auto& chunk : chunker.drain(true))
            streamed.push_back(std::move(chunk));
        EXPECT_EQ(streamed, whole);
    }
}

// ---- Chunker on real speech ----

class SpokenChunks : public testing::TestWithParam<ChunkerConfig> {
protected:
    // 320 samples are 20 ms at 16 kHz.
    static constexpr std::size_t kFrame = 320;
    // Must stay declared before folder, whose initializer calls home.root(); members are
    // initialized in order of declaration.
    test::TempAppData home;
    std::filesystem::path folder = home.root() / "speech";

    // Span offsets are samples at 16 kHz, so 8,000 becomes 500 ms and a start from 460 to 540
    // passes. The chunk times are cast to signed before subtracting, since an unsigned difference
    // would wrap when the chunk begins early.
    static void expect_near_span(Chunk const& chunk, test::Span span) {
        auto const begin_ms = static_cast<std::int64_t>(span.begin * 1000 / 16'000);
        auto const end_ms = static_cast<std::int64_t>(span.end * 1000 / 16'000);
        EXPECT_LE(std::abs(static_cast<std::int64_t>(chunk.start_ms) - begin_ms), 40) << chunk.start_ms;
        EXPECT_LE(std::abs(static_cast<std::int64_t>(chunk.end_ms) - end_ms), 40) << chunk.end_ms;
    }
};

TEST_P(SpokenChunks, SentencesApartGiveOneChunkEachAndCloseOnesGiveOne) {
    auto const& sentences = test::test_sentences();
    std::vector<std::string> const voices = {"en-us", "en-gb", "en-us+f3"};
    // Pauses of 800 ms are long enough for both presets to close a chunk, so each sentence must
    // come out alone, close to the span the recording noted for it.
    test::Recording apart(16'000, 1);
    apart.pause(500);
    for (std::size_t i = 0; i < 3; ++i)
        apart.speech(test::spoken(folder, sentences[i], voices[i])).pause(800, i == 1 ? 60 : 0);
    auto const output = chunk_stream(apart.audio.samples, GetParam(), true);
    // An assertion that ends the test, because the loop below indexes the chunks directly.
    ASSERT_EQ(output.chunks.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        expect_near_span(output.chunks[i], apart.spans[i]);
    }

    // Fed 20 ms at a time and drained after each, the stream gives the same chunks.
    auto chunker = must(StreamingChunker::make(GetParam()));
    std::vector<Chunk> streamed;
    for (std::size_t at = 0; at < apart.audio.samples.size(); at += kFrame) {
        std::size_t const end = std::min(at + kFrame, apart.audio.samples.size());
        chunker.append(std::span<std::int16_t const>(apart.audio.samples).subspan(at, end - at));
        for (auto& chunk : chunker.drain(false))
            streamed.push_back(std::move(chunk));
    }
    for (auto& chunk : chunker.drain(true))
        streamed.push_back(std::move(chunk));
    EXPECT_EQ(streamed, output.chunks);

    // A 300 ms gap is too short to close a chunk under either preset, so the expected span runs
    // from the start of the first sentence to the end of the second, gap included.
    test::Recording close(16'000, 1);
    close.speech(test::spoken(folder, sentences[3], "en-us"))
        .pause(300)
        .speech(test::spoken(folder, sentences[4], "en-gb"));
    auto const together = chunk_stream(close.audio.samples, GetParam(), true);
    ASSERT_EQ(together.chunks.size(), 1U);
    expect_near_span(together.chunks[0], test::Span{close.spans[0].begin, close.spans[1].end});
}

TEST_P(SpokenChunks, UnbrokenReadingIsCutAtTwentySeconds) {
    test::Recording reading(16'000, 1);
    // The length is tested only after a full pass over the sentences, so the recording may run
    // well past 25 s. What matters is that enough speech remains after the 20 s cut for a second
    // chunk.
    while (reading.audio.samples.size() < 25U * 16'000) {
        for (auto const& sentence : test::test_sentences())
            reading.speech(test::spoken(folder, sentence, "en-us"));
    }
    auto const output = chunk_stream(reading.audio.samples, GetParam(), true);
    ASSERT_GE(output.chunks.size(), 2U);
    // The forced cut is exact, while the start gets a 40 ms margin because a voice may take a few
    // frames to become loud.
    EXPECT_EQ(output.chunks[0].end_ms - output.chunks[0].start_ms, 20'000U);
    EXPECT_LE(output.chunks[0].start_ms, 40U);
}

// The generator tells the presets apart only by the capture preset's 250 ms minimum. If that value
// changes, both would be named "dictation", and GoogleTest does not accept duplicate names in a
// suite.
INSTANTIATE_TEST_SUITE_P(Presets, SpokenChunks,
                         testing::Values(ChunkerConfig::meeting_capture(), ChunkerConfig::dictation()),
                         [](auto const& info) { return info.param.min_chunk_ms == 250 ? "capture" : "dictation"; });

TEST(SpokenAudio, ConversionOfAStereoRecordingKeepsItsSpeechWhereItWas) {
    test::TempAppData home;
    auto const folder = home.root() / "speech";
    test::Recording recording(48'000, 2);
    recording.pause(400).speech(test::spoken(folder, test::test_sentences()[0], "en-gb", 48'000, 2)).pause(900);
    auto const mono = to_mono_16k(recording.audio.samples, 2, 48'000);
    // Downmixing leaves one sample per stereo frame, and going from 48 to 16 kHz keeps a third of
    // those, rounded down.
    EXPECT_EQ(mono.size(), recording.audio.frames() / 3);
    auto const output = chunk_stream(mono, ChunkerConfig::meeting_capture(), true);
    ASSERT_EQ(output.chunks.size(), 1U);
    EXPECT_NEAR(output.chunks[0].start_ms, 400, 40);
    // The span is still in frames at 48 kHz, while the chunk was cut at 16 kHz; both are compared
    // in milliseconds, so the conversion must not shift or stretch the speech.
    EXPECT_NEAR(output.chunks[0].end_ms, recording.spans[0].end * 1000 / 48'000, 40);
}

// ---- WAV and envelopes ----

TEST(SpeechToText, WavBytesAndEnvelopes) {
    // Three samples give 6 data bytes, and the size field after RIFF is 36 + 6 = 42, or 0x2a. The
    // other numbers are little-endian as well: 0x3e80 is 16,000 Hz and 0x7d00 is 32,000 bytes per
    // second.
    auto const wav = pcm16_to_wav(Samples{1, -2, 0x1234}, 16'000);
    // The explicit length of 44 is needed because the literal holds zero bytes, at which a plain
    // string constructor would stop.
    std::string const header(
        "RIFF\x2a\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\x06\0\0\0", 44);
    EXPECT_EQ(wav.substr(0, 44), header);
    // Samples are written low byte first: -2 is 0xfffe and becomes fe ff.
    EXPECT_EQ(wav.substr(44), std::string("\x01\x00\xfe\xff\x34\x12", 6));
    // No samples still give a complete header, with a size field of 36 (0x24) and a data length of
    // zero.
    auto const empty = pcm16_to_wav(Samples{}, 16'000);
    EXPECT_EQ(empty.size(), 44U);
    EXPECT_EQ(empty.substr(4, 4), std::string("\x24\0\0\0", 4));
    EXPECT_EQ(empty.substr(40, 4), std::string("\0\0\0\0", 4));

    // The comparison is on the written text, so the order of the parts and of the keys counts. The
    // audio bytes travel as padded base64: "ab" becomes "YWI=".
    EXPECT_EQ(
        write_json(build_text_envelope("ab")),
        R"({"parts":[{"name":"model","value":"gpt-transcribe"},{"content_type":"audio/wav","data":"YWI=","filename":"audio.wav","name":"file"}]})");
    EXPECT_EQ(
        write_json(build_diarized_envelope("abcd")),
        R"({"parts":[{"name":"model","value":"gpt-4o-transcribe-diarize"},{"name":"response_format","value":"diarized_json"},{"name":"chunking_strategy","value":"auto"},{"content_type":"audio/wav","data":"YWJjZA==","filename":"audio.wav","name":"file"}]})");
}

struct ReplyCase {
    std::string name;
    json payload;
    std::vector<DiarizedSegment> segments;  // empty: EmptyTranscript
};

TEST(SpeechToText, RepliesAreReadIntoSegments) {
    // Times arrive in seconds and are rounded to milliseconds, so 1.2345 becomes 1,235. An end
    // before its start is raised to it, a negative start becomes 0, and missing times are 0.
    // Chunks are read only when segments are absent: a segments value of the wrong type yields
    // nothing, even with chunks present.
    std::vector<ReplyCase> const cases = {
        {"segments in order",
         {{"segments", {{{"text", " Hi "}, {"speaker", "A"}, {"start", 0.5}, {"end", 1}}, {{"text", "there"}}}}},
         {{"Hi", "A", 500, 1'000}, {"there", std::nullopt, 0, 0}}},
        {"chunks when no segments",
         {{"chunks", {{{"text", "x"}, {"start", 2}, {"end", 3}}}}},
         {{"x", std::nullopt, 2'000, 3'000}}},
        {"text alone spans the audio", {{"text", "  hello world \n"}}, {{"hello world", std::nullopt, 0, 4'321}}},
        {"empty segments fall back to the text",
         {{"segments", json::array()}, {"text", "t"}},
         {{"t", std::nullopt, 0, 4'321}}},
        {"segments as a text do not read chunks", {{"segments", "no"}, {"chunks", {{{"text", "x"}}}}}, {}},
        {"blank texts dropped, empty speaker absent, times clamped",
         {{"segments",
           {{{"text", " "}},
            {{"text", "a"}, {"speaker", ""}, {"start", 1.2345}, {"end", 1.0}},
            {{"text", "b"}, {"start", -3}}}}},
         {{"a", std::nullopt, 1'235, 1'235}, {"b", std::nullopt, 0, 0}}},
        {"nothing", json::object(), {}},
        {"a blank text", {{"text", "   "}}, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // 4,321 is the audio length in milliseconds. It shows up only where plain text stands in
        // for segments and has to span the whole recording.
        auto const read = parse_diarized_body(c.payload, 4'321);
        if (c.segments.empty()) {
            // Checked with an assertion because error() may be read only when there is no value.
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().text(), "transcription returned no text");
        } else {
            ASSERT_TRUE(read) << read.error().text();
            EXPECT_EQ(*read, c.segments);
        }
    }
}

// ---- The retry loop ----

// Answers scripted in order; the last one repeats.
class ScriptedChunkTranscriber final : public ChunkTranscriber {
public:
    // At least one answer is required, since transcribe reads the front of the queue without
    // checking.
    explicit ScriptedChunkTranscriber(std::deque<SegmentsResult> answers) : m_answers(std::move(answers)) {}
    boost::asio::awaitable<SegmentsResult> transcribe(Chunk const&) override {
        // The lock is held to the end of the body, which is fine in a coroutine only because
        // nothing is awaited meanwhile.
        std::lock_guard lock(m_mutex);
        ++calls;
        // Copied, not moved: the last answer stays in the queue and has to be intact for the next
        // call.
        auto answer = m_answers.front();
        if (m_answers.size() > 1) m_answers.pop_front();
        co_return answer;
    }
    int calls = 0;

private:
    std::mutex m_mutex;
    std::deque<SegmentsResult> m_answers;
};

struct RetryCase {
    std::string name;
    std::deque<SegmentsResult> answers;
    TranscribeRetryPolicy policy;
    std::string outcome;  // the first segment's text, or the error's text
    int calls = 0;
    // The pauses between attempts in milliseconds, in order. There is at most one fewer than there
    // are calls, because nothing is waited for after the last attempt.
    std::vector<std::int64_t> waits;
};

TEST(SpeechToText, TheRetryLoop) {
    auto const words = SegmentsResult(std::vector<DiarizedSegment>{{"words", std::nullopt, 0, 1}});
    // Two forms of having no text: a successful reply without segments, and the explicit empty
    // error below. The loop must treat them alike.
    auto const blank = SegmentsResult(std::vector<DiarizedSegment>{});
    auto const empty = SegmentsResult(std::unexpected(TranscribeError::empty()));
    auto const down = [](std::string text) {
        return SegmentsResult(std::unexpected(TranscribeError::transport(text)));
    };
    auto const text = TranscribeRetryPolicy::text_stream();
    auto const diarized = TranscribeRetryPolicy::diarized_stream();
    auto const policy = [](std::uint64_t attempts, std::uint64_t delay, std::uint64_t ceiling) {
        TranscribeRetryPolicy p;
        p.max_attempts = attempts;
        p.initial_delay_ms = delay;
        p.max_delay_ms = ceiling;
        return p;
    };
    // Waits double from the initial delay: 250, then 500. With a zero ceiling the first wait of
    // 100 is taken as given, the later ones are capped to 0 and skipped, yet all 4 attempts are
    // made. After failures a and b, an empty answer ends in the empty error rather than in b.
    std::vector<RetryCase> const cases = {
        {"first answer", {words}, text, "words", 1, {}},
        {"empty ends at once without retry_on_empty", {empty}, text, "transcription returned no text", 1, {}},
        {"blank segments count as empty", {blank}, text, "transcription returned no text", 1, {}},
        {"three empties with retry_on_empty", {empty}, diarized, "transcription returned no text", 3, {250, 500}},
        {"an empty answer clears the remembered error",
         {down("a"), down("b"), empty},
         diarized,
         "transcription returned no text",
         3,
         {250, 500}},
        {"three failures end in the last",
         {down("a"), down("b"), down("c")},
         text,
         "transcription transport failed: c",
         3,
         {250, 500}},
        {"a failure then words", {down("a"), words}, text, "words", 2, {250}},
        {"no attempts is one", {down("a")}, policy(0, 250, 2'000), "transcription transport failed: a", 1, {}},
        {"no delay retries at once", {down("a")}, policy(3, 0, 2'000), "transcription transport failed: a", 3, {}},
        {"a zero ceiling waits once", {down("a")}, policy(4, 100, 0), "transcription transport failed: a", 4, {100}},
    };
    auto runtime = must(Runtime::start(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Transcriber and timers are new for each case, so the call counts and recorded waits
        // start from nothing.
        ScriptedChunkTranscriber transcriber(c.answers);
        ::tavro::test::RecordedWaits timers;
        // An empty chunk will do, because the scripted transcriber ignores its argument.
        Chunk const chunk;
        // The coroutine runs on the runtime's thread and holds references to these locals.
        // Blocking in get() keeps them alive until it ends and makes the counters ready to read
        // afterwards.
        auto answer = boost::asio::co_spawn(runtime->executor(),
                                            transcribe_chunk_with_retry(transcriber, chunk, c.policy, timers),
                                            boost::asio::use_future)
                          .get();
        // front() needs a success with at least one segment, which holds because the loop turns
        // blank results into an error.
        EXPECT_EQ(answer ? answer->front().text : answer.error().text(), c.outcome);
        EXPECT_EQ(transcriber.calls, c.calls);
        EXPECT_EQ(timers.waits_ms(), c.waits);
    }
    runtime->stop();
}

}  // namespace
}  // namespace tavro::meetings
