// The typed readers and their serde-worded errors, and the locator that turns a reading error's path
// into a text position.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "core/json.hpp"
#include "core/json_internal.hpp"
#include "core/json_tagged.hpp"

namespace tavro {

using nlohmann::json;

namespace {

// The kind is InvalidInput and the third field stays empty; where the fault lies travels
// separately, in the ReadContext, and is turned into a text position by locate_read_error.
Error invalid_input(std::string message) { return Error{std::move(message), ErrorKind::InvalidInput, std::nullopt}; }

// serde's OneOf: "`a`", "`a` or `b`", "one of `a`, `b`, `c`". Built with += only: GCC 12 gives a
// false -Wstringop-overflow on "literal" + std::string in optimised builds.
std::string one_of(std::span<std::string_view const> names) {
    auto quoted = [](std::string& out, std::string_view name) {
        out += '`';
        out += name;
        out += '`';
    };
    std::string out;
    if (names.size() == 1) {
        quoted(out, names[0]);
    } else if (names.size() == 2) {
        quoted(out, names[0]);
        out += " or ";
        quoted(out, names[1]);
    } else {
        // An empty list would land here too and yield a bare "one of ", which is why
        // unknown_variant_error and unknown_field_error test for an empty span before they call.
        out += "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) out += ", ";
            quoted(out, names[i]);
        }
    }
    return out;
}

// A fresh error: the path the context holds belongs to an earlier one.
Error origin(ReadContext& context, Error error) {
    // The clearing has to come before any step or key is recorded for the new error. Callers
    // therefore run origin first and call add_key_to_error_path, add_index_to_error_path or
    // mark_error_at_key afterwards; the other way round would wipe what they recorded.
    context.clear_error_path();
    return error;
}

// A number that does not fit T is an invalid value, while anything that is not an integer,
// including a float such as 1.0, is an invalid type. nlohmann::json keeps signed and unsigned
// integers as separate types, and is_number_integer is true for both, so the unsigned case is
// tested first.
template <class T>
Result<T> read_integer(json const& value, ReadContext& context, char const* name) {
    if (value.is_number_unsigned()) {
        auto const number = value.get<std::uint64_t>();
        // Compared at 64 bits before narrowing, so nothing wraps: 300 read as u8 is above 255 and
        // gives "invalid value: integer `300`, expected u8" instead of 44.
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(number);
        return fail(origin(context, invalid_value_error(value, name)));
    }
    if (value.is_number_integer()) {
        auto const number = value.get<std::int64_t>();
        bool fits = false;
        if (number < 0) {
            // An unsigned T refuses every negative number through the is_signed_v test. For a
            // signed T the lower bound decides: -129 read as i8 is below -128 and fails, -128
            // passes.
            fits = std::is_signed_v<T> && number >= static_cast<std::int64_t>(std::numeric_limits<T>::min());
        } else {
            // The number is not negative here, so the cast to unsigned keeps its value. Comparing
            // as int64 instead would turn the maximum of std::uint64_t into -1 and refuse every
            // number.
            fits = static_cast<std::uint64_t>(number) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
        }
        if (fits) return static_cast<T>(number);
        return fail(origin(context, invalid_value_error(value, name)));
    }
    return fail(origin(context, invalid_type_error(value, name)));
}

}  // namespace

// Works byte by byte in the style of Rust's debug strings. Bytes from 0x80 up are copied as they
// are, so UTF-8 sequences pass through whole.
std::string debug_quoted(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : text) {
        // Plain char may be signed; without this cast a UTF-8 byte such as 0xC3 would be negative,
        // count as below 0x20 and be escaped.
        auto const c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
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
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 0x10) out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                    out.push_back('}');
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

// ---------------------------------------------------------------------------------------------
// Error texts

std::string describe_json_value(json const& value) {
    // Scalars are shown with their value, while arrays and objects are named by kind alone, so a
    // large container does not end up in the message.
    switch (value.type()) {
        case json::value_t::null:
        case json::value_t::discarded:
            return "null";
        case json::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case json::value_t::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case json::value_t::number_float:
            return "floating point `" + format_json_float(value.get<double>()) + "`";
        case json::value_t::string:
            return "string " + debug_quoted(*value.get_ptr<std::string const*>());
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        case json::value_t::binary:
            return "byte array";
    }
    return "null";
}

// Three wordings share one pattern: "invalid type" for the wrong kind of JSON value, "invalid
// value" for the right kind with unacceptable content, and "invalid length" for a wrong element
// count. A string read as u8 gives "invalid type: string \"x\", expected u8".
Error invalid_type_error(json const& found, std::string_view expected) {
    return invalid_input("invalid type: " + describe_json_value(found) + ", expected " + std::string(expected));
}
Error invalid_value_error(json const& found, std::string_view expected) {
    return invalid_input("invalid value: " + describe_json_value(found) + ", expected " + std::string(expected));
}
Error invalid_length_error(std::size_t length, std::string_view expected) {
    return invalid_input("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}
Error missing_field_error(std::string_view key) { return invalid_input("missing field `" + std::string(key) + "`"); }
Error duplicate_field_error(std::string_view key) {
    return invalid_input("duplicate field `" + std::string(key) + "`");
}
Error unknown_variant_error(std::string_view variant, std::span<std::string_view const> expected) {
    if (expected.empty()) return invalid_input("unknown variant `" + std::string(variant) + "`, there are no variants");
    return invalid_input("unknown variant `" + std::string(variant) + "`, expected " + one_of(expected));
}
Error unknown_field_error(std::string_view field, std::span<std::string_view const> expected) {
    if (expected.empty()) return invalid_input("unknown field `" + std::string(field) + "`, there are no fields");
    return invalid_input("unknown field `" + std::string(field) + "`, expected " + one_of(expected));
}

// ---------------------------------------------------------------------------------------------
// Context

ReadContext::ReadContext(Document const& document) : m_document(&document) {}

std::vector<std::string_view> ReadContext::duplicate_keys_of(json const& object) const {
    std::vector<std::string_view> keys;
    if (m_document == nullptr || !object.is_object()) return keys;
    // Duplicates are matched by the address of the object's member storage, not by content. The
    // lookup therefore works on the parsed value itself; a copy has its own storage and finds
    // nothing.
    void const* const identity = object.get_ptr<json::object_t const*>();
    for (auto const& duplicate : m_document->duplicate_keys()) {
        if (duplicate.object == identity) keys.push_back(duplicate.key);
    }
    return keys;
}

// ---------------------------------------------------------------------------------------------
// Scalars

Result<bool> JsonRead<bool>::read(json const& value, ReadContext& context) {
    if (value.is_boolean()) return value.get<bool>();
    return fail(origin(context, invalid_type_error(value, "a boolean")));
}

Result<std::string> JsonRead<std::string>::read(json const& value, ReadContext& context) {
    if (value.is_string()) return *value.get_ptr<std::string const*>();
    return fail(origin(context, invalid_type_error(value, "a string")));
}

Result<double> JsonRead<double>::read(json const& value, ReadContext& context) {
    // Integers are accepted as well, so 3 reads as 3.0. Integers beyond 2^53 may be rounded to the
    // nearest double.
    if (value.is_number()) return value.get<double>();
    return fail(origin(context, invalid_type_error(value, "f64")));
}

Result<float> JsonRead<float>::read(json const& value, ReadContext& context) {
    if (value.is_number()) return static_cast<float>(value.get<double>());
    return fail(origin(context, invalid_type_error(value, "f32")));
}

// Cannot fail, and hands back a deep copy of the whole subtree. The objects in the copy have new
// addresses, so duplicate_keys_of no longer recognises them.
Result<json> JsonRead<json>::read(json const& value, ReadContext&) { return value; }

// The name argument is the "expected" wording of the error, so each line below ties a C++ type to
// the Rust name that messages show.
#define TAVRO_JSON_READ_INTEGER(type, name)                                      \
    Result<type> JsonRead<type>::read(json const& value, ReadContext& context) { \
        return read_integer<type>(value, context, name);                         \
    }
TAVRO_JSON_READ_INTEGER(std::uint8_t, "u8")
TAVRO_JSON_READ_INTEGER(std::uint16_t, "u16")
TAVRO_JSON_READ_INTEGER(std::uint32_t, "u32")
TAVRO_JSON_READ_INTEGER(std::uint64_t, "u64")
TAVRO_JSON_READ_INTEGER(std::int8_t, "i8")
TAVRO_JSON_READ_INTEGER(std::int16_t, "i16")
TAVRO_JSON_READ_INTEGER(std::int32_t, "i32")
TAVRO_JSON_READ_INTEGER(std::int64_t, "i64")
#undef TAVRO_JSON_READ_INTEGER

// ---------------------------------------------------------------------------------------------
// Containers

namespace json_detail {

bool is_null(json const& value) { return value.is_null(); }

Result<void> read_sequence(json const& value, ReadContext& context, FunctionRef<void(std::size_t)> size_hint,
                           FunctionRef<Result<void>(json const&, std::size_t)> element) {
    if (!value.is_array()) return fail(origin(context, invalid_type_error(value, "a sequence")));
    auto const& items = *value.get_ptr<json::array_t const*>();
    // Runs once before the first element, also with 0 for an empty array, so the caller can
    // prepare its container.
    size_hint(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto done = element(items[i], i);
        if (!done) {
            // Each level adds its own index while the error travels outwards, so the path is
            // stored innermost first. For the "x" in [[1],[2,3,"x"]] the inner call adds 2, then
            // the outer one adds 1.
            context.add_index_to_error_path(i);
            return done;
        }
    }
    return {};
}

Result<void> read_tuple(json const& value, ReadContext& context, std::size_t size,
                        FunctionRef<Result<void>(json const&, std::size_t)> element) {
    std::string const expected = "a tuple of size " + std::to_string(size);
    if (!value.is_array()) return fail(origin(context, invalid_type_error(value, expected)));
    auto const& items = *value.get_ptr<json::array_t const*>();
    for (std::size_t i = 0; i < size; ++i) {
        // The length is checked as the loop reaches the gap, not up front, so a fault in an
        // earlier element is reported first. For size 3, [1,2] reads both elements and then gives
        // "invalid length 2, expected a tuple of size 3".
        if (i >= items.size()) return fail(origin(context, invalid_length_error(items.size(), expected)));
        auto done = element(items[i], i);
        if (!done) {
            context.add_index_to_error_path(i);
            return done;
        }
    }
    // Surplus elements are noticed after all the wanted ones have been read: four elements for
    // size 3 give "invalid length 4, expected fewer elements in array".
    if (items.size() > size) {
        return fail(origin(context, invalid_length_error(items.size(), "fewer elements in array")));
    }
    return {};
}

Result<void> read_map(json const& value, ReadContext& context,
                      FunctionRef<Result<void>(std::string const&, json const&)> member) {
    if (!value.is_object()) return fail(origin(context, invalid_type_error(value, "a map")));
    // Members come in the byte order of their keys, not in text order. With several faulty
    // members, the error reported is the one with the smallest key.
    for (auto const& [key, item] : *value.get_ptr<json::object_t const*>()) {
        auto done = member(key, item);
        if (!done) {
            context.add_key_to_error_path(key);
            return done;
        }
    }
    return {};
}

// Takes a variant either as a bare string, "A", or as an object with one member, {"A": payload}.
// The payload is null for the string form; otherwise it points into `value`, which must outlive
// the returned Variant.
Result<Variant> read_variant(json const& value, ReadContext& context, std::span<std::string_view const> names) {
    auto find = [&](std::string const& tag) -> Result<std::size_t> {
        auto const it = std::find(names.begin(), names.end(), tag);
        if (it == names.end()) return fail(origin(context, unknown_variant_error(tag, names)));
        return static_cast<std::size_t>(it - names.begin());
    };
    if (value.is_string()) {
        auto index = TRY(find(*value.get_ptr<std::string const*>()));
        return Variant{index, nullptr};
    }
    if (value.is_object()) {
        auto const& members = *value.get_ptr<json::object_t const*>();
        if (members.size() != 1) {
            return fail(origin(context, invalid_input("invalid value: map, expected map with a single key")));
        }
        auto const& [tag, payload] = *members.begin();
        auto index = find(tag);
        if (!index) {
            // The fault is the tag itself, not its payload, so the position is set right after the
            // first spelling of that key. find has already run origin, so the mark is not cleared
            // again.
            context.mark_error_at_key(tag, 1);
            return fail(std::move(index).error());
        }
        return Variant{*index, &payload};
    }
    return fail(origin(context, invalid_type_error(value, "string or map")));
}

Result<std::size_t> read_internal_tag(json const& value, ReadContext& context, std::string_view tag_key,
                                      std::span<std::string_view const> names, std::string_view expected) {
    if (!value.is_object()) return fail(origin(context, invalid_type_error(value, expected)));
    auto const tag = value.find(tag_key);
    if (tag == value.end()) return fail(origin(context, missing_field_error(tag_key)));
    if (tag->is_string()) {
        auto const& name = *tag->get_ptr<std::string const*>();
        auto const it = std::find(names.begin(), names.end(), name);
        if (it == names.end()) return fail(origin(context, unknown_variant_error(name, names)));
        return static_cast<std::size_t>(it - names.begin());
    }
    // Only numbers stored as unsigned count as a position; -1 or 1.0 falls through to the "variant
    // identifier" error. With three names, 2 selects the last one and 3 fails with "expected
    // variant index 0 <= i < 3".
    if (tag->is_number_unsigned()) {
        auto const index = tag->get<std::uint64_t>();
        if (index < names.size()) return static_cast<std::size_t>(index);
        return fail(
            origin(context, invalid_value_error(*tag, "variant index 0 <= i < " + std::to_string(names.size()))));
    }
    return fail(origin(context, invalid_type_error(*tag, "variant identifier")));
}

Result<std::size_t> read_unit_variant(json const& value, ReadContext& context,
                                      std::span<std::string_view const> names) {
    auto variant = TRY(read_variant(value, context, names));
    // Besides the plain string "A", the forms {"A": null} and {"A": {}} pass as a variant without
    // data. Any other payload is an invalid type with "unit" expected.
    if (variant.payload != nullptr && !variant.payload->is_null() &&
        !(variant.payload->is_object() && variant.payload->empty())) {
        Error error = origin(context, invalid_type_error(*variant.payload, "unit"));
        // begin() is valid here: read_variant hands out a payload only for an object with exactly
        // one member, so that member is the tag.
        context.add_key_to_error_path(value.begin().key());
        return fail(std::move(error));
    }
    return variant.index;
}

}  // namespace json_detail

// ---------------------------------------------------------------------------------------------
// Records

ObjectReader::ObjectReader(json const& value, ReadContext& context, std::string_view expected, UnknownKeys unknown_keys)
    : m_context(context), m_expected(expected), m_unknown_keys(unknown_keys) {
    // A record may also be given as an array of its fields in order. The caller's sequence of find
    // calls then defines which element belongs to which field, so reordering those calls changes
    // what such input means.
    if (value.is_array()) {
        m_source = &value;
        m_form = Form::Array;
        return;
    }
    if (!value.is_object()) {
        // A constructor cannot return a Result, so the error is stored. Later find calls then
        // return null and finish reports it, which lets the caller ask for every field without
        // checking in between.
        m_error = origin(context, invalid_type_error(value, expected));
        return;
    }
    m_source = &value;
    if (context.has_duplicates()) m_duplicates = context.duplicate_keys_of(value);
}

json const* ObjectReader::find_by_position(Presence presence) {
    // Counted even when an error is already stored, because finish needs the full number of fields
    // for its message.
    std::size_t const position = m_fields++;
    if (m_error || m_short_at) return nullptr;
    auto const& items = *m_source->get_ptr<json::array_t const*>();
    if (position < items.size()) return &items[position];
    // An absent optional field is no fault. For a required one its own position is kept: with one
    // element and the fields a, optional b, required c, the value recorded is 2, not 1.
    if (presence == Presence::Required) m_short_at = position;
    return nullptr;
}

// A null result can mean an absent optional member, a missing required one or an error stored
// earlier. The caller cannot tell these apart here and must call finish to learn whether the
// record is good.
json const* ObjectReader::find(std::string_view key, Presence presence) {
    if (m_form == Form::Array) return find_by_position(presence);
    ++m_fields;
    if (m_error || m_source == nullptr) return nullptr;
    // Views are stored, not copies, so the text of each key must stay alive until finish has
    // compared the members against this list.
    if (m_unknown_keys == UnknownKeys::Deny) m_known.push_back(key);
    if (!m_duplicates.empty() && std::find(m_duplicates.begin(), m_duplicates.end(), key) != m_duplicates.end()) {
        m_error = origin(m_context, duplicate_field_error(key));
        // Occurrence 2 puts the position right after the second spelling of the key, where the
        // repetition first shows.
        m_context.mark_error_at_key(key, 2);
        return nullptr;
    }
    auto const it = m_source->find(key);
    if (it == m_source->end()) {
        // Remembers the first missing key without failing yet, so a faulty or duplicate member
        // found later, or an unknown one found in finish, is reported in its place.
        if (presence == Presence::Required && !m_missing) m_missing = std::string(key);
        return nullptr;
    }
    return &*it;
}

void ObjectReader::fail_member(std::string_view key, Error error) {
    if (m_form == Form::Array) {
        // m_fields was already advanced by the matching find, so the member's index is one less.
        // This must be called before the next find, or the index would name the wrong element. The
        // path is not cleared here, since it holds the steps added by the nested read.
        m_context.add_index_to_error_path(m_fields - 1);
    } else {
        m_context.add_key_to_error_path(key);
    }
    m_error = std::move(error);
}

Result<void> ObjectReader::finish() {
    // The order of checks decides which fault wins: stored error, then for arrays too few before
    // too many elements, and for objects unknown before missing fields. The stored error is moved
    // out, so finish is meant to be called once.
    if (m_error) return fail(std::move(*m_error));
    if (m_form == Form::Array) {
        if (m_short_at) {
            std::string expected(m_expected);
            expected += " with ";
            expected += std::to_string(m_fields);
            expected += m_fields == 1 ? " element" : " elements";
            return fail(origin(m_context, invalid_length_error(*m_short_at, expected)));
        }
        // Surplus elements are refused whatever m_unknown_keys says; that setting affects the
        // object form alone.
        if (m_source->size() > m_fields) {
            return fail(origin(m_context, invalid_length_error(m_source->size(), "fewer elements in array")));
        }
        return {};
    }
    if (m_unknown_keys == UnknownKeys::Deny) {
        for (auto const& [key, member] : *m_source->get_ptr<json::object_t const*>()) {
            if (std::find(m_known.begin(), m_known.end(), key) == m_known.end()) {
                Error error = origin(m_context, unknown_field_error(key, m_known));
                m_context.mark_error_at_key(key, 1);
                return fail(std::move(error));
            }
        }
    }
    if (m_missing) return fail(origin(m_context, missing_field_error(*m_missing)));
    return {};
}

// ---------------------------------------------------------------------------------------------
// Positions for errors of text reads

namespace json_detail {

namespace {

// Walks `text` (already known to parse) along the error path and returns the byte index where the
// fault was met: after the faulty value, or after the named key.
std::size_t locate(std::string_view text, ReadContext const& context) {
    // The parser needs a Document to work with. This one is thrown away, so the walk leaves the
    // caller's document and its duplicate list untouched.
    Document scratch;
    json_internal::JsonParser parser(text, scratch);
    json skipped;
    // The text already parsed once, so these reads cannot fail; a failure just ends the walk early.
    auto skip_value = [&] { return parser.parse_value(skipped).has_value(); };
    // Steps into the member `key` (its last spelling, the one the value holds), or, with
    // `occurrence` > 0, stops right after that spelling of the key. False when not found.
    auto enter_member = [&](std::string_view key, int occurrence) {
        parser.skip_white_space();
        if (!parser.at('{')) return false;
        parser.set_position(parser.position() + 1);
        std::optional<std::size_t> last_value;
        int seen = 0;
        std::string member_key;
        while (true) {
            parser.skip_white_space();
            if (parser.at(',')) {
                parser.set_position(parser.position() + 1);
                parser.skip_white_space();
            }
            // The closing brace ends the loop here, as does an empty object, since neither shows
            // an opening quote.
            if (!parser.at('"')) break;
            parser.set_position(parser.position() + 1);
            member_key.clear();
            if (!parser.parse_string_body(member_key)) break;
            bool const match = member_key == key;
            // Occurrences are counted from 1. In {"a":1,"a":2} with occurrence 2, the first "a"
            // and its value are passed over and the walk stops just after the closing quote of the
            // second.
            if (match && occurrence > 0 && ++seen == occurrence) return true;
            parser.skip_white_space();
            parser.set_position(parser.position() + 1);  // ':'
            parser.skip_white_space();
            // Overwritten at each match, so after the loop it marks the start of the last matching
            // value.
            if (match) last_value = parser.position();
            if (!skip_value()) break;
        }
        if (!last_value) return false;
        parser.set_position(*last_value);
        return true;
    };
    auto enter_element = [&](std::size_t index) {
        parser.skip_white_space();
        if (!parser.at('[')) return false;
        parser.set_position(parser.position() + 1);
        // Passes over `index` values and their commas: for index 2 in [10,20,30] it skips 10 and
        // 20 and stops in front of 30.
        for (std::size_t i = 0; i < index; ++i) {
            if (!skip_value()) return false;
            parser.skip_white_space();
            if (!parser.at(',')) return false;
            parser.set_position(parser.position() + 1);
        }
        parser.skip_white_space();
        return true;
    };

    auto const path = context.error_path();
    // The path is stored innermost first, so it is walked backwards to go from the outermost
    // container inwards.
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        bool const found = std::holds_alternative<std::string>(*it) ? enter_member(std::get<std::string>(*it), 0)
                                                                    : enter_element(std::get<std::size_t>(*it));
        if (!found) return parser.position();
    }
    // The marked key belongs to the object the path has just led to. It is tried after the path,
    // and when it is found the position lies at the key, not after the whole value.
    if (auto const& key = context.error_key()) {
        if (enter_member(*key, context.error_key_occurrence())) return parser.position();
    }
    skip_value();  // where it stops is the answer either way
    return parser.position();
}

}  // namespace

Error locate_read_error(Error error, ReadContext const& context, std::string_view text) {
    // `text` must be the same text the value was parsed from, and `context` the one used for the
    // failed read; the recorded path has no meaning in any other text.
    error.message =
        json_internal::with_position(std::move(error.message), json_internal::position_of(text, locate(text, context)));
    return error;
}

}  // namespace json_detail

}  // namespace tavro
