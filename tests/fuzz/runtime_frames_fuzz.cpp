// The agent runtime's frames and the reply reader above them. The input is a run of text frames cut
// at 0xFF (a byte no JSON text holds), then the end of the stream. A frame is a value exactly when
// nlohmann reads it and no object in it repeats a member (checked by a reader of the target's own),
// with nlohmann's value; a refusal is the strict reader's text, the first repeated member's name for
// a repeat. What is read writes back and reads the same. Waiting for a reply ends at the first frame
// refused, or the first object whose id is that integer, with its error message or the whole reply;
// else at the end, with the closed text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/runtime_frame.hpp"
#include "fuzz_check.hpp"

namespace {

using tavro::agents::IncomingFrame;

constexpr std::string_view kClosed = "closed before response";

// Finds the first member name an object repeats, in reading order.
struct RepeatFinder : nlohmann::json_sax<nlohmann::json> {
    std::vector<std::set<std::string>> open;
    std::optional<std::string> repeated;
    std::size_t depth = 0;
    std::size_t deepest = 0;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, string_t const&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        open.emplace_back();
        deepest = std::max(deepest, ++depth);
        return true;
    }
    bool key(string_t& name) override {
        if (!open.back().insert(name).second && !repeated) repeated = name;
        return true;
    }
    bool end_object() override {
        open.pop_back();
        --depth;
        return true;
    }
    bool start_array(std::size_t) override {
        deepest = std::max(deepest, ++depth);
        return true;
    }
    bool end_array() override {
        --depth;
        return true;
    }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) override { return false; }
};

std::vector<std::string_view> frames_of(std::string_view bytes) {
    std::vector<std::string_view> frames;
    for (;;) {
        auto cut = bytes.find('\xff');
        frames.push_back(bytes.substr(0, cut));
        if (cut == std::string_view::npos) return frames;
        bytes.remove_prefix(cut + 1);
    }
}

void check_frame(std::string_view text, IncomingFrame const& frame) {
    RepeatFinder finder;
    // nlohmann takes a NUL byte after a value for the end of the text; JSON has none outside strings.
    bool const lenient = text.find('\0') == std::string_view::npos && nlohmann::json::sax_parse(text, &finder);
    if (frame.kind == IncomingFrame::Kind::Value) {
        FUZZ_CHECK(frame.value != nullptr && lenient && !finder.repeated, text);
        FUZZ_CHECK(*frame.value == nlohmann::json::parse(text), text);
        auto again = tavro::agents::read_text_frame(frame.value->dump());
        FUZZ_CHECK(again.kind == IncomingFrame::Kind::Value && *again.value == *frame.value, text);
        return;
    }
    FUZZ_CHECK(frame.kind == IncomingFrame::Kind::BadPayload && frame.value == nullptr, text);
    if (lenient && finder.repeated && finder.deepest <= 127) {
        FUZZ_CHECK(frame.error == "duplicate field `" + *finder.repeated + "`", frame.error);
        return;
    }
    // nlohmann refuses it too (or it nests deeper than the reader goes): the reader says where.
    FUZZ_CHECK(!lenient || finder.deepest > 127, text);
    FUZZ_CHECK(frame.error.find(" at line ") != std::string::npos, frame.error);
}

// The wait's end as the frames give it, worked out from nlohmann's values.
std::string expected_wait(std::vector<IncomingFrame> const& frames, std::int64_t id) {
    for (auto const& frame : frames) {
        if (frame.kind != IncomingFrame::Kind::Value) return "E:Invalid provider runtime payload: " + frame.error;
        auto const& value = *frame.value;
        if (!value.is_object() || !value.contains("id")) continue;
        // An integer id dumps as its digits; a float never does.
        if (value["id"].dump() != std::to_string(id)) continue;
        auto const& error = value.contains("error") ? value["error"] : nlohmann::json();
        if (error.is_object() && error.contains("message") && error["message"].is_string())
            return "E:" + error["message"].get<std::string>();
        return "R:" + value.dump();
    }
    return "E:" + std::string(kClosed);
}

std::string actual_wait(std::vector<IncomingFrame> const& frames, std::int64_t id) {
    auto ended = IncomingFrame{.kind = IncomingFrame::Kind::Ended, .value = nullptr, .error = {}};
    for (std::size_t i = 0; i <= frames.size(); ++i) {
        auto outcome = tavro::agents::reply_outcome(i < frames.size() ? frames[i] : ended, id, kClosed);
        if (!outcome) continue;
        if (*outcome) return "R:" + (*outcome)->dump();
        return "E:" + outcome->error().message;
    }
    return "never ended";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size > 16384) return 0;
    auto const bytes = tavro::fuzz::bytes(data, size);
    std::vector<IncomingFrame> frames;
    for (auto text : frames_of(bytes)) {
        frames.push_back(tavro::agents::read_text_frame(text));
        check_frame(text, frames.back());
    }
    for (std::int64_t id : {std::int64_t{9}, std::int64_t{-1}}) {
        auto const expected = expected_wait(frames, id);
        auto const actual = actual_wait(frames, id);
        FUZZ_CHECK(actual == expected, actual + " / expected " + expected);
    }
    return 0;
}
