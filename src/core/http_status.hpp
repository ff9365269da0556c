#pragma once
// Reason phrases for HTTP status codes, as the messages and the page show them ("HTTP 404 Not Found").
// The phrase is always ours, never the one the server sent, so the same status reads the same everywhere.
#include <string>
#include <string_view>

namespace tavro::http {

// The canonical reason phrase of `status`, or the empty text for a code without one (599, 299).
std::string_view reason_phrase(int status);

// "404 Not Found"; a code without a phrase gives "599 <unknown status code>".
std::string status_text(int status);

constexpr bool is_success(int status) { return status >= 200 && status <= 299; }

}  // namespace tavro::http
