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
    // Plain char may be signed, which would make bytes from 0x80 up negative and defeat the range
    // tests below.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char const lead = byte(pos);
    // A bad lead byte counts as one invalid byte, so a caller that skips by this length always
    // moves forward.
    invalid_length = 1;
    if (lead < 0x80) return 1;
    std::size_t need = 0;
    // These bounds narrow only the second byte; later bytes take the full 0x80 to 0xBF range.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms. They end in the
    // last branch, as do stray continuation bytes.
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
    // The invalid length grows with each byte accepted. For E2 82 41 it reaches 2 before 41 is
    // refused, so 41 is read again as a character of its own. For E0 80 the second byte already
    // fails and the length stays 1. Text that ends inside a sequence is treated the same way.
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

void DocumentBuilder::null(Value& out) { out = nullptr; }
void DocumentBuilder::boolean(Value& out, bool value) { out = value; }
void DocumentBuilder::unsigned_number(Value& out, std::uint64_t value) { out = value; }
void DocumentBuilder::signed_number(Value& out, std::int64_t value) { out = value; }
void DocumentBuilder::floating(Value& out, double value) { out = value; }
// The reference points into `out`, so it is good only until `out` is given another value.
DocumentBuilder::String& DocumentBuilder::string(Value& out) {
    out = std::string();
    return *out.get_ptr<std::string*>();
}
void DocumentBuilder::array(Value& out) { out = json::array(); }
// `array` must already hold an array, because get_ptr gives null for another type. Adding an
// element may move the earlier ones, so a reference returned before does not survive the next
// call.
json& DocumentBuilder::element(Value& array) { return array.get_ptr<json::array_t*>()->emplace_back(); }
void DocumentBuilder::object(Value& out) { out = json::object(); }
// A repeated key is noted once for each repeat: {"a":1,"a":2,"a":3} leaves two records for "a" and
// one member. A record holds the address of the member map, which nlohmann keeps on the heap, so
// it stays right when the json value that owns the map is moved.
json& DocumentBuilder::member(Value& object, String const& key) {
    auto& members = *object.get_ptr<json::object_t*>();
    auto [slot, inserted] = members.try_emplace(key);
    if (!inserted) {
        duplicates->push_back({&members, key});
        slot->second = nullptr;  // the later value wins
    }
    return slot->second;
}

JsonParser::JsonParser(std::string_view text, Document& document)
    : DocumentBuilderHolder{DocumentBuilder{&document.m_duplicates}},
      BasicJsonParser<DocumentBuilder>(text, builder),
      m_document(document) {}

// An error inside the value is returned before what follows is looked at. After a good value only
// white space may remain. With Defer, other text is stored as an error and the call still
// succeeds; with Defer but no place to store it, the call fails as with Fail.
Result<void> JsonParser::parse_document(Trailing trailing, std::optional<Error>* deferred) {
    auto value = parse_value(*m_document.m_root);
    if (!value) return value;
    skip_white_space();
    if (!at_end()) {
        Error error = peek_error("trailing characters");
        if (trailing == Trailing::Defer && deferred != nullptr) {
            *deferred = std::move(error);
            return {};
        }
        return fail(std::move(error));
    }
    return {};
}

}  // namespace json_internal

// ---------------------------------------------------------------------------------------------
// Document

Document::Document() : m_root(std::make_unique<json>()) {}
// Defaulted in this file because destroying the owned json needs its complete type. A moved-from
// Document has no root left, so take_root must not be called on it.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

// Callable only on an rvalue, as it empties the Document. The duplicate records go first because
// they point into the tree that is being given away.
json Document::take_root() && {
    m_duplicates.clear();
    return std::move(*m_root);
}

// On failure the partly built document is dropped and only the error is returned.
Result<Document> parse_strict(std::string_view text) {
    Document document;
    json_internal::JsonParser parser(text, document);
    TRY(parser.parse_document(json_internal::JsonParser::Trailing::Fail, nullptr));
    return document;
}

namespace json_detail {
// Success here does not mean the whole text was JSON: for "{} x" the result holds the empty
// object, and `trailing` holds the error. The caller has to look at both.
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
    // Neither of these names is JSON. append_value writes null for such values and never gets this
    // far with them.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Zero is handled apart because the `value < 0` test below is false for -0.0 and would lose
    // its sign.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    // Shortest round-trip digits, then laid out the way Rust's ryu does.
    char buffer[64];
    // Without a precision, to_chars writes the fewest digits that read back as the same double.
    // The sign is taken off here and put back below.
    auto const result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
    std::string_view const scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
    std::size_t const e = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent10 = 0;
    std::string_view exponent_text = scientific.substr(e + 1);
    // from_chars does not accept a leading plus; with it left in, the exponent would stay 0.
    if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent10);

    int const length = static_cast<int>(digits.size());
    // For 1234.5 the digits are "12345" and the exponent is 3, so kk is 4 and k is -1.
    int const kk = exponent10 + 1;  // position of the decimal point relative to the digits
    int const k = kk - length;      // value = digits * 10^k
    std::string out;
    if (value < 0) out.push_back('-');
    // Whole numbers with at most 16 digits before the point: 1200 has digits "12", kk 4 and k 2,
    // and gives "1200.0". The ".0" keeps it recognisable as a float. 1e16 has kk 17 and goes to
    // the exponent form.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // Here k is negative, so kk is less than the digit count and at least one digit follows
        // the point: "12345" with kk 4 gives "1234.5".
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // 0.00012 has digits "12" and kk -3, so three zeros go in after the point. 1e-5 (kk -4) is
        // the smallest power of ten written this way; 1e-6 becomes "1e-6".
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        // One digit before the point and the rest after it; a single digit gets no point, and a
        // positive exponent gets no plus sign.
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
    // `run` marks the start of input not yet copied. Plain characters and well-formed sequences
    // only advance `pos`, so a long stretch is appended in one go. A branch that writes something
    // else must flush first and then move `run` past the bytes it replaced, or they would be
    // written as well.
    std::size_t run = 0;
    auto flush = [&] { out.append(text.data() + run, pos - run); };
    while (pos < text.size()) {
        auto const c = static_cast<unsigned char>(text[pos]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++pos;
            continue;
        }
        if (c >= 0x80) {
            // Well-formed UTF-8 is kept as it is, not escaped. Each broken piece becomes one
            // U+FFFD, so E2 82 41 gives one replacement character followed by "A", and the output
            // is valid UTF-8 whatever `text` holds.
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
    // Copies what follows the last escape, or the whole text if nothing was escaped.
    flush();
    out.push_back('"');
}

namespace {

// Makes a difference only for ordered_json; a plain json object already keeps its keys sorted.
enum class KeyOrder { AsStored, Sorted };

void append_newline_indent(std::string& out, int depth) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// One writer for both json types, calling itself for each nested value. `depth` serves only the
// indentation, while `layout` and `order` pass down unchanged, so they hold for the whole tree.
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
        // Kept apart from the signed case because values above the int64 maximum would come out
        // negative if read as signed.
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
            // The array stands in the place of the binary value, so it is written at the same
            // depth. Bytes 1 and 255 give [1,255].
            append_value(out, bytes, layout, order, depth);
            return;
        }
        case nlohmann::detail::value_t::array: {
            // Leaving early keeps an empty array as "[]" in the Pretty layout too, instead of
            // brackets on two lines.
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
            // Both branches below write members through this one function, so sorted and stored
            // output differ in nothing but order.
            auto const append_member = [&](std::string const& key, Json const& member, bool first) {
                if (!first) out.push_back(',');
                if (layout == JsonLayout::Pretty) append_newline_indent(out, depth + 1);
                append_json_string(out, key);
                out += layout == JsonLayout::Pretty ? ": " : ":";
                append_value(out, member, layout, order, depth + 1);
            };
            out.push_back('{');
            if (order == KeyOrder::Sorted && !std::is_same_v<Json, json>) {
                // Sorts pointers, so no key or member is copied; they stay valid because `value`
                // is not changed while it is written.
                std::vector<std::pair<std::string const*, Json const*>> members;
                members.reserve(value.size());
                for (auto it = value.begin(); it != value.end(); ++it)
                    members.emplace_back(&it.key(), &it.value());
                // Keys compare byte by byte, not by language or number: "B" comes before "a", and
                // "10" before "2".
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

// Adds to what `out` already holds. Members come out in key order for json, and in insertion order
// for the ordered_json overload.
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

// Needs no sorting step, because the stored order of a plain json object is already the canonical
// one.
std::string write_canonical(json const& value) { return write_json(value, JsonLayout::Compact); }
// Sorting at every level makes the text independent of insertion order: members added as b, then
// a, are written as {"a":2,"b":1}, the same text the plain json overload gives.
std::string write_canonical(nlohmann::ordered_json const& value) {
    std::string out;
    append_value(out, value, JsonLayout::Compact, KeyOrder::Sorted, 0);
    return out;
}

}  // namespace tavro
