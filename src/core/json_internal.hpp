#pragma once
// Private to the JSON files (json.cpp, json_reader.cpp): the parser and the UTF-8 and position helpers
// they share. Not for use elsewhere.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tavro::json_internal {

std::size_t utf8_sequence(std::string_view text, std::size_t pos, std::size_t& invalid_length);
void append_utf8(std::string& out, std::uint32_t code_point);

struct TextPosition {
    std::size_t line = 1;    // from 1
    std::size_t column = 0;  // bytes from the start of the line up to the index
};
TextPosition position_of(std::string_view text, std::size_t index);
// "{message} at line {L} column {C}"
std::string with_position(std::string message, TextPosition position);

// Recursive descent over one text, serde_json's grammar and messages. Positions follow serde_json:
// a fault found on a byte already taken reports the column after it, one found by looking at the
// next byte reports that byte's column (from 1).
class JsonParser {
public:
    enum class Trailing { Fail, Defer };

    JsonParser(std::string_view text, Document& document);

    // Fills the document's root. With Trailing::Defer a trailing-characters fault goes to `deferred`.
    Result<void> parse_document(Trailing trailing, std::optional<Error>* deferred);

    // Pieces the error locator walks with.
    void skip_white_space();
    Result<void> parse_value(nlohmann::json& out);
    Result<void> parse_string_body(std::string& out);  // after the opening quote
    std::size_t position() const { return m_pos; }
    void set_position(std::size_t pos) { m_pos = pos; }
    bool at(char c) const { return m_pos < m_text.size() && m_text[m_pos] == c; }

private:
    Result<void> parse_ident(std::string_view word);
    Result<void> parse_number(nlohmann::json& out);
    Result<std::uint32_t> parse_hex4();
    Result<void> enter_container();
    Result<void> parse_array(nlohmann::json& out);
    Result<void> parse_object(nlohmann::json& out);

    Error error_at(std::size_t index, char const* message) const;
    Error error(char const* message) const { return error_at(m_pos, message); }
    Error peek_error(char const* message) const { return error_at(m_pos + 1, message); }

    std::string_view m_text;
    std::size_t m_pos = 0;
    int m_remaining_depth = 128;  // serde_json's limit: 127 levels of nesting read, the 128th fails
    Document& m_document;
};

}  // namespace tavro::json_internal
