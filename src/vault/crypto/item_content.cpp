// Reading, writing, copying and wiping of item content, driven by one field table per record.
#include "vault/crypto/item_content.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/json.hpp"
#include "core/json_parser.hpp"
#include "core/zeroing_allocator.hpp"

namespace tavro::vault {

namespace {

// ---------------------------------------------------------------------------------------------
// The buffered form: every value of the item read before a record reader looks at it. Objects keep
// their entries in input order with every repeated key; the three kinds of number stay apart.

struct Entry;

// One parsed JSON value of any shape. `type` says which one of the other members carries the
// value; the rest keep their defaults. A fresh Buffered is a JSON null, which is why builders can
// hand out a new element before anything is known about it.
struct Buffered {
    enum class Type : std::uint8_t { Null, Boolean, Unsigned, Signed, Double, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    std::uint64_t unsigned_number = 0;
    std::int64_t signed_number = 0;
    double double_number = 0;
    ZString string;
    ZVector<Buffered> array;
    ZVector<Entry> object;
};

// A key with its value. It holds a Buffered by value while Buffered holds a vector of entries, so
// Entry has to be declared ahead of Buffered and defined after it.
struct Entry {
    ZString key;
    Buffered value;
};

// The parser's output side: it decides how a parsed value is stored, so the parser itself needs no
// knowledge of Buffered. Each setter stores the type together with its payload, since readers look
// at `type` first and trust the matching member.
struct BufferBuilder {
    using Value = Buffered;
    using String = ZString;

    void null(Value& out) { out.type = Value::Type::Null; }
    void boolean(Value& out, bool value) {
        out.type = Value::Type::Boolean;
        out.boolean = value;
    }
    void unsigned_number(Value& out, std::uint64_t value) {
        out.type = Value::Type::Unsigned;
        out.unsigned_number = value;
    }
    void signed_number(Value& out, std::int64_t value) {
        out.type = Value::Type::Signed;
        out.signed_number = value;
    }
    void floating(Value& out, double value) {
        out.type = Value::Type::Double;
        out.double_number = value;
    }
    // Sets the type and hands back the text itself, so characters can be put straight into their
    // final place without a temporary.
    String& string(Value& out) {
        out.type = Value::Type::String;
        return out.string;
    }
    void array(Value& out) { out.type = Value::Type::Array; }
    // The returned reference points into the vector and is lost when that vector grows. One
    // element must therefore be complete before the next is requested; nested values grow their
    // own vectors and do not disturb it.
    Value& element(Value& array) { return array.array.emplace_back(); }
    void object(Value& out) { out.type = Value::Type::Object; }
    // Appends without looking for an equal key, so repeated keys survive for the record reader to
    // judge. The key is copied, because read_envelope reuses and wipes its key buffer. The
    // reference obeys the same rule as in `element`.
    Value& member(Value& object, String const& key) { return object.object.emplace_back(Entry{key, {}}).value; }
};

using Parser = json_internal::BasicJsonParser<BufferBuilder>;

// Borrows the characters; the view must not outlive the text or any change to it.
std::string_view view(ZString const& text) { return {text.data(), text.size()}; }

Error invalid_input(std::string message) { return Error{std::move(message), ErrorKind::InvalidInput, std::nullopt}; }

// Words the found value for an error message. Scalars show their value, as in "boolean `true`" or
// "integer `300`", while arrays and objects are named by shape alone, as "sequence" and "map".
std::string describe(Buffered const& value) {
    switch (value.type) {
        case Buffered::Type::Null:
            return "null";
        case Buffered::Type::Boolean:
            return value.boolean ? "boolean `true`" : "boolean `false`";
        case Buffered::Type::Unsigned:
            return "integer `" + std::to_string(value.unsigned_number) + "`";
        case Buffered::Type::Signed:
            return "integer `" + std::to_string(value.signed_number) + "`";
        case Buffered::Type::Double:
            return "floating point `" + format_json_float(value.double_number) + "`";
        case Buffered::Type::String:
            return "string " + debug_quoted(view(value.string));
        case Buffered::Type::Array:
            return "sequence";
        case Buffered::Type::Object:
            return "map";
    }
    // Reached only if `type` holds none of the enumerators; the switch itself returns for all
    // eight.
    return "null";
}

// For a value of the wrong JSON kind. A number where a text belongs gives "invalid type: integer
// `5`, expected a string".
Error invalid_type(Buffered const& found, std::string_view expected) {
    std::string message = "invalid type: ";
    message += describe(found);
    message += ", expected ";
    message += expected;
    return invalid_input(std::move(message));
}

// For a value of an acceptable kind that doesn't fit. 300 in a u8 field gives "invalid value:
// integer `300`, expected u8".
Error invalid_value(Buffered const& found, std::string_view expected) {
    std::string message = "invalid value: ";
    message += describe(found);
    message += ", expected ";
    message += expected;
    return invalid_input(std::move(message));
}

// ---------------------------------------------------------------------------------------------
// Enumerations: names in declaration order.

template <class E>
struct EnumNames;
// The position of a name is the numeric value of its enumerator: read_enum casts the index to the
// enumeration and write_value casts back. Each list must keep the order of its enumeration,
// counted from 0, so "otp" at index 3 belongs to the enumerator with value 3. Swapping two names
// would silently change the meaning of stored items.
template <>
struct EnumNames<FieldPurpose> {
    static constexpr std::string_view names[] = {"username",   "password",    "notes", "otp", "private_key",
                                                 "public_key", "card_number", "cvv",   "pin"};
};
template <>
struct EnumNames<CustomFieldKind> {
    static constexpr std::string_view names[] = {"string", "concealed", "url", "email", "date"};
};
template <>
struct EnumNames<UrlMatchType> {
    static constexpr std::string_view names[] = {"exact", "starts_with", "host", "never", "regex"};
};
template <>
struct EnumNames<TotpAlgorithm> {
    static constexpr std::string_view names[] = {"SHA1", "SHA256", "SHA512"};
};
template <>
struct EnumNames<ApiCredentialKind> {
    static constexpr std::string_view names[] = {"api_key", "oauth2_token", "basic",
                                                 "mtls",    "aws_sig_v4",   "gcp_service_account"};
};
template <>
struct EnumNames<RotationPolicyKind> {
    static constexpr std::string_view names[] = {"manual", "scheduled"};
};

// True only for types with an EnumNames specialization, as the general template has no definition.
// read_value, write_value and wipe_value use it to pick their branch, so a new enumeration is
// supported once its names are listed.
template <class E>
concept Enumeration = requires { EnumNames<E>::names; };

// Accepts two spellings of a variant: the plain name, as "url", or a map whose single key is the
// name and whose value is empty, as {"url":null} or {"url":{}}.
template <Enumeration E>
Result<E> read_enum(Buffered const& value) {
    std::span<std::string_view const> const names = EnumNames<E>::names;
    // Compares whole names, case included: "SHA1" matches and "sha1" does not. A miss reports the
    // text along with the permitted names.
    auto find = [&](ZString const& text) -> Result<E> {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == view(text)) return static_cast<E>(i);
        }
        return fail(unknown_variant_error(view(text), names));
    };
    if (value.type == Buffered::Type::String) return find(value.string);
    if (value.type == Buffered::Type::Object) {
        // Repeated keys count separately in the buffered form, so {"url":null,"url":null} has size
        // 2 and is refused here like a map with two different keys or none.
        if (value.object.size() != 1) return fail(invalid_input("invalid value: map, expected map with a single key"));
        auto const& only = value.object.front();
        // The name is judged before the payload, so an unknown name with a bad payload is reported
        // as an unknown variant.
        E const found = TRY(find(only.key));
        // These variants carry no data, so null and an empty object are the two accepted payloads.
        // {"url":1} fails with "invalid type: integer `1`, expected unit".
        bool const unit = only.value.type == Buffered::Type::Null ||
                          (only.value.type == Buffered::Type::Object && only.value.object.empty());
        if (!unit) return fail(invalid_type(only.value, "unit"));
        return found;
    }
    return fail(invalid_type(value, "string or map"));
}

// ---------------------------------------------------------------------------------------------
// Field tables

enum class Written : std::uint8_t { Always, NotEmpty, NotNone };

// One row of a record's table: a JSON key tied to a member through a pointer to member. The same
// row serves reading, writing, wiping and copying, so a member left out of the table is skipped by
// all four.
template <class R, class M>
struct Field {
    std::string_view key;
    M R::* member;
    // Consulted by the writer alone, through is_written. Reading accepts a key whatever its
    // setting here.
    Written written;
    // Consulted by the reader alone: absence of the key, or of its position in the array form, is
    // an error. Other fields keep the default from `R{}` when absent.
    bool required = false;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::* member, Written written) {
    return {key, member, written, false};
}
// Pairs `required` with Always: a field that must be present on reading may not be dropped on
// writing, or the written item could not be read back.
template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::* member) {
    return {key, member, Written::Always, true};
}

// Declared without a definition, so that the Record concept below holds exactly for the types that
// have been given a table.
template <class R>
struct Table;

// Short names that keep the table rows compact. `A` writes the field in any case, `E` leaves out
// an empty text or list, `N` leaves out an empty optional.
constexpr auto A = Written::Always;
constexpr auto E = Written::NotEmpty;
constexpr auto N = Written::NotNone;

// The common fields of every kind but the login, closing the record.
template <class R>
constexpr auto common_fields() {
    // Joined after a kind's own fields, so these take the last five positions of the array form. A
    // card has seven fields of its own, which puts "notes" at record index 7.
    return std::tuple{field("notes", &R::notes, A), field("notes_text", &R::notes_text, E),
                      field("custom_fields", &R::custom_fields, A), field("sections", &R::sections, E),
                      field("raw_import", &R::raw_import, A)};
}

// Defines Table<Record> with its display name and rows. The alias `R` lets each row say
// &R::member, and common_fields<R>() finds the right record through it. The rows are taken
// variadically because a kind may pass one tuple or two; tuple_cat turns either into a single flat
// tuple.
#define TAVRO_TABLE(Record, Name, ...)                              \
    template <>                                                     \
    struct Table<Record> {                                          \
        using R = Record;                                           \
        static constexpr std::string_view name = Name;              \
        static constexpr auto fields = std::tuple_cat(__VA_ARGS__); \
    };

// Row order is part of the format: it sets the order of keys on writing and the meaning of each
// position when a record is read from an array. For a Section, ["a","b"] is id "a" and title "b".
// Inserting a row anywhere but at the end shifts the positions after it.
TAVRO_TABLE(Section, "struct Section", std::tuple{required("id", &R::id), field("title", &R::title, E)})
TAVRO_TABLE(CustomField, "struct CustomField",
            std::tuple{required("name", &R::name), required("kind", &R::kind), required("value", &R::value),
                       field("purpose", &R::purpose, N), field("section_id", &R::section_id, N)})
TAVRO_TABLE(Fido2Credential, "struct Fido2Credential",
            std::tuple{required("credential_id", &R::credential_id), field("user_handle", &R::user_handle, E),
                       required("rp_id", &R::rp_id), field("rp_name", &R::rp_name, E),
                       field("user_name", &R::user_name, E), field("user_display_name", &R::user_display_name, E),
                       field("algorithm", &R::algorithm, E), required("private_key", &R::private_key),
                       field("counter", &R::counter, A), field("discoverable", &R::discoverable, A),
                       field("created_at", &R::created_at, E)})
TAVRO_TABLE(GeneratorRecipe, "struct GeneratorRecipe",
            std::tuple{field("length", &R::length, A), field("include_letters", &R::include_letters, A),
                       field("include_numbers", &R::include_numbers, A),
                       field("include_symbols", &R::include_symbols, A),
                       field("excluded_characters", &R::excluded_characters, E), field("words_mode", &R::words_mode, A),
                       field("word_delimiter", &R::word_delimiter, E)})
TAVRO_TABLE(LoginUrl, "struct LoginUrl", std::tuple{required("url", &R::url), field("match_type", &R::match_type, N)})
TAVRO_TABLE(PasswordHistoryEntry, "struct PasswordHistoryEntry",
            std::tuple{required("password", &R::password), required("changed_at", &R::changed_at)})
TAVRO_TABLE(TotpConfig, "struct TotpConfig",
            std::tuple{required("secret_base32", &R::secret_base32), field("algorithm", &R::algorithm, A),
                       field("digits", &R::digits, A), field("period_seconds", &R::period_seconds, A)})
TAVRO_TABLE(RotationPolicy, "struct RotationPolicy",
            std::tuple{required("policy", &R::policy), field("next_rotation_at", &R::next_rotation_at, N)})
TAVRO_TABLE(PostalAddress, "struct PostalAddress",
            std::tuple{field("street", &R::street, E), field("city", &R::city, E), field("region", &R::region, E),
                       field("postal_code", &R::postal_code, E), field("country", &R::country, E)})
TAVRO_TABLE(EmailEntry, "struct EmailEntry", std::tuple{field("label", &R::label, E), field("value", &R::value, A)})
TAVRO_TABLE(PhoneEntry, "struct PhoneEntry", std::tuple{field("label", &R::label, E), field("value", &R::value, A)})
TAVRO_TABLE(GovernmentId, "struct GovernmentId",
            std::tuple{required("label", &R::label), required("number", &R::number),
                       field("issued_on", &R::issued_on, N), field("expires_on", &R::expires_on, N),
                       field("issuer", &R::issuer, E)})
TAVRO_TABLE(WalletAddress, "struct WalletAddress",
            std::tuple{field("label", &R::label, E), field("address", &R::address, A)})

// The login's common fields stand mid-record: notes, notes_text and custom_fields after "totp".
TAVRO_TABLE(LoginContent, "struct LoginContent",
            std::tuple{field("username", &R::username, A), field("password", &R::password, A),
                       field("urls", &R::urls, A), field("totp", &R::totp, N), field("notes", &R::notes, A),
                       field("notes_text", &R::notes_text, E), field("custom_fields", &R::custom_fields, A),
                       field("password_history", &R::password_history, E),
                       field("generator_recipe", &R::generator_recipe, N),
                       field("autofill_on_page_load", &R::autofill_on_page_load, N),
                       field("fido2_credentials", &R::fido2_credentials, E), field("sections", &R::sections, E),
                       field("raw_import", &R::raw_import, A)})
TAVRO_TABLE(SecureNoteContent, "struct SecureNoteContent",
            std::tuple{field("body", &R::body, A), field("body_text", &R::body_text, E),
                       field("custom_fields", &R::custom_fields, A), field("sections", &R::sections, E),
                       field("raw_import", &R::raw_import, A)})
TAVRO_TABLE(ApiCredentialContent, "struct ApiCredentialContent",
            std::tuple{field("credential_kind", &R::credential_kind, A), field("primary_value", &R::primary_value, A),
                       field("secondary_value", &R::secondary_value, A), field("headers", &R::headers, A),
                       field("rotation", &R::rotation, N)},
            common_fields<R>())
TAVRO_TABLE(CardContent, "struct CardContent",
            std::tuple{field("cardholder_name", &R::cardholder_name, E), field("number", &R::number, E),
                       field("brand", &R::brand, E), field("expiry", &R::expiry, E), field("cvv", &R::cvv, E),
                       field("pin", &R::pin, E), field("billing_address", &R::billing_address, N)},
            common_fields<R>())
TAVRO_TABLE(IdentityContent, "struct IdentityContent",
            std::tuple{field("first_name", &R::first_name, E), field("middle_name", &R::middle_name, E),
                       field("last_name", &R::last_name, E), field("username", &R::username, E),
                       field("company", &R::company, E), field("job_title", &R::job_title, E),
                       field("gender", &R::gender, E), field("date_of_birth", &R::date_of_birth, N),
                       field("emails", &R::emails, E), field("phones", &R::phones, E),
                       field("addresses", &R::addresses, E), field("government_ids", &R::government_ids, A)},
            common_fields<R>())
TAVRO_TABLE(DocumentContent, "struct DocumentContent",
            std::tuple{field("filename", &R::filename, E), field("content_type", &R::content_type, E),
                       field("size_bytes", &R::size_bytes, N), field("alt_text", &R::alt_text, E),
                       field("attachment_uri", &R::attachment_uri, E)},
            common_fields<R>())
TAVRO_TABLE(SshKeyContent, "struct SshKeyContent",
            std::tuple{field("private_key", &R::private_key, E), field("public_key", &R::public_key, E),
                       field("passphrase", &R::passphrase, E), field("fingerprint", &R::fingerprint, E),
                       field("key_type", &R::key_type, E)},
            common_fields<R>())
TAVRO_TABLE(ServerContent, "struct ServerContent",
            std::tuple{field("hostname", &R::hostname, E), field("port", &R::port, N),
                       field("protocol", &R::protocol, E), field("username", &R::username, E),
                       field("password", &R::password, E), field("ssh_key_reference", &R::ssh_key_reference, E),
                       field("admin_console_url", &R::admin_console_url, E)},
            common_fields<R>())
TAVRO_TABLE(DatabaseContent, "struct DatabaseContent",
            std::tuple{field("database_type", &R::database_type, E), field("server", &R::server, E),
                       field("port", &R::port, N), field("database_name", &R::database_name, E),
                       field("username", &R::username, E), field("password", &R::password, E), field("sid", &R::sid, E),
                       field("schema", &R::schema, E)},
            common_fields<R>())
TAVRO_TABLE(BankAccountContent, "struct BankAccountContent",
            std::tuple{field("bank_name", &R::bank_name, E), field("account_holder", &R::account_holder, E),
                       field("account_number", &R::account_number, E), field("routing_number", &R::routing_number, E),
                       field("account_type", &R::account_type, E), field("iban", &R::iban, E),
                       field("swift", &R::swift, E), field("branch", &R::branch, E), field("pin", &R::pin, E)},
            common_fields<R>())
TAVRO_TABLE(PassportContent, "struct PassportContent",
            std::tuple{field("number", &R::number, E), field("passport_type", &R::passport_type, E),
                       field("full_name", &R::full_name, E), field("surname", &R::surname, E),
                       field("given_names", &R::given_names, E), field("nationality", &R::nationality, E),
                       field("date_of_birth", &R::date_of_birth, N), field("place_of_birth", &R::place_of_birth, E),
                       field("gender", &R::gender, E), field("issuing_country", &R::issuing_country, E),
                       field("issuing_authority", &R::issuing_authority, E), field("issued_on", &R::issued_on, N),
                       field("expires_on", &R::expires_on, N)},
            common_fields<R>())
TAVRO_TABLE(DriverLicenseContent, "struct DriverLicenseContent",
            std::tuple{field("number", &R::number, E), field("full_name", &R::full_name, E),
                       field("date_of_birth", &R::date_of_birth, N), field("gender", &R::gender, E),
                       field("address", &R::address, N), field("country", &R::country, E), field("state", &R::state, E),
                       field("license_class", &R::license_class, E), field("conditions", &R::conditions, E),
                       field("issued_on", &R::issued_on, N), field("expires_on", &R::expires_on, N)},
            common_fields<R>())
TAVRO_TABLE(CryptoWalletContent, "struct CryptoWalletContent",
            std::tuple{field("wallet_name", &R::wallet_name, E), field("network", &R::network, E),
                       field("seed_phrase", &R::seed_phrase, E), field("private_key", &R::private_key, E),
                       field("password", &R::password, E), field("derivation_path", &R::derivation_path, E),
                       field("addresses", &R::addresses, E)},
            common_fields<R>())

#undef TAVRO_TABLE

template <class R>
concept Record = requires { Table<R>::fields; };

// Number of rows in the table. It is the longest array accepted for the record, and read_record
// also uses it as the index that means "no such field".
template <class R>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Table<R>::fields)>>;

// Lets the `if constexpr` chains recognise optional members, which are read from null,
// dereferenced on writing and reset on wiping.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Recognises ZVector only; a member using another container would fall through to the later
// branches and fail to compile for want of a table.
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<ZVector<T>> : std::true_type {};

// Calls `fn(field)` on field `index` of the table.
template <class Tuple, class Fn>
Result<void> with_field(Tuple const& fields, std::size_t index, Fn&& fn) {
    // Starts as success, and stays so if `index` matches no field.
    Result<void> result;
    // The fields have different types, so a runtime index cannot pick one directly. The fold
    // compares the index with each position and calls `fn` at the single match; the trailing `, 0`
    // gives both arms of the conditional the same type. `fn` is still compiled for every field and
    // must accept them all.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((index == I ? (result = fn(std::get<I>(fields)), 0) : 0), ...);
    }(std::make_index_sequence<std::tuple_size_v<Tuple>>());
    return result;
}

template <class Tuple, class Fn>
void for_each_field(Tuple const& fields, Fn&& fn) {
    // The comma fold visits the fields from left to right. Callers rely on this when they count
    // along with `++i` to get the same index that with_field takes.
    std::apply([&](auto const&... each) { (fn(each), ...); }, fields);
}

// ---------------------------------------------------------------------------------------------
// Reading

template <Record R>
Result<R> read_record(Buffered const& value);

// Converts a buffered value, recursively, for the members that store free-form JSON. The three
// number kinds are passed on in their own types, so a large unsigned integer does not go through a
// double.
ZJson to_json(Buffered const& value) {
    switch (value.type) {
        case Buffered::Type::Null:
            return nullptr;
        case Buffered::Type::Boolean:
            return value.boolean;
        case Buffered::Type::Unsigned:
            return value.unsigned_number;
        case Buffered::Type::Signed:
            return value.signed_number;
        case Buffered::Type::Double:
            return value.double_number;
        case Buffered::Type::String:
            return ZJson(value.string);
        case Buffered::Type::Array: {
            ZJson out = ZJson::array();
            // get_ptr yields the inner container only if the value already has that type, hence
            // the explicit ZJson::array() above. Filling it directly allows one reserve for all
            // elements.
            auto& items = *out.get_ptr<ZJson::array_t*>();
            items.reserve(value.array.size());
            for (auto const& element : value.array)
                items.push_back(to_json(element));
            return out;
        }
        case Buffered::Type::Object: {
            ZJson out = ZJson::object();
            // A JSON object here has one value per key, so repeats must collapse: {"a":1,"a":2}
            // becomes {"a":2}. This differs from read_record, where a repeated known key is an
            // error.
            auto& members = *out.get_ptr<ZJson::object_t*>();
            for (auto const& entry : value.object)
                members.insert_or_assign(entry.key, to_json(entry.value));  // the entry read last wins
            return out;
        }
    }
    return nullptr;
}

// Reads an integer into a narrower unsigned type, checking the range before the cast so that
// nothing wraps. For u8, 255 is stored and 256 is refused.
template <class T>
Result<void> read_unsigned(Buffered const& value, T& out, char const* width) {
    if (value.type == Buffered::Type::Unsigned) {
        if (value.unsigned_number > std::numeric_limits<T>::max()) return fail(invalid_value(value, width));
        out = static_cast<T>(value.unsigned_number);
        return {};
    }
    // A Signed value is an integer of the wrong range, so it is reported as a bad value; a Double,
    // a text or anything else is a bad type.
    if (value.type == Buffered::Type::Signed) return fail(invalid_value(value, width));
    return fail(invalid_type(value, width));
}

// Picks the reader from the member's C++ type at compile time. Scalars, enumerations and lists are
// strict about the JSON kind, and ProseDoc and ZeroizableJson members take any shape. Texts are
// copied, not moved, out of the buffered value, so `rest` in deserialize keeps its own copy until
// it is destroyed.
template <class T>
Result<void> read_value(Buffered const& value, T& out) {
    if constexpr (std::is_same_v<T, ZString>) {
        if (value.type != Buffered::Type::String) return fail(invalid_type(value, "a string"));
        out = value.string;
        return {};
    } else if constexpr (std::is_same_v<T, bool>) {
        if (value.type != Buffered::Type::Boolean) return fail(invalid_type(value, "a boolean"));
        out = value.boolean;
        return {};
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return read_unsigned(value, out, "u8");
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return read_unsigned(value, out, "u32");
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return read_unsigned(value, out, "u64");
    } else if constexpr (Enumeration<T>) {
        out = TRY(read_enum<T>(value));
        return {};
    } else if constexpr (IsOptional<T>::value) {
        // An explicit null means the same as an absent key: the optional is empty. For members
        // that aren't optional, null goes to their own branch, where a text for instance refuses
        // it.
        if (value.type == Buffered::Type::Null) {
            out.reset();
            return {};
        }
        // Read into a separate value first, so `out` is assigned only once the inner read has
        // succeeded.
        typename T::value_type inner{};
        TRY(read_value(value, inner));
        out = std::move(inner);
        return {};
    } else if constexpr (IsList<T>::value) {
        if (value.type != Buffered::Type::Array) return fail(invalid_type(value, "a sequence"));
        out.clear();
        // List elements are read as records, so the element type needs a table of its own. The
        // first bad element ends the read with its error.
        out.reserve(value.array.size());
        for (auto const& element : value.array)
            out.push_back(TRY(read_record<typename T::value_type>(element)));
        return {};
    } else if constexpr (std::is_same_v<T, ProseDoc>) {
        // No kind check comes first: texts, objects, null and the rest are all turned into JSON
        // and left for ProseDoc to interpret.
        out = ProseDoc::from_value_lossy(to_json(value));
        return {};
    } else if constexpr (std::is_same_v<T, ZeroizableJson>) {
        out = ZeroizableJson(to_json(value));
        return {};
    } else if constexpr (std::is_same_v<T, ZeroizableBTreeMap>) {
        if (value.type != Buffered::Type::Object) return fail(invalid_type(value, "a map"));
        // Filled aside and moved in at the end, so a value that isn't a text leaves `out` as it
        // was. A repeated key keeps the value read last.
        ZeroizableBTreeMap map;
        for (auto const& entry : value.object) {
            if (entry.value.type != Buffered::Type::String) return fail(invalid_type(entry.value, "a string"));
            map.entries().insert_or_assign(entry.key, entry.value.string);
        }
        out = std::move(map);
        return {};
    } else {
        // Whatever is left must be a record with a table. A member of an unsupported type stops
        // the build here.
        static_assert(Record<T>);
        out = TRY(read_record<T>(value));
        return {};
    }
}

// Builds a record from its object form, matched by key, or its array form, matched by position. It
// starts from `R{}`, so absent optional fields keep the record's own defaults. Nested records come
// back here through read_value, with the same rules at each depth.
template <Record R>
Result<R> read_record(Buffered const& value) {
    constexpr auto const& fields = Table<R>::fields;
    constexpr std::size_t count = field_count<R>;
    R record{};
    std::array<bool, count> seen{};
    // Fetches the `required` flag for a runtime index, which takes a with_field call because the
    // rows have different types.
    auto is_required = [&](std::size_t index) {
        bool out = false;
        (void)with_field(fields, index, [&](auto const& f) -> Result<void> {
            out = f.required;
            return {};
        });
        return out;
    };
    if (value.type == Buffered::Type::Object) {
        for (auto const& entry : value.object) {
            // `count` is one past the last field and stands for "not found"; it also keeps the
            // lambda from replacing a match once made.
            std::size_t index = count;
            std::size_t i = 0;
            for_each_field(fields, [&](auto const& f) {
                if (index == count && f.key == view(entry.key)) index = i;
                ++i;
            });
            // Unknown keys are skipped without an error and are not kept, so writing the record
            // again drops them.
            if (index == count) continue;  // names no field
            // Tested before the value is read, so a second occurrence is reported as a duplicate
            // even if its value is also of the wrong type.
            if (seen[index]) return fail(duplicate_field_error(view(entry.key)));
            seen[index] = true;
            TRY(with_field(fields, index, [&](auto const& f) { return read_value(entry.value, record.*f.member); }));
        }
        // Runs after all entries, as keys may come in any order. Only the first gap in table order
        // is reported: a CustomField with "kind" alone reports "name", not "value".
        std::optional<std::string_view> missing;
        std::size_t i = 0;
        for_each_field(fields, [&](auto const& f) {
            if (!missing && f.required && !seen[i]) missing = f.key;
            ++i;
        });
        if (missing) return fail(missing_field_error(*missing));
        return record;
    }
    if (value.type == Buffered::Type::Array) {
        std::size_t const size = value.array.size();
        // Walks the table, not the array, so that fields past the end of a short array are still
        // checked. Optional ones keep their defaults: ["a"] is a valid Section with the default
        // title.
        for (std::size_t index = 0; index < count; ++index) {
            if (index < size) {
                TRY(with_field(fields, index,
                               [&](auto const& f) { return read_value(value.array[index], record.*f.member); }));
            } else if (is_required(index)) {
                // The length reported is the index of the missing required field. A
                // Fido2Credential read from one element passes over "user_handle" at index 1,
                // which is optional, and stops at "rp_id" with length 2.
                std::string expected(Table<R>::name);
                expected += " with ";
                expected += std::to_string(count);
                expected += " elements";
                return fail(invalid_length_error(index, expected));
            }
        }
        // Surplus elements are refused, unlike unknown keys in the object form. The test comes
        // after the loop, so a bad element within the table is reported first. Three elements for
        // a Section fail, as its table has two fields.
        if (size > count) return fail(invalid_length_error(size, std::to_string(count) + " elements in sequence"));
        return record;
    }
    return fail(invalid_type(value, Table<R>::name));
}

// ---------------------------------------------------------------------------------------------
// Writing

template <Record R>
void write_fields(prose::JsonOut& out, R const& record, bool first);

// Decides whether a field appears in the output. NotEmpty and NotNone act by the member's type: an
// optional is tested for a value, a text or list for being non-empty, and any other type is
// written regardless.
template <class T>
bool is_written(T const& value, Written written) {
    // Comes before the test for a value, so an optional member must not be marked Always:
    // write_value would then dereference an empty optional.
    if (written == Written::Always) return true;
    if constexpr (IsOptional<T>::value) {
        return value.has_value();
    } else if constexpr (std::is_same_v<T, ZString> || IsList<T>::value) {
        return !value.empty();
    } else {
        return true;
    }
}

// Mirror of read_value: what is written here for a member is a form that its reader accepts.
// `bool` must be tested before the integers, because it counts as an integral type and would
// otherwise be written as a number.
template <class T>
void write_value(prose::JsonOut& out, T const& value) {
    if constexpr (std::is_same_v<T, ZString>) {
        out.string(view(value));
    } else if constexpr (std::is_same_v<T, bool>) {
        out.raw(value ? "true" : "false");
    } else if constexpr (std::is_integral_v<T>) {
        out.number(value);
    } else if constexpr (Enumeration<T>) {
        out.string(EnumNames<T>::names[static_cast<std::size_t>(value)]);
    } else if constexpr (IsOptional<T>::value) {
        // Relies on is_written having dropped the empty optional already, so there is no spelling
        // for it here.
        write_value(out, *value);
    } else if constexpr (IsList<T>::value) {
        out.raw('[');
        bool first = true;
        for (auto const& element : value) {
            if (!first) out.raw(',');
            first = false;
            write_value(out, element);
        }
        out.raw(']');
    } else if constexpr (std::is_same_v<T, ProseDoc> || std::is_same_v<T, ZeroizableJson>) {
        out.value(value.value());
    } else if constexpr (std::is_same_v<T, ZeroizableBTreeMap>) {
        out.raw('{');
        bool first = true;
        for (auto const& [key, text] : value.entries()) {
            if (!first) out.raw(',');
            first = false;
            out.string(view(key));
            out.raw(':');
            out.string(view(text));
        }
        out.raw('}');
    } else {
        out.raw('{');
        // A nested record opens its own braces, so its first field takes no comma; compare the
        // `false` passed in ItemContent::serialize.
        write_fields(out, value, true);
        out.raw('}');
    }
}

// Writes the fields without the surrounding braces, so the caller can put something ahead of them.
// `first` tells whether a comma is still unneeded.
template <Record R>
void write_fields(prose::JsonOut& out, R const& record, bool first) {
    for_each_field(Table<R>::fields, [&](auto const& f) {
        auto const& value = record.*f.member;
        if (!is_written(value, f.written)) return;
        if (!first) out.raw(',');
        // Cleared only after a field is really written. Skipped fields thus leave no stray comma:
        // an EmailEntry with an empty label starts directly with "value".
        first = false;
        out.string(f.key);
        out.raw(':');
        write_value(out, value);
    });
}

// ---------------------------------------------------------------------------------------------
// Wiping and copying

template <Record R>
void wipe_record(R& record) noexcept;

// wipe_value zeroes the bytes of an optional only when its type is trivially copyable and would
// otherwise pass over that step without a word. This stops the build if the platform's library
// does not meet the condition.
static_assert(std::is_trivially_copyable_v<std::optional<std::uint32_t>> &&
              std::is_trivially_copyable_v<std::optional<FieldPurpose>>);

// Erases a value in place according to its type. It is noexcept, so it can run on error paths, and
// it leaves each member in a state that can still be read or written.
template <class T>
void wipe_value(T& value) noexcept {
    if constexpr (std::is_same_v<T, ZString>) {
        tavro::wipe(value);
    } else if constexpr (std::is_integral_v<T>) {  // flags too: false
        zeroing_detail::memzero(&value, sizeof value);
    } else if constexpr (Enumeration<T>) {
        // Kept: the kind of a value is not a secret and a wiped content stays valid.
    } else if constexpr (IsOptional<T>::value) {
        // The content is wiped before the reset, since reset only ends the value's lifetime and
        // does not clear its storage.
        if (value) wipe_value(*value);
        value.reset();
        // A number, flag or enumeration stays in the field's bytes after the reset: zero them too (all
        // zero is the empty optional). Texts and records were emptied in place above.
        if constexpr (std::is_trivially_copyable_v<T>) zeroing_detail::memzero(&value, sizeof value);
    } else if constexpr (IsList<T>::value) {
        // Each element is wiped by its own type first, which reaches the texts inside nested
        // records.
        tavro::wipe(value, [](auto& element) { wipe_value(element); });
    } else if constexpr (std::is_same_v<T, ProseDoc> || std::is_same_v<T, ZeroizableJson>) {
        prose::zeroize_json_strings(value.value());
    } else if constexpr (std::is_same_v<T, ZeroizableBTreeMap>) {
        value.wipe();
    } else {
        wipe_record(value);
    }
}

// Goes through the table, so a new member that holds a secret is wiped only once it has a row
// there.
template <Record R>
void wipe_record(R& record) noexcept {
    for_each_field(Table<R>::fields, [&](auto const& f) { wipe_value(record.*f.member); });
}

// Copies member by member through the table. A member without a row would have its default value
// in the copy, not the source's.
template <Record R>
R clone_record(R const& source) {
    R copy{};
    for_each_field(Table<R>::fields, [&](auto const& f) { copy.*f.member = source.*f.member; });
    return copy;
}

// ---------------------------------------------------------------------------------------------
// The envelope

constexpr std::string_view kKindTags[] = {"login",    "secure_note",    "api_credential", "card",     "identity",
                                          "document", "ssh_key",        "server",         "database", "bank_account",
                                          "passport", "driver_license", "crypto_wallet"};
// Compares only the number of entries. The order has to match the alternatives of ItemKinds by
// hand: the index of a tag selects the alternative when reading, and the index of the alternative
// selects the tag when writing.
static_assert(std::size(kKindTags) == std::variant_size_v<ItemKinds>);

using KindReader = Result<ItemKinds> (*)(Buffered const&);

// Gives each alternative a function with the same signature, so that all of them fit in one array.
// The variant is built by index, which ties the result to the tag's position and not to a
// conversion from the record type.
template <std::size_t I>
Result<ItemKinds> read_kind(Buffered const& rest) {
    using R = std::variant_alternative_t<I, ItemKinds>;
    auto record = TRY(read_record<R>(rest));
    return ItemKinds(std::in_place_index<I>, std::move(record));
}

// Turns a runtime tag index into a call on the right record type. "card" is at index 3, so it runs
// read_kind<3>. The array is generated from ItemKinds and grows with it.
constexpr auto kKindReaders = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<KindReader, sizeof...(I)>{&read_kind<I>...};
}(std::make_index_sequence<std::variant_size_v<ItemKinds>>());

// The tag, read straight from the text and judged at once.
Result<std::size_t> read_tag(Parser& parser) {
    Buffered tag;
    // Parsed as a whole value before its type is judged, so a malformed tag gives the parser's own
    // syntax error.
    TRY(parser.parse_value(tag));
    if (tag.type != Buffered::Type::String) {
        auto error = invalid_type(tag, "variant identifier");
        // Raised again through the parser, which is still at the tag. An unknown tag thus ends the
        // read before any later text is looked at, including later syntax errors.
        return fail(parser.error(error.message.c_str()));
    }
    for (std::size_t i = 0; i < std::size(kKindTags); ++i) {
        if (kKindTags[i] == view(tag.string)) return i;
    }
    auto error = unknown_variant_error(view(tag.string), kKindTags);
    return fail(parser.error(error.message.c_str()));
}

// Reads the item object or array up to its closing bracket: the tag and the rest, buffered.
Result<std::size_t> read_envelope(Parser& parser, Buffered& rest) {
    // Noted before enter_container, because the loops below start just past the opening bracket.
    // enter_container is paired with leave_container on both successful ways out.
    bool const object = parser.at('{');
    TRY(parser.enter_container());
    // Empty until the tag has been seen. It serves both to refuse a second "kind" and to notice
    // that there was none.
    std::optional<std::size_t> kind;
    if (object) {
        rest.type = Buffered::Type::Object;
        bool first = true;
        // One buffer for all keys of the item; it is cleared before each use, and `member` takes a
        // copy.
        ZString key;
        while (true) {
            parser.skip_white_space();
            if (parser.at_end()) return fail(parser.peek_error("EOF while parsing an object"));
            char c = parser.current();
            if (c == '}') {
                parser.advance();
                break;
            }
            // From the second member on, a comma must come first. After it `c` is read again, so
            // the checks below see the character that starts the key. {"kind":"login",} ends here
            // as a trailing comma.
            if (!first) {
                if (c != ',') return fail(parser.peek_error("expected `,` or `}`"));
                parser.advance();
                parser.skip_white_space();
                if (parser.at_end()) return fail(parser.peek_error("EOF while parsing a value"));
                c = parser.current();
                if (c == '}') return fail(parser.peek_error("trailing comma"));
            }
            first = false;
            if (c != '"') return fail(parser.peek_error("key must be a string"));
            parser.advance();
            tavro::wipe(key);
            TRY(parser.parse_string_body(key));
            bool const is_kind = view(key) == "kind";
            // Reported as soon as the key is known, before the colon or the second value is read.
            // Repeats of other keys go into `rest` and are judged by read_record.
            if (is_kind && kind) return fail(parser.error("duplicate field `kind`"));
            parser.skip_white_space();
            if (parser.at_end()) return fail(parser.peek_error("EOF while parsing an object"));
            if (!parser.at(':')) return fail(parser.peek_error("expected `:`"));
            parser.advance();
            if (is_kind) {
                // The tag may stand anywhere in the object, which is why the other members are
                // buffered: their record type may not be known yet. The tag itself does not enter
                // `rest`, so the record reader does not see a "kind" at this level.
                kind = TRY(read_tag(parser));
            } else {
                TRY(parser.parse_value(BufferBuilder{}.member(rest, key)));
            }
        }
        parser.leave_container();
        // Checked after the closing brace, as "kind" could have been the last member.
        if (!kind) return fail(parser.error("missing field `kind`"));
        return *kind;
    }
    rest.type = Buffered::Type::Array;
    bool first = true;
    while (true) {
        parser.skip_white_space();
        if (parser.at_end()) return fail(parser.peek_error("EOF while parsing a list"));
        char const c = parser.current();
        if (c == ']') {
            // Only [] gets here without a kind, because a first element either sets it or fails.
            if (!kind) return fail(parser.error("missing field `kind`"));
            parser.advance();
            break;
        }
        if (!first) {
            if (c != ',') return fail(parser.peek_error("expected `,` or `]`"));
            parser.advance();
            parser.skip_white_space();
            if (parser.at_end()) return fail(parser.peek_error("EOF while parsing a value"));
            if (parser.at(']')) return fail(parser.peek_error("trailing comma"));
        }
        // In the array form the first element is the tag and the others go to `rest`, so item
        // position 1 is record index 0. ["login","ann"] gives a login whose first field,
        // "username", is "ann".
        if (first) {
            kind = TRY(read_tag(parser));
        } else {
            TRY(parser.parse_value(BufferBuilder{}.element(rest)));
        }
        first = false;
    }
    parser.leave_container();
    return *kind;
}

}  // namespace

Result<ItemContent> ItemContent::deserialize(std::string_view text) {
    // The parser is given this builder at construction, so the builder is declared first and
    // outlives it.
    BufferBuilder builder;
    Parser parser(text, builder);
    parser.skip_white_space();
    if (parser.at_end()) return fail(parser.peek_error("EOF while parsing a value"));
    if (!parser.at('{') && !parser.at('[')) {
        char const c = parser.current();
        // Tells a scalar from text that starts no value. A scalar is parsed to the end, so that 42
        // yields "invalid type: integer `42`, expected internally tagged enum ItemContent" and a
        // broken literal its own syntax error.
        bool const value_start = c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
        if (!value_start) return fail(parser.peek_error("expected value"));
        Buffered found;
        TRY(parser.parse_value(found));
        auto error = invalid_type(found, "internally tagged enum ItemContent");
        return fail(parser.error(error.message.c_str()));
    }
    Buffered rest;
    std::size_t const kind = TRY(read_envelope(parser, rest));
    // `kind` is an index found in kKindTags, which has as many entries as the readers, so it is
    // within range. Field errors arise here, before the text after the item is examined.
    auto record = TRY(kKindReaders[kind](rest));
    ItemContent content(std::move(record));
    parser.skip_white_space();
    if (!parser.at_end()) {
        // The record is complete by now and may hold secrets, so it is wiped before the error is
        // returned.
        content.wipe();
        return fail(parser.peek_error("trailing characters"));
    }
    return content;
}

// Writes the tag first and the fields beside it in the same object, the layout that read_envelope
// takes apart again.
Result<void> ItemContent::serialize(ZString& out) const {
    prose::JsonOut json(out);
    json.raw('{');
    json.string("kind");
    json.raw(':');
    json.string(kind_tag());
    // `false` because "kind" is already written: the first field needs a comma before it.
    std::visit([&](auto const& record) { write_fields(json, record, false); }, m_kind);
    json.raw('}');
    return {};
}

// Visits the active alternative and wraps its copy in a new variant. The record's type alone
// selects the alternative, so ItemKinds must not list the same type twice.
ItemContent ItemContent::clone() const {
    return std::visit([](auto const& record) { return ItemContent(ItemKinds(clone_record(record))); }, m_kind);
}

// Empties the record but keeps the active alternative, so kind_tag gives the same answer
// afterwards and the content can still be serialized.
void ItemContent::wipe() noexcept {
    std::visit([](auto& record) { wipe_record(record); }, m_kind);
}

// The view refers to a constant of static lifetime and stays valid after the item is gone.
std::string_view ItemContent::kind_tag() const { return kKindTags[m_kind.index()]; }

}  // namespace tavro::vault
