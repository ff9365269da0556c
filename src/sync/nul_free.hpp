#pragma once
// PostgreSQL holds no U+0000 in text or jsonb. What history sync sends goes through these, each
// U+0000 becoming U+FFFD, so nothing after one is cut or refused. Pure.
#include <string>
#include <string_view>

namespace tavro::sync {

// Each NUL byte as U+FFFD's three bytes.
std::string text_without_nul(std::string_view text);
// The same for JSON text: a NUL byte and the escape "\u0000" (the backslash an escape's, not an
// escaped one) each as the escape "\ufffd"; every other byte as it was. A member name that this would
// make equal to another name of its object ({"a\u0000": 1, "a\ufffd": 2}) takes further "\ufffd" at its
// end until it is distinct, so no member is lost to the other: the names with U+0000 are settled in
// byte order of what they were, each after the names without one.
std::string json_without_nul(std::string_view json);

}  // namespace tavro::sync
