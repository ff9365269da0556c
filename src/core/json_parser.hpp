/*
 * Parses JSON text by recursive descent, with one cursor moving over a borrowed view and every
 * value going straight into storage the builder hands out. parse_value picks a parser from the
 * first byte; for containers, that parser asks the builder for a slot and calls parse_value on it,
 * so no finished value is copied upward. The first fault becomes an Error with its line and column
 * and returns through each TRY, so what was built is only meaningful on success. Text after the
 * parsed value is not examined here: the caller does that with skip_white_space and at_end.
 */
#pragma once
// The strict JSON parser as a template over the value it fills: serde_json's grammar, messages and
// positions, 127 levels of nesting, a byte-order mark refused. `Builder` makes the values:
//
//   struct Builder {
//       using Value = ...;   // what a parsed value is stored in
//       using String = ...;  // the storage of strings and keys (a std::basic_string<char, ...>)
//       void null(Value&); void boolean(Value&, bool);
//       void unsigned_number(Value&, std::uint64_t); void signed_number(Value&, std::int64_t);
//       void floating(Value&, double);
//       String& string(Value&);                   // makes the value an empty string, returns its storage
//       void array(Value&); Value& element(Value& array);
//       void object(Value&); Value& member(Value& object, String const& key);
//   };
//
// core's Document (nlohmann::json) is one builder; the vault's item reader has its own, so decrypted
// text lands straight in its zeroing storage. Positions follow serde_json: a fault found on a byte
// already taken reports the column after it, one found by looking at the next byte reports that
// byte's column (from 1).
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tavro::json_internal {

// The string parser takes a return of 0 as an invalid sequence at `pos` and any other value as the
// number of bytes to step over, so a valid sequence must never give 0.
std::size_t utf8_sequence(std::string_view text, std::size_t pos, std::size_t& invalid_length);

struct TextPosition {
    std::size_t line = 1;    // from 1
    std::size_t column = 0;  // bytes from the start of the line up to the index
};
// `index` counts the bytes before the reported spot, so passing an offset plus one names that
// byte's column from 1. At the end of the text peek_error passes size() + 1, so the index may lie
// beyond the text.
TextPosition position_of(std::string_view text, std::size_t index);
// "{message} at line {L} column {C}"
std::string with_position(std::string message, TextPosition position);

// Encodes one code point in one to four bytes: U+00E9 gives C3 A9, U+20AC gives E2 82 AC. There is
// no check for surrogates or for values above 0x10FFFF; parse_string_body excludes both before it
// calls.
template <class Out>
void append_utf8(Out& out, std::uint32_t code_point) {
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

template <class Builder>
class BasicJsonParser {
public:
    using Value = typename Builder::Value;
    using String = typename Builder::String;

    // Keeps a view and a reference, not copies, so the text and the builder must outlive the
    // parser.
    BasicJsonParser(std::string_view text, Builder& builder) : m_text(text), m_builder(builder) {}

    // Takes just the four bytes JSON counts as white space. Others, such as a form feed, stay at
    // the cursor and fail as an unexpected byte.
    void skip_white_space() {
        while (m_pos < m_text.size()) {
            char const c = m_text[m_pos];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
            ++m_pos;
        }
    }

    // Skips white space before the value but not after it, and leaves the cursor right behind the
    // value.
    Result<void> parse_value(Value& out) {
        skip_white_space();
        if (m_pos >= m_text.size()) return fail(peek_error("EOF while parsing a value"));
        switch (m_text[m_pos]) {
            case 'n':
                TRY(parse_ident("null"));
                m_builder.null(out);
                return {};
            case 't':
                TRY(parse_ident("true"));
                m_builder.boolean(out, true);
                return {};
            case 'f':
                TRY(parse_ident("false"));
                m_builder.boolean(out, false);
                return {};
            case '"': {
                ++m_pos;
                // The opening quote is taken first because parse_string_body starts behind it. The
                // text is appended directly to the storage the builder returns, with no temporary
                // string.
                return parse_string_body(m_builder.string(out));
            }
            case '[':
                return parse_array(out);
            case '{':
                return parse_object(out);
            default:
                // A minus sign alone is enough to choose the number parser, so "-x" reports
                // "invalid number" and not "expected value".
                if (m_text[m_pos] == '-' || (m_text[m_pos] >= '0' && m_text[m_pos] <= '9')) return parse_number(out);
                return fail(peek_error("expected value"));
        }
    }

    // After the opening quote; appends the string's text, escapes resolved.
    template <class Out>
    Result<void> parse_string_body(Out& out);

    // For readers that walk a container themselves: the bracket at the position is taken and counted
    // against the nesting limit; leave_container gives the level back after the closing bracket.
    Result<void> enter_container() {
        ++m_pos;  // the bracket
        // Each nested container is another recursion through parse_value, so this countdown also
        // bounds the stack. The 127th open bracket brings the count from 128 to 1 and passes; the
        // 128th brings it to 0 and fails.
        if (--m_remaining_depth == 0) return fail(peek_error("recursion limit exceeded"));
        return {};
    }
    void leave_container() { ++m_remaining_depth; }

    std::size_t position() const { return m_pos; }
    // Moves the cursor without a range check and without touching the nesting count, so a jump
    // should land at the same container level it left.
    void set_position(std::size_t pos) { m_pos = pos; }
    bool at(char c) const { return m_pos < m_text.size() && m_text[m_pos] == c; }
    bool at_end() const { return m_pos >= m_text.size(); }
    // Reads without a bounds check; call it only when at_end() is false.
    char current() const { return m_text[m_pos]; }
    void advance() { ++m_pos; }

    Error error_at(std::size_t index, char const* message) const {
        return Error{with_position(message, position_of(m_text, index)), ErrorKind::InvalidInput, std::nullopt};
    }
    // For a fault on a byte the cursor has already passed.
    Error error(char const* message) const { return error_at(m_pos, message); }
    // For a fault on the byte still under the cursor. In "[1,]" the closing bracket is at offset
    // 3, so index 4 is reported as column 4.
    Error peek_error(char const* message) const { return error_at(m_pos + 1, message); }

private:
    // Does not look at what follows the word: in "[nullx]" the null is read and the array parser
    // then rejects the x.
    Result<void> parse_ident(std::string_view word) {
        ++m_pos;  // the first letter, already matched
        for (std::size_t i = 1; i < word.size(); ++i) {
            if (m_pos >= m_text.size()) return fail(error("EOF while parsing a value"));
            // The cursor moves before the comparison, so the error names the mismatched byte:
            // "nuxl" fails at column 3.
            if (m_text[m_pos++] != word[i]) return fail(error("expected ident"));
        }
        return {};
    }
    Result<void> parse_number(Value& out);
    Result<std::uint32_t> parse_hex4();
    Result<void> parse_array(Value& out);
    Result<void> parse_object(Value& out);

    std::string_view m_text;
    std::size_t m_pos = 0;
    int m_remaining_depth = 128;  // serde_json's limit: 127 levels of nesting read, the 128th fails
    Builder& m_builder;
};

// Scans the number by JSON's grammar first and converts the exact span afterwards. The scan is
// needed because from_chars is looser and would accept forms such as "1." or "inf". Integers go to
// the builder as 64-bit values where they fit; everything else goes as a double.
template <class Builder>
Result<void> BasicJsonParser<Builder>::parse_number(Value& out) {
    std::size_t const start = m_pos;
    bool const negative = m_text[m_pos] == '-';
    if (negative) ++m_pos;
    auto is_digit = [&](std::size_t i) { return i < m_text.size() && m_text[i] >= '0' && m_text[i] <= '9'; };

    if (m_pos >= m_text.size()) return fail(error("EOF while parsing a value"));
    if (m_text[m_pos] == '0') {
        ++m_pos;
        // JSON allows no leading zeros, so "01" fails at the 1, while "0", "0.5" and "0e1" go on.
        if (is_digit(m_pos)) return fail(peek_error("invalid number"));
    } else if (is_digit(m_pos)) {
        while (is_digit(m_pos))
            ++m_pos;
    } else {
        // Steps over the offending byte so that error() reports its column, as peek_error would
        // have done without the step.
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
            // Checking the error code is enough, since the scan already proved the span is all
            // digits. 18446744073709551615 still fits; one more overflows and falls through to the
            // double conversion below.
            if (std::from_chars(first, last, value).ec == std::errc()) {
                m_builder.unsigned_number(out, value);
                return {};
            }
        } else {
            std::int64_t value = 0;
            // "-0" is a float, as serde_json reads it: -0.0 keeps its sign.
            if (std::from_chars(first, last, value).ec == std::errc() && value != 0) {
                m_builder.signed_number(out, value);
                return {};
            }
        }
        // Whole numbers beyond 64 bits become doubles.
    }
    double value = 0;
    auto const [end, ec] = std::from_chars(first, last, value);
    // 1e400 is refused here, while -1e-400 becomes -0.0, keeping its sign.
    if (ec == std::errc::result_out_of_range) {
        if (!negative_exponent) return fail(error("number out of range"));
        value = negative ? -0.0 : 0.0;  // underflow reads as zero
    } else if (ec != std::errc() || end != last) {
        return fail(error("invalid number"));
    }
    m_builder.floating(out, value);
    return {};
}

template <class Builder>
Result<std::uint32_t> BasicJsonParser<Builder>::parse_hex4() {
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

// Alternates between copying a plain run and resolving one escape, until the closing quote. It
// appends to `out` without clearing it, so the caller must supply an empty string.
template <class Builder>
template <class Out>
Result<void> BasicJsonParser<Builder>::parse_string_body(Out& out) {
    while (true) {
        // Copy the plain run up to the next quote, backslash or control byte in one go.
        std::size_t run = m_pos;
        while (run < m_text.size()) {
            // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
            // and pass for a control byte.
            auto const c = static_cast<unsigned char>(m_text[run]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            if (c >= 0x80) {
                std::size_t invalid = 0;
                std::size_t const length = utf8_sequence(m_text, run, invalid);
                if (length == 0) {
                    // Puts the error on the first byte of the bad sequence rather than at the
                    // start of the run.
                    m_pos = run + 1;
                    return fail(error("invalid unicode code point"));
                }
                run += length;
            } else {
                ++run;
            }
        }
        // The run must be appended before the escape is handled, or the characters would come out
        // in the wrong order.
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
                // A low surrogate is valid only as the second half of a pair, so one met first is
                // refused.
                if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
                    return fail(error("lone leading surrogate in hex escape"));
                }
                if (code_point >= 0xD800 && code_point <= 0xDBFF) {
                    // The length test comes first because it guards the two reads after it.
                    if (m_text.size() - m_pos < 2 || m_text[m_pos] != '\\' || m_text[m_pos + 1] != 'u') {
                        return fail(error("lone leading surrogate in hex escape"));
                    }
                    m_pos += 2;
                    std::uint32_t const low = TRY(parse_hex4());
                    if (low < 0xDC00 || low > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
                    // Each half carries ten bits above the 0x10000 base: D83D and DE00 give
                    // 0x10000 + 0xF400 + 0x200 = 0x1F600. The largest pair gives 0x10FFFF.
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

template <class Builder>
Result<void> BasicJsonParser<Builder>::parse_array(Value& out) {
    TRY(enter_container());
    // Done before the first element so that "[]" still becomes an array.
    m_builder.array(out);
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
            // Checked here because parse_value would report "expected value" for "[1,]". In "[,1]"
            // the first pass skips the comma test, and parse_value rejects the comma.
            if (m_text[m_pos] == ']') return fail(peek_error("trailing comma"));
        }
        first = false;
        // The slot is filled before the next element is requested, so the builder's reference has
        // to stay valid only until then, even if its storage moves as it grows.
        TRY(parse_value(m_builder.element(out)));
    }
    leave_container();
    return {};
}

template <class Builder>
Result<void> BasicJsonParser<Builder>::parse_object(Value& out) {
    TRY(enter_container());
    m_builder.object(out);
    bool first = true;
    // One buffer serves all keys of this object, while nested objects have their own. It is
    // cleared for each member, so a builder must copy the key and not keep a reference to it.
    String key;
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
        // Repeated keys are not checked here; each one reaches the builder's member(), which
        // decides what happens.
        TRY(parse_value(m_builder.member(out, key)));
    }
    // Reached only after the closing brace, which gives the level back so that sibling containers
    // do not add up against the limit.
    leave_container();
    return {};
}

}  // namespace tavro::json_internal
