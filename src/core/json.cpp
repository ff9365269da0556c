// The strict parser and the writers. Our own recursive descent rather than nlohmann's parser: we need
// every repeated key, serde's messages and positions, and a refused byte-order mark, none of which
// nlohmann's DOM or SAX parsers give. The result is an ordinary nlohmann::json.
#include "core/json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/json_internal.hpp"

namespace tavro {

using nlohmann::json;

// ---------------------------------------------------------------------------------------------
// UTF-8

namespace json_internal {

// Length of the well-formed sequence at text[pos], or 0 with `invalid_length` set to the length
// of its maximal invalid subpart (Unicode 15, 3.9 "U+FFFD substitution"), at least 1.
std::size_t utf8_sequence(std::string_view text, std::size_t pos, std::size_t& invalid_length) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char const lead = byte(pos);
    invalid_length = 1;
    if (lead < 0x80) return 1;
    std::size_t need = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (pos + i >= text.size()) return 0;
        unsigned char const c = byte(pos + i);
        unsigned char const lo = i == 1 ? low : 0x80;
        unsigned char const hi = i == 1 ? high : 0xBF;
        if (c < lo || c > hi) return 0;
        invalid_length = i + 1;
    }
    return need + 1;
}

void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

TextPosition position_of(std::string_view text, std::size_t index) {
    index = std::min(index, text.size());
    std::string_view const before = text.substr(0, index);
    std::size_t const last_newline = before.rfind('\n');
    std::size_t const line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    std::size_t const line =
        1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
    return {line, index - line_start};
}

std::string with_position(std::string message, TextPosition position) {
    message += " at line ";
    message += std::to_string(position.line);
    message += " column ";
    message += std::to_string(position.column);
    return message;
}

// ---------------------------------------------------------------------------------------------
// Parser

JsonParser::JsonParser(std::string_view text, Document& document) : m_text(text), m_document(document) {}

Error JsonParser::error_at(std::size_t index, char const* message) const {
    return Error{with_position(message, position_of(m_text, index)), ErrorKind::InvalidInput, std::nullopt};
}

Result<void> JsonParser::parse_document(Trailing trailing, std::optional<Error>* deferred) {
    auto value = parse_value(*m_document.m_root);
    if (!value) return value;
    skip_white_space();
    if (m_pos < m_text.size()) {
        Error error = peek_error("trailing characters");
        if (trailing == Trailing::Defer && deferred != nullptr) {
            *deferred = std::move(error);
            return {};
        }
        return fail(std::move(error));
    }
    return {};
}

void JsonParser::skip_white_space() {
    while (m_pos < m_text.size()) {
        char const c = m_text[m_pos];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
        ++m_pos;
    }
}

Result<void> JsonParser::parse_value(json& out) {
    skip_white_space();
    if (m_pos >= m_text.size()) return fail(peek_error("EOF while parsing a value"));
    switch (m_text[m_pos]) {
        case 'n':
            TRY(parse_ident("null"));
            out = nullptr;
            return {};
        case 't':
            TRY(parse_ident("true"));
            out = true;
            return {};
        case 'f':
            TRY(parse_ident("false"));
            out = false;
            return {};
        case '"': {
            ++m_pos;
            out = std::string();
            return parse_string_body(*out.get_ptr<std::string*>());
        }
        case '[':
            return parse_array(out);
        case '{':
            return parse_object(out);
        default:
            if (m_text[m_pos] == '-' || (m_text[m_pos] >= '0' && m_text[m_pos] <= '9')) return parse_number(out);
            return fail(peek_error("expected value"));
    }
}

Result<void> JsonParser::parse_ident(std::string_view word) {
    ++m_pos;  // the first letter, already matched
    for (std::size_t i = 1; i < word.size(); ++i) {
        if (m_pos >= m_text.size()) return fail(error("EOF while parsing a value"));
        if (m_text[m_pos++] != word[i]) return fail(error("expected ident"));
    }
    return {};
}

Result<void> JsonParser::parse_number(json& out) {
    std::size_t const start = m_pos;
    bool const negative = m_text[m_pos] == '-';
    if (negative) ++m_pos;
    auto is_digit = [&](std::size_t i) { return i < m_text.size() && m_text[i] >= '0' && m_text[i] <= '9'; };

    if (m_pos >= m_text.size()) return fail(error("EOF while parsing a value"));
    if (m_text[m_pos] == '0') {
        ++m_pos;
        if (is_digit(m_pos)) return fail(peek_error("invalid number"));
    } else if (is_digit(m_pos)) {
        while (is_digit(m_pos))
            ++m_pos;
    } else {
        ++m_pos;
        return fail(error("invalid number"));
    }
    bool is_float = false;
    bool negative_exponent = false;
    if (m_pos < m_text.size() && m_text[m_pos] == '.') {
        is_float = true;
        ++m_pos;
        if (m_pos >= m_text.size()) return fail(peek_error("EOF while parsing a value"));
        if (!is_digit(m_pos)) return fail(peek_error("invalid number"));
        while (is_digit(m_pos))
            ++m_pos;
    }
    if (m_pos < m_text.size() && (m_text[m_pos] == 'e' || m_text[m_pos] == 'E')) {
        is_float = true;
        ++m_pos;
        if (m_pos < m_text.size() && (m_text[m_pos] == '+' || m_text[m_pos] == '-')) {
            negative_exponent = m_text[m_pos] == '-';
            ++m_pos;
        }
        if (m_pos >= m_text.size()) return fail(error("EOF while parsing a value"));
        if (!is_digit(m_pos)) {
            ++m_pos;
            return fail(error("invalid number"));
        }
        while (is_digit(m_pos))
            ++m_pos;
    }

    char const* const first = m_text.data() + start;
    char const* const last = m_text.data() + m_pos;
    if (!is_float) {
        if (!negative) {
            std::uint64_t value = 0;
            if (std::from_chars(first, last, value).ec == std::errc()) {
                out = value;
                return {};
            }
        } else {
            std::int64_t value = 0;
            // "-0" is a float, as serde_json reads it: -0.0 keeps its sign.
            if (std::from_chars(first, last, value).ec == std::errc() && value != 0) {
                out = value;
                return {};
            }
        }
        // Whole numbers beyond 64 bits become doubles.
    }
    double value = 0;
    auto const [end, ec] = std::from_chars(first, last, value);
    if (ec == std::errc::result_out_of_range) {
        if (!negative_exponent) return fail(error("number out of range"));
        value = negative ? -0.0 : 0.0;  // underflow reads as zero
    } else if (ec != std::errc() || end != last) {
        return fail(error("invalid number"));
    }
    out = value;
    return {};
}

Result<std::uint32_t> JsonParser::parse_hex4() {
    if (m_text.size() - m_pos < 4) {
        m_pos = m_text.size();
        return fail(error("EOF while parsing a string"));
    }
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        char const c = m_text[m_pos++];
        value <<= 4;
        if (c >= '0' && c <= '9') {
            value |= static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value |= static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            value |= static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return fail(error("invalid escape"));
        }
    }
    return value;
}

Result<void> JsonParser::parse_string_body(std::string& out) {
    while (true) {
        // Copy the plain run up to the next quote, backslash or control byte in one go.
        std::size_t run = m_pos;
        while (run < m_text.size()) {
            auto const c = static_cast<unsigned char>(m_text[run]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            if (c >= 0x80) {
                std::size_t invalid = 0;
                std::size_t const length = utf8_sequence(m_text, run, invalid);
                if (length == 0) {
                    m_pos = run + 1;
                    return fail(error("invalid unicode code point"));
                }
                run += length;
            } else {
                ++run;
            }
        }
        out.append(m_text.data() + m_pos, run - m_pos);
        m_pos = run;
        if (m_pos >= m_text.size()) return fail(error("EOF while parsing a string"));
        char const c = m_text[m_pos++];
        if (c == '"') return {};
        if (c != '\\') return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
        if (m_pos >= m_text.size()) return fail(error("EOF while parsing a string"));
        switch (m_text[m_pos++]) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '/':
                out.push_back('/');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                std::uint32_t code_point = TRY(parse_hex4());
                if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
                    return fail(error("lone leading surrogate in hex escape"));
                }
                if (code_point >= 0xD800 && code_point <= 0xDBFF) {
                    if (m_text.size() - m_pos < 2 || m_text[m_pos] != '\\' || m_text[m_pos + 1] != 'u') {
                        return fail(error("lone leading surrogate in hex escape"));
                    }
                    m_pos += 2;
                    std::uint32_t const low = TRY(parse_hex4());
                    if (low < 0xDC00 || low > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
                    code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, code_point);
                break;
            }
            default:
                return fail(error("invalid escape"));
        }
    }
}

Result<void> JsonParser::enter_container() {
    ++m_pos;  // the bracket
    if (--m_remaining_depth == 0) return fail(peek_error("recursion limit exceeded"));
    return {};
}

Result<void> JsonParser::parse_array(json& out) {
    TRY(enter_container());
    out = json::array();
    auto& items = *out.get_ptr<json::array_t*>();
    bool first = true;
    while (true) {
        skip_white_space();
        if (m_pos >= m_text.size()) return fail(peek_error("EOF while parsing a list"));
        char c = m_text[m_pos];
        if (c == ']') {
            ++m_pos;
            break;
        }
        if (!first) {
            if (c != ',') return fail(peek_error("expected `,` or `]`"));
            ++m_pos;
            skip_white_space();
            if (m_pos >= m_text.size()) return fail(peek_error("EOF while parsing a value"));
            if (m_text[m_pos] == ']') return fail(peek_error("trailing comma"));
        }
        first = false;
        items.emplace_back();
        TRY(parse_value(items.back()));
    }
    ++m_remaining_depth;
    return {};
}

Result<void> JsonParser::parse_object(json& out) {
    TRY(enter_container());
    out = json::object();
    auto& members = *out.get_ptr<json::object_t*>();
    bool first = true;
    std::string key;
    while (true) {
        skip_white_space();
        if (m_pos >= m_text.size()) return fail(peek_error("EOF while parsing an object"));
        char c = m_text[m_pos];
        if (c == '}') {
            ++m_pos;
            break;
        }
        if (!first) {
            if (c != ',') return fail(peek_error("expected `,` or `}`"));
            ++m_pos;
            skip_white_space();
            if (m_pos >= m_text.size()) return fail(peek_error("EOF while parsing a value"));
            c = m_text[m_pos];
            if (c == '}') return fail(peek_error("trailing comma"));
        }
        first = false;
        if (c != '"') return fail(peek_error("key must be a string"));
        ++m_pos;
        key.clear();
        TRY(parse_string_body(key));
        skip_white_space();
        if (m_pos >= m_text.size()) return fail(peek_error("EOF while parsing an object"));
        if (m_text[m_pos] != ':') return fail(peek_error("expected `:`"));
        ++m_pos;
        auto [slot, inserted] = members.try_emplace(key);
        if (!inserted) {
            m_document.m_duplicates.push_back({&members, key});
            slot->second = nullptr;  // the later value wins
        }
        TRY(parse_value(slot->second));
    }
    ++m_remaining_depth;
    return {};
}

}  // namespace json_internal

// ---------------------------------------------------------------------------------------------
// Document

Document::Document() : m_root(std::make_unique<json>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

json Document::take_root() && {
    m_duplicates.clear();
    return std::move(*m_root);
}

Result<Document> parse_strict(std::string_view text) {
    Document document;
    json_internal::JsonParser parser(text, document);
    TRY(parser.parse_document(json_internal::JsonParser::Trailing::Fail, nullptr));
    return document;
}

namespace json_detail {
Result<ParsedText> parse_for_read(std::string_view text) {
    ParsedText parsed;
    json_internal::JsonParser parser(text, parsed.document);
    TRY(parser.parse_document(json_internal::JsonParser::Trailing::Defer, &parsed.trailing));
    return parsed;
}
}  // namespace json_detail

// ---------------------------------------------------------------------------------------------
// Numbers

std::string format_json_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    // Shortest round-trip digits, then laid out the way Rust's ryu does.
    char buffer[64];
    auto const result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
    std::string_view const scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
    std::size_t const e = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent10 = 0;
    std::string_view exponent_text = scientific.substr(e + 1);
    if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent10);

    int const length = static_cast<int>(digits.size());
    int const kk = exponent10 + 1;  // position of the decimal point relative to the digits
    int const k = kk - length;      // value = digits * 10^k
    std::string out;
    if (value < 0) out.push_back('-');
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Writers

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    std::size_t pos = 0;
    std::size_t run = 0;
    auto flush = [&] { out.append(text.data() + run, pos - run); };
    while (pos < text.size()) {
        auto const c = static_cast<unsigned char>(text[pos]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++pos;
            continue;
        }
        if (c >= 0x80) {
            std::size_t invalid = 0;
            std::size_t const length = json_internal::utf8_sequence(text, pos, invalid);
            if (length != 0) {
                pos += length;
                continue;
            }
            flush();
            out += "\xEF\xBF\xBD";
            pos += invalid;
            run = pos;
            continue;
        }
        flush();
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
        ++pos;
        run = pos;
    }
    flush();
    out.push_back('"');
}

namespace {

enum class KeyOrder { AsStored, Sorted };

void append_newline_indent(std::string& out, int depth) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

template <class Json>
void append_value(std::string& out, Json const& value, JsonLayout layout, KeyOrder order, int depth) {
    char buffer[32];
    switch (value.type()) {
        case nlohmann::detail::value_t::null:
        case nlohmann::detail::value_t::discarded:
            out += "null";
            return;
        case nlohmann::detail::value_t::boolean:
            out += value.template get<bool>() ? "true" : "false";
            return;
        case nlohmann::detail::value_t::number_integer: {
            auto const end = std::to_chars(buffer, buffer + sizeof buffer, value.template get<std::int64_t>()).ptr;
            out.append(buffer, end);
            return;
        }
        case nlohmann::detail::value_t::number_unsigned: {
            auto const end = std::to_chars(buffer, buffer + sizeof buffer, value.template get<std::uint64_t>()).ptr;
            out.append(buffer, end);
            return;
        }
        case nlohmann::detail::value_t::number_float: {
            double const number = value.template get<double>();
            out += std::isfinite(number) ? format_json_float(number) : "null";
            return;
        }
        case nlohmann::detail::value_t::string:
            append_json_string(out, *value.template get_ptr<std::string const*>());
            return;
        case nlohmann::detail::value_t::binary: {
            // Not a JSON type; written as the array of its bytes.
            Json bytes = Json::array();
            for (auto byte : value.get_binary())
                bytes.push_back(byte);
            append_value(out, bytes, layout, order, depth);
            return;
        }
        case nlohmann::detail::value_t::array: {
            if (value.empty()) {
                out += "[]";
                return;
            }
            out.push_back('[');
            bool first = true;
            for (auto const& element : value) {
                if (!first) out.push_back(',');
                first = false;
                if (layout == JsonLayout::Pretty) append_newline_indent(out, depth + 1);
                append_value(out, element, layout, order, depth + 1);
            }
            if (layout == JsonLayout::Pretty) append_newline_indent(out, depth);
            out.push_back(']');
            return;
        }
        case nlohmann::detail::value_t::object: {
            if (value.empty()) {
                out += "{}";
                return;
            }
            auto const append_member = [&](std::string const& key, Json const& member, bool first) {
                if (!first) out.push_back(',');
                if (layout == JsonLayout::Pretty) append_newline_indent(out, depth + 1);
                append_json_string(out, key);
                out += layout == JsonLayout::Pretty ? ": " : ":";
                append_value(out, member, layout, order, depth + 1);
            };
            out.push_back('{');
            if (order == KeyOrder::Sorted && !std::is_same_v<Json, json>) {
                std::vector<std::pair<std::string const*, Json const*>> members;
                members.reserve(value.size());
                for (auto it = value.begin(); it != value.end(); ++it)
                    members.emplace_back(&it.key(), &it.value());
                std::sort(members.begin(), members.end(),
                          [](auto const& a, auto const& b) { return *a.first < *b.first; });
                bool first = true;
                for (auto const& [key, member] : members) {
                    append_member(*key, *member, first);
                    first = false;
                }
            } else {
                bool first = true;
                for (auto it = value.begin(); it != value.end(); ++it) {
                    append_member(it.key(), it.value(), first);
                    first = false;
                }
            }
            if (layout == JsonLayout::Pretty) append_newline_indent(out, depth);
            out.push_back('}');
            return;
        }
    }
}

}  // namespace

void append_json(std::string& out, json const& value, JsonLayout layout) {
    append_value(out, value, layout, KeyOrder::AsStored, 0);
}
void append_json(std::string& out, nlohmann::ordered_json const& value, JsonLayout layout) {
    append_value(out, value, layout, KeyOrder::AsStored, 0);
}

std::string write_json(json const& value, JsonLayout layout) {
    std::string out;
    append_json(out, value, layout);
    return out;
}
std::string write_json(nlohmann::ordered_json const& value, JsonLayout layout) {
    std::string out;
    append_json(out, value, layout);
    return out;
}

std::string write_canonical(json const& value) { return write_json(value, JsonLayout::Compact); }
std::string write_canonical(nlohmann::ordered_json const& value) {
    std::string out;
    append_value(out, value, JsonLayout::Compact, KeyOrder::Sorted, 0);
    return out;
}

}  // namespace tavro
