// Codex's session id from the path of the rollout file it holds open. An id taken is a UUID in its
// normal form, found after the right-most hyphen that is followed by one; the same path with
// backslashes or doubled slashes gives the same id; a stem under the dated folders of its own date
// gives the id of the stem when, and only when, the stem starts with a timestamp.
// Input: read both as a whole path and as the stem of a rollout name.
#include <cstddef>
#include <cstdint>
#include <string>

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

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace tavro::terminals;
    auto const text = tavro::fuzz::bytes(data, size);

    if (auto found = rollout_stem_session_uuid(text)) {
        auto const [at, id] = *found;
        FUZZ_CHECK(text[at] == '-', text);
        FUZZ_CHECK(tavro::canonical_uuid(text.substr(at + 1)) == id, text);
        for (auto later = text.find('-', at + 1); later != std::string_view::npos; later = text.find('-', later + 1))
            FUZZ_CHECK(!tavro::canonical_uuid(text.substr(later + 1)), text);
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
    auto const found = rollout_stem_session_uuid(stem);
    bool const dated = found && found->first == 19 && is_timestamp(stem);
    auto const id = codex_session_id_from_rollout_path(path);
    FUZZ_CHECK(id.has_value() == dated, path);
    if (id) FUZZ_CHECK(*id == found->second, path);
    return 0;
}
