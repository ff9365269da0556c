/*
 * Decides whether a text is a relay session's local id by trying three spellings in turn, with the
 * UUID forms left to is_uuid.
 */
#include "agent_threads/session_ids.hpp"

#include "core/uuid.hpp"

namespace tavro::agent_threads {

namespace {

constexpr std::string_view kVornPrefix = "conv_ref_";

bool all_of_chars(std::string_view text, bool (*allowed)(char)) {
    for (char const c : text) {
        if (!allowed(c)) return false;
    }
    return true;
}
bool is_ascii_digit_char(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex_char(char c) { return is_ascii_digit_char(c) || (c >= 'a' && c <= 'f'); }

}  // namespace

bool is_dadod_local_session_id(std::string_view text) {
    // all_of_chars accepts an empty text, hence the separate empty check. Only the length is
    // bounded: twenty nines pass although they overflow 64 bits.
    if (!text.empty() && text.size() <= 20 && all_of_chars(text, is_ascii_digit_char)) return true;
    if (text.size() == kVornPrefix.size() + 32 && text.starts_with(kVornPrefix) &&
        all_of_chars(text.substr(kVornPrefix.size()), is_lower_hex_char)) {
        return true;
    }
    return is_uuid(text);
}

}  // namespace tavro::agent_threads
