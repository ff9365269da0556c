#pragma once
// Strict JSON reading with the error texts the page and the stored records expect.
//
// Two ways in:
//   - From text: `parse_strict` (syntax only) or `read_text<T>` (syntax + typed read). Errors end with
//     " at line {L} column {C}" (line from 1, column in bytes). A key repeated inside an object that a
//     record reads fails with "duplicate field `k`"; free maps keep the later value.
//   - From a value already parsed (command payloads, nested documents): `read_value<T>`. No positions,
//     and duplicates are already gone.
//
// Types are read through the `JsonRead<T>` trait: `static Result<T> read(nlohmann::json const&, ReadContext&)`.
// Provided: bool, std::string, every fixed-width integer (width and fraction checked), double, float,
// nlohmann::json (anything, null included), std::optional, std::vector, std::pair (a two-element
// array), std::map<std::string, T>, and
// enums that specialize `JsonEnum<E>`. A record is a few lines with ObjectReader:
//
//     template <> struct tavro::JsonRead<Token> {
//         static Result<Token> read(nlohmann::json const& value, ReadContext& context) {
//             ObjectReader object(value, context, "struct Token");
//             Token token{.access = object.required<std::string>("access_token"),
//                         .expires_in = object.optional<std::uint64_t>("expires_in")};
//             return object.finish(std::move(token));
//         }
//     };
//
// Every reading error has ErrorKind::InvalidInput. Nothing here throws.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json_writer.hpp"
#include "core/result.hpp"

namespace tavro {

namespace json_internal {
class JsonParser;
}

// A parsed text: the value plus the keys that occurred more than once in one of its objects.
// Objects keep the last value of a repeated key. Cheap to move; the value never moves in memory,
// so the duplicate notes stay valid for the life of the Document.
class Document {
public:
    struct DuplicateKey {
        void const* object = nullptr;  // identity of the object's member map inside root()
        std::string key;
    };

    Document();
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    nlohmann::json const& root() const { return *m_root; }
    // Hands the value over; the duplicate notes are dropped with it.
    nlohmann::json take_root() &&;
    std::span<DuplicateKey const> duplicate_keys() const { return m_duplicates; }

private:
    friend class json_internal::JsonParser;
    std::unique_ptr<nlohmann::json> m_root;
    std::vector<DuplicateKey> m_duplicates;
};

// Parses one JSON value. Rejects anything after it but white space ("trailing characters"), a
// byte-order mark, invalid UTF-8 and nesting deeper than 127 levels. Messages are serde-style
// ("expected value", "EOF while parsing an object", ...) followed by " at line {L} column {C}".
Result<Document> parse_strict(std::string_view text);

// Where a reading error was met, so a text read can add the position. Built up only while an error
// unwinds (each container adds its key or index), so a successful read pays nothing for it.
class ReadContext {
public:
    using Segment = std::variant<std::string, std::size_t>;

    ReadContext() = default;
    explicit ReadContext(Document const& document);

    // Keys repeated in `object` (empty for reads from a value).
    std::vector<std::string_view> duplicate_keys_of(nlohmann::json const& object) const;
    bool has_duplicates() const { return m_document != nullptr && !m_document->duplicate_keys().empty(); }

    // Error-location bookkeeping; readers call these while returning an error.
    void add_key_to_error_path(std::string_view key) { m_error_path.emplace_back(std::string(key)); }
    void add_index_to_error_path(std::size_t index) { m_error_path.emplace_back(index); }
    // The error is about a key of the object at the current path, not its value: the `occurrence`-th
    // spelling of `key` (2 for a repeated key, 1 for an unknown one).
    void mark_error_at_key(std::string_view key, int occurrence) {
        m_error_key = std::string(key);
        m_error_key_occurrence = occurrence;
    }
    // Called where an error is first made (the built-in readers do; a hand-written reader that makes
    // its own error should too), so a path left by an error some reader recovered from never ends up
    // in a later error's position.
    void clear_error_path() {
        m_error_path.clear();
        m_error_key.reset();
    }

    // Innermost segment first.
    std::span<Segment const> error_path() const { return m_error_path; }
    std::optional<std::string> const& error_key() const { return m_error_key; }
    int error_key_occurrence() const { return m_error_key_occurrence; }

private:
    Document const* m_document = nullptr;
    std::vector<Segment> m_error_path;
    std::optional<std::string> m_error_key;
    int m_error_key_occurrence = 0;
};

template <class T>
struct JsonRead;  // specialize: static Result<T> read(nlohmann::json const&, ReadContext&)

// Enumerations read from their string tag (or the one-member object {"tag": null}). Specialize with
//     static constexpr std::array<std::pair<E, std::string_view>, N> kTags{{{E::A, "a"}, {E::B, "b"}}};
template <class E>
struct JsonEnum;

template <class E>
concept JsonTaggedEnum = std::is_enum_v<E> && requires { JsonEnum<E>::kTags; };

// ---- Error texts, for readers written by hand. All return ErrorKind::InvalidInput. ----
// How serde names a value it did not expect: `null`, "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", `sequence`, `map`.
std::string describe_json_value(nlohmann::json const& value);
// Rust's Debug form of a str ("a\"b\n", control bytes as \u{1b}, NUL as \0), which serde quotes in its
// texts and which log lines use for names that may hold anything.
std::string debug_quoted(std::string_view text);
// Shortest round-trip text of a double as Rust prints it: 1.0, 1.5, 1e20, 1e-7.
std::string format_json_float(double value);
Error invalid_type_error(nlohmann::json const& found, std::string_view expected);
Error invalid_value_error(nlohmann::json const& found, std::string_view expected);
Error invalid_length_error(std::size_t length, std::string_view expected);
Error missing_field_error(std::string_view key);
Error duplicate_field_error(std::string_view key);
// "unknown variant `x`, expected `a`", "... expected `a` or `b`", "... expected one of `a`, `b`, `c`".
Error unknown_variant_error(std::string_view variant, std::span<std::string_view const> expected);
Error unknown_field_error(std::string_view field, std::span<std::string_view const> expected);

namespace json_detail {

// A non-owning callable reference: keeps the container readers out of <functional>.
template <class Signature>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
    FunctionRef(F&& function)  // NOLINT(google-explicit-constructor)
        : m_object(const_cast<void*>(static_cast<void const*>(&function))), m_call([](void* object, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
          }) {}
    R operator()(Args... args) const { return m_call(m_object, std::forward<Args>(args)...); }

private:
    void* m_object;
    R (*m_call)(void*, Args...);
};

bool is_null(nlohmann::json const& value);
// Calls `element` for each element; fails with the type error when `value` is not an array.
// `size_hint` is called once with the length before the first element.
Result<void> read_sequence(nlohmann::json const& value, ReadContext& context, FunctionRef<void(std::size_t)> size_hint,
                           FunctionRef<Result<void>(nlohmann::json const&, std::size_t)> element);
// serde's tuple form: an array of exactly `size` elements, `element` called for each in order.
// Not an array: "invalid type: ..., expected a tuple of size {size}"; too short: "invalid length {n},
// expected a tuple of size {size}"; too long: "invalid length {n}, expected fewer elements in array".
Result<void> read_tuple(nlohmann::json const& value, ReadContext& context, std::size_t size,
                        FunctionRef<Result<void>(nlohmann::json const&, std::size_t)> element);
// Calls `member` for each member in key order; fails with the type error when `value` is not an object.
Result<void> read_map(nlohmann::json const& value, ReadContext& context,
                      FunctionRef<Result<void>(std::string const&, nlohmann::json const&)> member);

struct Variant {
    std::size_t index = 0;
    nlohmann::json const* payload = nullptr;  // the member's value in the {"tag": ...} form, else null
};
// A string tag or a one-member object; "invalid type: ..., expected string or map" otherwise.
Result<Variant> read_variant(nlohmann::json const& value, ReadContext& context,
                             std::span<std::string_view const> names);
// For tags without data: the payload must be absent, null or {} ("invalid type: ..., expected unit").
Result<std::size_t> read_unit_variant(nlohmann::json const& value, ReadContext& context,
                                      std::span<std::string_view const> names);

template <class E>
constexpr auto enum_names() {
    constexpr auto const& tags = JsonEnum<E>::kTags;
    std::array<std::string_view, tags.size()> names{};
    for (std::size_t i = 0; i < tags.size(); ++i)
        names[i] = tags[i].second;
    return names;
}
template <class E>
inline constexpr auto kEnumNames = enum_names<E>();

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace json_detail

// The tag of an enumeration value (empty when the value has none).
template <JsonTaggedEnum E>
constexpr std::string_view json_tag(E value) {
    for (auto const& [member, name] : JsonEnum<E>::kTags) {
        if (member == value) return name;
    }
    return {};
}

// ---- Scalars: defined in json_reader.cpp ----
template <>
struct JsonRead<bool> {
    static Result<bool> read(nlohmann::json const& value, ReadContext& context);
};
template <>
struct JsonRead<std::string> {
    static Result<std::string> read(nlohmann::json const& value, ReadContext& context);
};
template <>
struct JsonRead<double> {
    static Result<double> read(nlohmann::json const& value, ReadContext& context);
};
template <>
struct JsonRead<float> {
    static Result<float> read(nlohmann::json const& value, ReadContext& context);
};
// Any value, null included.
template <>
struct JsonRead<nlohmann::json> {
    static Result<nlohmann::json> read(nlohmann::json const& value, ReadContext& context);
};

#define TAVRO_JSON_READ_INTEGER(type)                                                \
    template <>                                                                      \
    struct JsonRead<type> {                                                          \
        static Result<type> read(nlohmann::json const& value, ReadContext& context); \
    }
TAVRO_JSON_READ_INTEGER(std::uint8_t);
TAVRO_JSON_READ_INTEGER(std::uint16_t);
TAVRO_JSON_READ_INTEGER(std::uint32_t);
TAVRO_JSON_READ_INTEGER(std::uint64_t);
TAVRO_JSON_READ_INTEGER(std::int8_t);
TAVRO_JSON_READ_INTEGER(std::int16_t);
TAVRO_JSON_READ_INTEGER(std::int32_t);
TAVRO_JSON_READ_INTEGER(std::int64_t);
#undef TAVRO_JSON_READ_INTEGER

// ---- Containers ----
// null reads as nullopt; anything else as T.
template <class T>
struct JsonRead<std::optional<T>> {
    static Result<std::optional<T>> read(nlohmann::json const& value, ReadContext& context) {
        if (json_detail::is_null(value)) return std::optional<T>();
        auto inner = JsonRead<T>::read(value, context);
        if (!inner) return fail(std::move(inner).error());
        return std::optional<T>(std::move(*inner));
    }
};

template <class T>
struct JsonRead<std::vector<T>> {
    static Result<std::vector<T>> read(nlohmann::json const& value, ReadContext& context) {
        std::vector<T> items;
        auto done = json_detail::read_sequence(
            value, context, [&](std::size_t size) { items.reserve(size); },
            [&](nlohmann::json const& element, std::size_t) -> Result<void> {
                auto item = JsonRead<T>::read(element, context);
                if (!item) return fail(std::move(item).error());
                items.push_back(std::move(*item));
                return {};
            });
        if (!done) return fail(std::move(done).error());
        return items;
    }
};

// A two-element array (serde's tuple), such as a [name, score] pair.
template <class A, class B>
struct JsonRead<std::pair<A, B>> {
    static Result<std::pair<A, B>> read(nlohmann::json const& value, ReadContext& context) {
        std::pair<A, B> pair;
        auto done = json_detail::read_tuple(value, context, 2,
                                            [&](nlohmann::json const& element, std::size_t index) -> Result<void> {
                                                if (index == 0) return assign(pair.first, element, context);
                                                return assign(pair.second, element, context);
                                            });
        if (!done) return fail(std::move(done).error());
        return pair;
    }

private:
    template <class T>
    static Result<void> assign(T& slot, nlohmann::json const& element, ReadContext& context) {
        auto item = JsonRead<T>::read(element, context);
        if (!item) return fail(std::move(item).error());
        slot = std::move(*item);
        return {};
    }
};

// A free map: a repeated key keeps its later value.
template <class T>
struct JsonRead<std::map<std::string, T>> {
    static Result<std::map<std::string, T>> read(nlohmann::json const& value, ReadContext& context) {
        std::map<std::string, T> items;
        auto done = json_detail::read_map(value, context,
                                          [&](std::string const& key, nlohmann::json const& member) -> Result<void> {
                                              auto item = JsonRead<T>::read(member, context);
                                              if (!item) return fail(std::move(item).error());
                                              items.emplace_hint(items.end(), key, std::move(*item));
                                              return {};
                                          });
        if (!done) return fail(std::move(done).error());
        return items;
    }
};

template <JsonTaggedEnum E>
struct JsonRead<E> {
    static Result<E> read(nlohmann::json const& value, ReadContext& context) {
        auto index = json_detail::read_unit_variant(value, context, json_detail::kEnumNames<E>);
        if (!index) return fail(std::move(index).error());
        return JsonEnum<E>::kTags[*index].first;
    }
};

// ---- Records ----
enum class UnknownKeys { Ignore, Deny };

// Reads one record from an object, or from an array (serde's sequence form: fields by position in
// declaration order). Field calls never fail on their own: the first fault is kept and `finish`
// reports it, so a record reader needs no TRY per field. After the first fault later fields are not
// read and return defaults.
//
// Object form, faults in serde's order: a wrong type or a repeated key (declaration order), then an
// unknown key (Deny only), then the first missing required field (declaration order).
// Array form: the first fault by position; an array too short for a required field gives
// "invalid length {index}, expected {expected} with {N} elements"; optional fields past the end take
// their defaults; a longer array gives "invalid length {size}, expected fewer elements in array".
class ObjectReader {
public:
    // `expected` names the record in type errors, e.g. "struct TokenResponse"; it must outlive the
    // reader (a literal, as a rule).
    ObjectReader(nlohmann::json const& value, ReadContext& context, std::string_view expected,
                 UnknownKeys unknown_keys = UnknownKeys::Ignore);
    ObjectReader(ObjectReader const&) = delete;
    ObjectReader& operator=(ObjectReader const&) = delete;

    // Absent: "missing field `key`" (T{} returned). Null is read as T, so it fails unless T takes null.
    template <class T>
    T required(std::string_view key) {
        nlohmann::json const* member = find(key, Presence::Required);
        if (member == nullptr) return T{};
        return read_member<T>(key, *member);
    }

    // Absent or null: nullopt.
    template <class T>
    std::optional<T> optional(std::string_view key) {
        nlohmann::json const* member = find(key, Presence::Optional);
        if (member == nullptr || json_detail::is_null(*member)) return std::nullopt;
        return read_member<T>(key, *member);
    }

    // Absent: `fallback` (serde's #[serde(default)]). Null is read as T.
    template <class T>
    T optional_or(std::string_view key, T fallback) {
        nlohmann::json const* member = find(key, Presence::Optional);
        if (member == nullptr) return fallback;
        return read_member<T>(key, *member);
    }

    // The object (or array) itself, for hand-written fields; null when the value was neither.
    nlohmann::json const* source() const { return m_source; }
    bool failed() const { return m_error.has_value() || m_missing.has_value() || m_short_at.has_value(); }

    Result<void> finish();
    template <class T>
    Result<std::remove_cvref_t<T>> finish(T&& record) {
        auto done = finish();
        if (!done) return fail(std::move(done).error());
        return std::forward<T>(record);
    }

private:
    enum class Presence { Required, Optional };
    enum class Form { Object, Array };
    nlohmann::json const* find(std::string_view key, Presence presence);
    nlohmann::json const* find_by_position(Presence presence);
    void fail_member(std::string_view key, Error error);

    template <class T>
    T read_member(std::string_view key, nlohmann::json const& member) {
        auto item = JsonRead<T>::read(member, m_context);
        if (!item) {
            fail_member(key, std::move(item).error());
            return T{};
        }
        return std::move(*item);
    }

    nlohmann::json const* m_source = nullptr;
    Form m_form = Form::Object;
    ReadContext& m_context;
    std::string_view m_expected;
    UnknownKeys m_unknown_keys;
    std::size_t m_fields = 0;  // field calls so far; the position of the next one in the array form
    std::vector<std::string_view> m_duplicates;
    std::vector<std::string_view> m_known;  // only filled for UnknownKeys::Deny
    std::optional<Error> m_error;
    std::optional<std::string> m_missing;
    std::optional<std::size_t> m_short_at;  // array form: the first required position past the end
};

// ---- Entry points ----
template <class T>
Result<T> read_value(nlohmann::json const& value) {
    ReadContext context;
    return JsonRead<T>::read(value, context);
}

namespace json_detail {
// Parses, leaving a trailing-characters fault for after the typed read (the typed fault wins).
struct ParsedText {
    Document document;
    std::optional<Error> trailing;
};
Result<ParsedText> parse_for_read(std::string_view text);
// Appends " at line {L} column {C}" for where the error of `context` was met in `text`.
Error locate_read_error(Error error, ReadContext const& context, std::string_view text);
}  // namespace json_detail

// Reads T from a whole text; every error carries its position.
template <class T>
Result<T> read_text(std::string_view text) {
    auto parsed = json_detail::parse_for_read(text);
    if (!parsed) return fail(std::move(parsed).error());
    ReadContext context(parsed->document);
    auto value = JsonRead<T>::read(parsed->document.root(), context);
    if (!value) return fail(json_detail::locate_read_error(std::move(value).error(), context, text));
    std::optional<Error>& trailing = parsed->trailing;
    if (trailing.has_value()) return fail(std::move(trailing).value());
    return value;
}

// Reads T from a document parsed earlier (duplicates are seen; no positions).
template <class T>
Result<T> read_document(Document const& document) {
    ReadContext context(document);
    return JsonRead<T>::read(document.root(), context);
}

}  // namespace tavro
