#pragma once
// "file" URLs of local paths, and the one percent-encoder of a URL path segment they are built on;
// the one lenient percent-decoder beside it.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tavro {

// One path segment as the URL standard's path percent-encode set leaves it: controls, space, '"',
// '#', '%', '<', '>', '?', '`', '{', '}', '/' and every byte outside ASCII become %XX (upper-case
// hex); the rest stays. Bytes, not characters: a UTF-8 name gives its bytes' escapes.
std::string percent_encode_path_segment(std::string_view segment);

// "%xy" sequences decoded to bytes; a "%" without two hex digits after it stays as it is.
std::string percent_decode(std::string_view text);

// "file://" + each segment of an absolute path, encoded. A relative path gives "Failed to convert
// path to file URL: {path}".
Result<std::string> file_url(std::filesystem::path const& path);

}  // namespace tavro
