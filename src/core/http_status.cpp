/*
 * Maps a status code to its phrase through a sorted compile-time table and a binary search, and
 * formats code and phrase as one text. The search is right only while the rows stay in order, so
 * the build checks that order. status_text relies on reason_phrase answering an unlisted code with
 * an empty view, which it turns into a visible placeholder.
 */
#include "core/http_status.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace tavro::http {
namespace {

struct Phrase {
    int status;
    std::string_view text;
};

// The registry the program's texts were written against, sorted by code. 203 keeps its unhyphenated
// form and 418 is in, as in that registry.
constexpr auto kPhrases = std::to_array<Phrase>({
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
});

// A row inserted out of order stops the build here; otherwise the binary search below could miss
// codes that are in the table.
static_assert(std::is_sorted(kPhrases.begin(), kPhrases.end(),
                             [](Phrase const& a, Phrase const& b) { return a.status < b.status; }));

}  // namespace

std::string_view reason_phrase(int status) {
    // Finds the first row whose code is not below `status`, which need not be a match: 299 lands
    // on the row for 300, and 599 runs past the last row.
    auto found = std::lower_bound(kPhrases.begin(), kPhrases.end(), status,
                                  [](Phrase const& phrase, int code) { return phrase.status < code; });
    // The end test must come first, since the end iterator cannot be dereferenced. The view refers
    // to a string literal, so callers may keep it.
    return found != kPhrases.end() && found->status == status ? found->text : std::string_view();
}

std::string status_text(int status) {
    auto phrase = reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

}  // namespace tavro::http
