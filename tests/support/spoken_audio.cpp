/*
 * Makes speech recordings in which the place of each sentence is known exactly. spoken() has
 * espeak-ng write a raw file, sox trim and convert it, and read_wav() load the result; Recording
 * then appends such pieces and pauses to one buffer and notes a Span for each spoken one. In the
 * other direction write_wav() stores samples, which low_band_rms_db() lets sox measure. Both tools
 * go through run_tool(), which turns a failure into an exception. File names take their number
 * from one plain counter, so calls belong on a single thread.
 */
#include "support/spoken_audio.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "core/process.hpp"

namespace tavro::test {

namespace {

// Returns the error stream and not the output, because sox prints its `stats` report there. A
// program that cannot start and one that exits with a failure both throw, the latter with its
// messages.
std::string run_tool(std::string const& program, std::vector<std::string> args) {
    SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    options.environment = Environment::current();
    auto ran = run_and_capture(std::move(options));
    if (!ran) throw std::runtime_error(program + " did not start: " + ran.error().message);
    if (!ran->status.success())
        throw std::runtime_error(program + " failed (" + ran->status.describe() + "): " + ran->stderr_text);
    return ran->stderr_text;
}

// Little-endian, built from the highest byte down: 80 3E 00 00 gives 0x3E80, which is 16000. at()
// throws when the file ends too early.
std::uint32_t u32(std::string const& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
    return value;
}
// The casts to unsigned char keep bytes from 0x80 up from being sign-extended into the upper half.
std::uint16_t u16(std::string const& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes.at(at)) |
                                      (static_cast<unsigned char>(bytes.at(at + 1)) << 8));
}

// Shared by spoken() and low_band_rms_db(), so files made in one folder by this process get
// distinct names.
std::size_t g_counter = 0;

}  // namespace

PcmAudio read_wav(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The 12 bytes are "RIFF", a size that is not looked at, and "WAVE". A file that cannot be
    // opened reads as empty and is refused here too.
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        throw std::runtime_error("not a WAV file: " + path.string());
    PcmAudio audio;
    bool have_format = false;
    // Walks the chunks, each with a 4-byte id and a 4-byte size before its body. Ids other than
    // the two handled below are stepped over, so extra chunks do no harm.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        std::string const id = bytes.substr(at, 4);
        std::size_t const size = u32(bytes, at + 4);
        std::size_t const body = at + 8;
        if (id == "fmt ") {
            // Within the format chunk, the channel count lies at offset 2, the rate at 4 and the
            // bits per sample at 14.
            if (u16(bytes, body + 14) != 16) throw std::runtime_error("not 16-bit PCM: " + path.string());
            audio.channels = u16(bytes, body + 2);
            audio.sample_rate = u32(bytes, body + 4);
            have_format = true;
        } else if (id == "data") {
            // A declared size may exceed what the file holds, so it is cut to the bytes present.
            // The loop's condition ensures `body` is not past the end, so the subtraction cannot
            // wrap. Halving turns bytes into samples and drops an odd last byte.
            std::size_t const length = std::min(size, bytes.size() - body) / 2;
            audio.samples.resize(length);
            std::memcpy(audio.samples.data(), bytes.data() + body, length * 2);  // little-endian host
        }
        // Chunk bodies are padded to an even length: one of 5 bytes takes up 6.
        at = body + size + (size % 2);
    }
    if (!have_format) throw std::runtime_error("no format chunk: " + path.string());
    return audio;
}

PcmAudio spoken(std::filesystem::path const& folder, std::string const& sentence, std::string const& voice,
                std::uint32_t sample_rate, std::uint16_t channels) {
    std::filesystem::create_directories(folder);
    std::string const stem = "speech-" + std::to_string(++g_counter);
    auto const raw = folder / (stem + "-raw.wav");
    auto const shaped = folder / (stem + ".wav");
    // The sentence is passed as one argument of its own, so its spaces and punctuation need no
    // quoting.
    run_tool("espeak-ng", {"-v", voice, "-w", raw.string(), sentence});
    // Trim the silence at both ends (a forward pass, then the same on the reversed audio), then
    // convert: 16-bit signed, the rate and channel count asked for.
    run_tool("sox", {raw.string(),
                     "-b",
                     "16",
                     "-e",
                     "signed-integer",
                     "-r",
                     std::to_string(sample_rate),
                     "-c",
                     std::to_string(channels),
                     shaped.string(),
                     "silence",
                     "1",
                     "0.02",
                     "2%",
                     "reverse",
                     "silence",
                     "1",
                     "0.02",
                     "2%",
                     "reverse"});
    return read_wav(shaped);
}

PcmAudio silence(std::uint32_t milliseconds, std::uint32_t sample_rate, std::uint16_t channels,
                 std::int16_t noise_peak) {
    PcmAudio audio;
    audio.sample_rate = sample_rate;
    audio.channels = channels;
    // Widened before multiplying: 300,000 ms at 16,000 Hz makes 4,800,000,000, which does not fit
    // in 32 bits. The division rounds down to whole frames.
    std::size_t const frames = static_cast<std::size_t>(milliseconds) * sample_rate / 1000;
    audio.samples.assign(frames * channels, 0);
    if (noise_peak > 0) {
        // Seeded with the length, so the same call gives the same noise in each run.
        std::mt19937 random(milliseconds);
        std::uniform_int_distribution<int> noise(-noise_peak, noise_peak);
        for (auto& sample : audio.samples)
            sample = static_cast<std::int16_t>(noise(random));
    }
    return audio;
}

Recording& Recording::speech(PcmAudio const& piece) {
    // Samples are appended as they are, without conversion, so a piece of another rate or channel
    // count would play wrongly and put the spans off.
    if (piece.sample_rate != audio.sample_rate || piece.channels != audio.channels)
        throw std::runtime_error("a piece of another shape");
    // Taken before the insert. After a 500 ms pause at 16 kHz a one-second piece gets the span
    // 8000 to 24000, where the end is the first frame after it.
    std::size_t const begin = audio.frames();
    audio.samples.insert(audio.samples.end(), piece.samples.begin(), piece.samples.end());
    spans.push_back(Span{begin, audio.frames()});
    return *this;
}

// Moves later pieces along but records no span of its own.
Recording& Recording::pause(std::uint32_t milliseconds, std::int16_t noise_peak) {
    auto const quiet = silence(milliseconds, audio.sample_rate, audio.channels, noise_peak);
    audio.samples.insert(audio.samples.end(), quiet.samples.begin(), quiet.samples.end());
    return *this;
}

void write_wav(std::filesystem::path const& path, PcmAudio const& audio) {
    std::string bytes = "RIFF";
    // Appends the lowest `size` bytes of the value, lowest first, as WAV wants them.
    auto const put = [&bytes](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i)
            bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    auto const data = static_cast<std::uint32_t>(audio.samples.size() * 2);
    // The size of all that follows this field: 4 bytes for "WAVE", 24 for the format chunk, 8 for
    // the data chunk's header, and the samples.
    put(data + 36, 4);
    bytes += "WAVEfmt ";
    put(16, 4);
    // Format 1 is plain PCM. The fields that follow are channels, rate, bytes per second (32,000
    // for 16 kHz mono), bytes per frame and bits per sample.
    put(1, 2);
    put(audio.channels, 2);
    put(audio.sample_rate, 4);
    put(audio.sample_rate * audio.channels * 2, 4);
    put(audio.channels * 2U, 2);
    put(16, 2);
    bytes += "data";
    put(data, 4);
    bytes.append(reinterpret_cast<char const*>(audio.samples.data()), data);  // little-endian host
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

double low_band_rms_db(std::filesystem::path const& folder, PcmAudio const& audio, unsigned cutoff_hz) {
    std::filesystem::create_directories(folder);
    auto const path = folder / ("band-" + std::to_string(++g_counter) + ".wav");
    write_wav(path, audio);
    // A minus before the frequency makes sox's `sinc` keep what lies below it; `-n` discards the
    // audio, as only the report is wanted.
    auto const report = run_tool("sox", {path.string(), "-n", "sinc", "-" + std::to_string(cutoff_hz), "stats"});
    auto const at = report.find("RMS lev dB");
    if (at == std::string::npos) throw std::runtime_error("sox stats gave no RMS level: " + report);
    // The label is 10 characters long. stod skips the blanks after it and stops behind the first
    // number, which is the overall level when there are several channels.
    return std::stod(report.substr(at + 10));
}

std::vector<std::string> const& test_sentences() {
    static std::vector<std::string> const sentences = {
        "The quarterly numbers look better than we expected.",
        "Could you send the contract before Friday?",
        "We should move the launch to the second week of March.",
        "I will follow up with the design team tomorrow morning.",
        "Thanks everyone, that is all for today.",
    };
    return sentences;
}

}  // namespace tavro::test
