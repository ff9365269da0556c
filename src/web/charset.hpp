#pragma once
// A response body as UTF-8 text, decoded by the charset its Content-Type names.
#include <string>
#include <string_view>

namespace tavro::web {

// The value of the "charset" parameter (lower-cased, quotes removed), or empty.
std::string charset_of(std::string_view content_type);

// UTF-8 when no charset is named or it is UTF-8; otherwise iconv from the named one, with
// "iso-8859-1", "latin1", "us-ascii" and their aliases read as windows-1252 the way browsers
// read them. Every invalid sequence becomes U+FFFD; a charset iconv does not know is read as UTF-8.
std::string decode_body(std::string_view body, std::string_view content_type);

}  // namespace tavro::web
