// The speech-to-text service's reply read into segments: a segment list's readable entries, else the
// reply's text as one segment, else the one "no text" error. Every segment is trimmed text, not
// empty, with 0 <= start <= end, and segments written back as a reply read the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "meetings/audio_transcribe.hpp"

namespace {

using namespace tavro;
using namespace tavro::meetings;

constexpr std::int64_t kFallbackEndMs = 30'000;

nlohmann::json const* member(nlohmann::json const& object, char const* key) {
    if (!object.is_object()) return nullptr;
    auto const found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::string trimmed_text(nlohmann::json const* text) {
    return text != nullptr && text->is_string() ? unicode::trim(text->get<std::string>()) : "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const input = fuzz::bytes(data, size);
    auto const parsed = parse_strict(input);
    if (!parsed) return 0;
    auto const& payload = parsed->root();
    auto const read = parse_diarized_body(payload, kFallbackEndMs);

    // What the reply holds, counted apart from the reader.
    auto const* list = member(payload, "segments");
    if (list == nullptr) list = member(payload, "chunks");
    std::size_t readable = 0;
    if (list != nullptr && list->is_array()) {
        for (auto const& element : *list)
            readable += trimmed_text(member(element, "text")).empty() ? 0 : 1;
    }
    auto const whole = trimmed_text(member(payload, "text"));

    if (!read) {
        FUZZ_CHECK(read.error() == TranscribeError::empty(), read.error().text());
        FUZZ_CHECK(readable == 0 && whole.empty(), input);
        return 0;
    }
    auto const& segments = *read;
    if (readable == 0) {
        FUZZ_CHECK(segments.size() == 1 && segments[0].text == whole && !segments[0].speaker &&
                       segments[0].start_ms == 0 && segments[0].end_ms == kFallbackEndMs,
                   input);
        return 0;
    }
    FUZZ_CHECK(segments.size() == readable, input);
    bool exact = true;
    nlohmann::json written = nlohmann::json::array();
    for (auto const& segment : segments) {
        FUZZ_CHECK(!segment.text.empty() && segment.text == unicode::trim(segment.text), segment.text);
        FUZZ_CHECK(0 <= segment.start_ms && segment.start_ms <= segment.end_ms, input);
        FUZZ_CHECK(!segment.speaker || !segment.speaker->empty(), input);
        exact = exact && segment.end_ms < (std::int64_t{1} << 40);
        nlohmann::json entry{{"text", segment.text},
                             {"start", static_cast<double>(segment.start_ms) / 1000.0},
                             {"end", static_cast<double>(segment.end_ms) / 1000.0}};
        if (segment.speaker) entry["speaker"] = *segment.speaker;
        written.push_back(std::move(entry));
    }
    // Milliseconds written as seconds come back whole while a double holds them exactly.
    if (!exact) return 0;
    auto const again = parse_diarized_body(nlohmann::json{{"segments", written}}, kFallbackEndMs);
    FUZZ_CHECK(again && *again == segments, written.dump());
    return 0;
}
