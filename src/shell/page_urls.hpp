#pragma once
// The page HTTP client's URLs, parsed once with curl's URL API: the text that is checked against
// the allow list is the text that is sent, and origins are compared by what curl reaches.
#include <optional>
#include <string>

namespace tavro::shell {

// http(s) only, host lower-cased, default port dropped; nothing when curl cannot parse it.
std::optional<std::string> canonical_url(std::string const& text);
// A Location read relative to the URL that answered with it, in the canonical form.
std::optional<std::string> resolve_location(std::string const& base, std::string const& location);
// "scheme://host:port" of the canonical form, the port always written; nothing for what
// canonical_url refuses.
std::optional<std::string> origin_of(std::string const& text);

}  // namespace tavro::shell
