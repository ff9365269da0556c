// Codex's session id from the path of the rollout file it holds open. An id is found exactly when a
// reference search over every hyphen finds one (the four UUID forms hold hyphens only where the text
// after them is no UUID, so at most one hyphen of a text is followed by one), at that hyphen, in its
// normal form; a timestamp and a UUID made from the input always give that id; the same path with
// backslashes or doubled slashes gives the same id; a stem under the dated folders of its own date
// gives the id of the stem when, and only when, the stem starts with a timestamp.
// Input: read both as a whole path and as the stem of a rollout name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/uuid.hpp"
#include "fuzz_check.hpp"
#include "terminals/session_capture.hpp"

namespace {

bool is_timestamp(std::string_view stem) {
    if (stem.size() < 19) return false;
    for (std::size_t i = 0; i < 19; ++i) {
        char const c = stem[i];
        bool const want_hyphen = i == 4 || i == 7 || i == 13 || i == 16;
        if (i == 10 ? c != 'T' : want_hyphen ? c != '-' : (c < '0' || c > '9')) return false;
    }
    return true;
}

// Every hyphen followed by a UUID, left to right: what the reader must find, without its search.
std::vector<std::pair<std::size_t, std::string>> hyphens_before_uuid(std::string_view text) {
    std::vector<std::pair<std::size_t, std::string>> found;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '-') continue;
        if (auto id = tavro::canonical_uuid(text.substr(at + 1))) found.emplace_back(at, std::move(*id));
    }
    return found;
}

// A UUID of the input's first 16 bytes (zero-padded) in the form its 17th byte chooses.
std::string uuid_of(std::string_view text) {
    std::string hex;
    for (std::size_t i = 0; i < 16; ++i)
        hex += fmt::format("{:02x}", i < text.size() ? static_cast<unsigned char>(text[i]) : 0);
    auto const hyphenated = fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                                        hex.substr(16, 4), hex.substr(20));
    switch (text.size() > 16 ? static_cast<unsigned char>(text[16]) % 4 : 0) {
        case 1:
            return hex;
        case 2:
            return "{" + hyphenated + "}";
        case 3:
            return "urn:uuid:" + hyphenated;
        default:
            return hyphenated;
    }
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace tavro::terminals;
    auto const text = tavro::fuzz::bytes(data, size);

    auto const expected = hyphens_before_uuid(text);
    FUZZ_CHECK(expected.size() <= 1, text);
    auto const taken = rollout_stem_session_uuid(text);
    FUZZ_CHECK(taken.has_value() == !expected.empty(), text);
    if (taken) FUZZ_CHECK(*taken == expected.back(), text);

    // A dated stem made from the input: its id is always found.
    {
        auto const id = uuid_of(text);
        auto const canonical = tavro::canonical_uuid(id);
        FUZZ_CHECK(canonical.has_value(), id);
        auto const stem = "2025-03-09T14-05-59-" + id;
        auto const made = rollout_stem_session_uuid(stem);
        FUZZ_CHECK(made && made->first == 19 && made->second == *canonical, stem);
        FUZZ_CHECK(codex_session_id_from_rollout_path("/h/.codex/sessions/2025/03/09/rollout-" + stem + ".jsonl") ==
                       *canonical,
                   stem);
    }

    if (auto id = codex_session_id_from_rollout_path(text)) {
        FUZZ_CHECK(tavro::canonical_uuid(*id) == *id, *id);
        std::string const path(text);
        FUZZ_CHECK(codex_session_id_from_rollout_path(replaced(path, "/", "\\")) == id, text);
        FUZZ_CHECK(codex_session_id_from_rollout_path(replaced(path, "/", "//")) == id, text);
    }

    std::string const stem(text);
    std::string const path = stem.size() >= 10 ? "/h/.codex/sessions/" + stem.substr(0, 4) + "/" + stem.substr(5, 2) +
                                                     "/" + stem.substr(8, 2) + "/rollout-" + stem + ".jsonl"
                                               : std::string();
    if (path.empty() || stem.find_first_of("/\\") != std::string::npos || stem.find("sessions") != std::string::npos)
        return 0;
    auto const found = hyphens_before_uuid(stem);
    bool const dated = !found.empty() && found.back().first == 19 && is_timestamp(stem);
    auto const id = codex_session_id_from_rollout_path(path);
    FUZZ_CHECK(id.has_value() == dated, path);
    if (id) FUZZ_CHECK(*id == found.back().second, path);
    return 0;
}
