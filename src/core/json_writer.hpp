#pragma once
// JSON text writers. One number and string style everywhere, so texts that are hashed or compared
// (bindings, signatures) come out the same whichever writer made them:
//   - strings: UTF-8 as is; only the quote, the backslash and control characters are escaped
//     (\b \f \n \r \t, others as \u00xx); invalid UTF-8 becomes U+FFFD;
//   - integers in decimal; other numbers in shortest round-trip form as Rust prints them
//     (1.0, 0.1, 1e20, 1.5e-7); NaN and infinities as null.
// nlohmann::json keeps its members sorted by key (byte order), so writing one gives sorted-key text;
// nlohmann::ordered_json keeps the order in which members were added (declared-order records).
#include <nlohmann/json_fwd.hpp>

#include <string>

namespace tavro {

enum class JsonLayout {
    Compact,  // no white space between tokens
    Pretty,   // one member or element per line, two spaces per level, ": " after keys; [] and {} when empty
};

std::string write_json(nlohmann::json const& value, JsonLayout layout = JsonLayout::Compact);
std::string write_json(nlohmann::ordered_json const& value, JsonLayout layout = JsonLayout::Compact);

// Canonical text: compact, members sorted by key in byte order at every depth. Dropping members
// that a binding leaves out is the caller's job (copy, erase, then write).
std::string write_canonical(nlohmann::json const& value);
std::string write_canonical(nlohmann::ordered_json const& value);

// Appends to `out`, for writers that build a larger text.
void append_json(std::string& out, nlohmann::json const& value, JsonLayout layout = JsonLayout::Compact);
void append_json(std::string& out, nlohmann::ordered_json const& value, JsonLayout layout = JsonLayout::Compact);
// Appends `text` as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tavro
