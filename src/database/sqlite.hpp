#pragma once
// Our one door to SQLite. Only sqlite.cpp includes <sqlite3.h>; everything else works through
// these types. SQL text is always a constant of the program: values travel as bound parameters,
// and the few identifiers that have to be formatted into SQL are SqlName constants checked at
// compile time, so no outside text can ever become part of a statement.
//
// A Db and its statements belong to one thread at a time (connections are opened without the
// library's own mutex). Statements must not outlive the Db that prepared them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_blob;

namespace tavro::database {

// The library's text for a single-row query that found nothing. Several pages show it as is.
inline constexpr std::string_view kQueryReturnedNoRows = "Query returned no rows";

// The library's invalid-parameter error as the stores use it for a text outside its vocabulary
// (read from a column or given by the caller): "Invalid parameter name: invalid {what}: {text}".
Error invalid_value_error(std::string_view what, std::string_view text);
// A JSON text column that does not read back: "Conversion error from type Text at index: 0, {message}",
// index 0 whichever column it was.
Error json_column_error(std::string_view message);

// An identifier (table, column, index or savepoint name) that may be formatted into SQL.
// consteval: it only exists as a literal of letters, digits and underscores in our own source.
class SqlName {
public:
    consteval SqlName(char const* text) : m_text(text), m_size(0) {
        for (; text[m_size] != '\0'; ++m_size) {
            char const c = text[m_size];
            bool const allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
            if (!allowed) throw "an SQL name holds only ASCII letters, digits and underscores";
        }
        if (m_size == 0) throw "an SQL name must not be empty";
    }
    constexpr std::string_view view() const { return {m_text, m_size}; }
    constexpr bool operator==(SqlName const& other) const { return view() == other.view(); }

private:
    char const* m_text;
    std::size_t m_size;
};

// A column declaration or other fixed SQL text ("TEXT NOT NULL DEFAULT 'chat'") that may be
// formatted into a statement. Also literal-only; a ';' is refused so it cannot end a statement.
class SqlFragment {
public:
    consteval SqlFragment(char const* text) : m_text(text), m_size(0) {
        for (; text[m_size] != '\0'; ++m_size) {
            if (text[m_size] == ';') throw "an SQL fragment must not contain ';'";
        }
    }
    constexpr std::string_view view() const { return {m_text, m_size}; }

private:
    char const* m_text;
    std::size_t m_size;
};

// A blob parameter. The bytes are not copied: they must stay alive until the statement has
// been stepped (the one-shot helpers below step before they return).
struct BlobRef {
    std::span<std::byte const> bytes;
};
inline BlobRef as_blob(std::string_view text) {
    return BlobRef{std::as_bytes(std::span<char const>(text.data(), text.size()))};
}

enum class StepResult { Row, Done };
enum class ColumnType { Integer, Real, Text, Blob, Null };
char const* column_type_name(ColumnType type);

class Db;
namespace detail {
struct StatementCacheSlot;
}

class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(Statement const&) = delete;
    Statement& operator=(Statement const&) = delete;
    ~Statement();

    // Parameters are numbered from 1 (?1, ?2, ...). Text is copied; blobs are not (BlobRef).
    Result<void> bind(int index, std::int64_t value);
    Result<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Result<void> bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Result<void> bind(int index, double value);
    Result<void> bind(int index, std::string_view value);
    Result<void> bind(int index, std::string const& value) { return bind(index, std::string_view(value)); }
    Result<void> bind(int index, char const* value) { return bind(index, std::string_view(value)); }
    Result<void> bind(int index, BlobRef value);
    Result<void> bind(int index, std::nullopt_t);
    template <typename T>
    Result<void> bind(int index, std::optional<T> const& value) {
        if (!value) return bind(index, std::nullopt);
        return bind(index, *value);
    }

    // Binds ?1..?N in order after a reset, dropping earlier bindings.
    template <typename... Args>
    Result<void> bind_all(Args const&... args) {
        reset();
        clear_bindings();
        [[maybe_unused]] int index = 0;
        Result<void> outcome;
        ((outcome.has_value() ? (void)(outcome = bind(++index, args)) : (void)0), ...);
        return outcome;
    }

    Result<StepResult> step();
    void reset();
    void clear_bindings();

    // Reads of the current row. The types follow the stored value strictly: an INTEGER column
    // reads as std::int64_t/int/bool, TEXT as std::string, BLOB as std::vector<std::byte>, REAL
    // (or INTEGER) as double; NULL only into std::optional. A mismatch fails with the library's
    // "Invalid column type {} at index: {}, name: {}". A std::tuple reads columns 0..N-1.
    template <typename T>
    Result<T> get(int column) const {
        if constexpr (is_optional<T>::value) {
            if (column_type(column) == ColumnType::Null) return T{};
            auto value = TRY(get<typename T::value_type>(column));
            return T{std::move(value)};
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return get_int64(column);
        } else if constexpr (std::is_same_v<T, int>) {
            return get_int32(column);
        } else if constexpr (std::is_same_v<T, bool>) {
            auto value = TRY(get_int64(column));
            return value != 0;
        } else if constexpr (std::is_same_v<T, double>) {
            return get_double(column);
        } else if constexpr (std::is_same_v<T, std::string>) {
            return get_text(column);
        } else if constexpr (std::is_same_v<T, std::vector<std::byte>>) {
            return get_blob(column);
        } else {
            static_assert(sizeof(T) == 0, "unsupported column type");
        }
    }
    template <typename T>
    Result<T> row() const {
        if constexpr (is_tuple<T>::value) {
            return row_tuple<T>(std::make_index_sequence<std::tuple_size_v<T>>{});
        } else {
            return get<T>(0);
        }
    }

    ColumnType column_type(int column) const;
    int column_count() const;
    std::string_view column_name(int column) const;

    // Binds, runs to completion and answers the number of rows changed.
    template <typename... Args>
    Result<std::int64_t> execute(Args const&... args) {
        TRY(bind_all(args...));
        while (TRY(step()) == StepResult::Row) {
        }
        auto changed = changes();
        reset();
        return changed;
    }
    // Exactly one row expected: none fails with "Query returned no rows" (ErrorKind::NotFound).
    template <typename T, typename... Args>
    Result<T> query_one(Args const&... args) {
        auto found = TRY(query_optional<T>(args...));
        if (!found) return fail(ErrorKind::NotFound, std::string(kQueryReturnedNoRows));
        return std::move(*found);
    }
    // The first row, or nothing.
    template <typename T, typename... Args>
    Result<std::optional<T>> query_optional(Args const&... args) {
        TRY(bind_all(args...));
        if (TRY(step()) == StepResult::Done) {
            reset();
            return std::optional<T>{};
        }
        auto value = row<T>();
        reset();
        if (!value) return fail(std::move(value).error());
        return std::optional<T>{std::move(*value)};
    }
    template <typename T, typename... Args>
    Result<std::vector<T>> query_all(Args const&... args) {
        TRY(bind_all(args...));
        std::vector<T> rows;
        while (true) {
            auto stepped = step();
            if (!stepped) {
                reset();
                return fail(std::move(stepped).error());
            }
            if (*stepped == StepResult::Done) break;
            auto value = row<T>();
            if (!value) {
                reset();
                return fail(std::move(value).error());
            }
            rows.push_back(std::move(*value));
        }
        reset();
        return rows;
    }

private:
    friend class Db;
    Statement(sqlite3_stmt* statement, sqlite3* db, detail::StatementCacheSlot* home);

    template <typename T>
    struct is_optional : std::false_type {};
    template <typename T>
    struct is_optional<std::optional<T>> : std::true_type {};
    template <typename T>
    struct is_tuple : std::false_type {};
    template <typename... Ts>
    struct is_tuple<std::tuple<Ts...>> : std::true_type {};

    template <typename Tuple, std::size_t... I>
    Result<Tuple> row_tuple(std::index_sequence<I...>) const {
        Tuple out;
        Result<void> outcome;
        (
            [&] {
                if (!outcome) return;
                auto value = get<std::tuple_element_t<I, Tuple>>(static_cast<int>(I));
                if (!value) {
                    outcome = std::unexpected(std::move(value).error());
                    return;
                }
                std::get<I>(out) = std::move(*value);
            }(),
            ...);
        if (!outcome) return std::unexpected(std::move(outcome).error());
        return out;
    }

    Result<std::int64_t> get_int64(int column) const;
    Result<int> get_int32(int column) const;
    Result<double> get_double(int column) const;
    Result<std::string> get_text(int column) const;
    Result<std::vector<std::byte>> get_blob(int column) const;
    Error column_type_error(int column) const;
    std::int64_t changes() const;
    void release();

    sqlite3_stmt* m_statement = nullptr;
    sqlite3* m_db = nullptr;
    detail::StatementCacheSlot* m_home = nullptr;  // where a cached statement goes back to, or null
};

// Incremental read access to one blob value, without loading the whole value into memory.
class BlobReader {
public:
    BlobReader(BlobReader&& other) noexcept;
    BlobReader& operator=(BlobReader&& other) noexcept;
    ~BlobReader();
    std::int64_t size() const;
    // Reads out.size() bytes starting at `offset`; the range must lie inside the blob.
    Result<void> read(std::int64_t offset, std::span<std::byte> out);
    // Points the reader at the same column of another row of its table, cheaper than opening anew.
    Result<void> reopen(std::int64_t rowid);

private:
    friend class Db;
    BlobReader(sqlite3_blob* blob, sqlite3* db) : m_blob(blob), m_db(db) {}
    sqlite3_blob* m_blob = nullptr;
    sqlite3* m_db = nullptr;
};

class Db {
public:
    // Read-write, created when missing, URI names allowed, no per-connection library mutex.
    // Nothing is read from the file yet: a file that is not a database shows at the first
    // statement (ErrorKind::Corrupt).
    static Result<Db> open(std::filesystem::path const& path);

    Db(Db&& other) noexcept;
    Db& operator=(Db&& other) noexcept;
    Db(Db const&) = delete;
    Db& operator=(Db const&) = delete;
    ~Db();

    std::filesystem::path const& path() const;

    // Runs one or more constant statements; only for SQL without outside values.
    Result<void> execute_batch(std::string_view sql);
    // A statement of its own (for one-off statements).
    Result<Statement> prepare(std::string_view sql);
    // A statement from the connection's cache: prepared once, reused on every later call with
    // the same text. For the hot statements, which are all constants.
    Result<Statement> prepare_cached(std::string_view sql);

    // One-shot helpers over prepare_cached.
    template <typename... Args>
    Result<std::int64_t> execute(std::string_view sql, Args const&... args) {
        auto statement = TRY(prepare_cached(sql));
        return statement.execute(args...);
    }
    template <typename T, typename... Args>
    Result<T> query_one(std::string_view sql, Args const&... args) {
        auto statement = TRY(prepare_cached(sql));
        return statement.template query_one<T>(args...);
    }
    template <typename T, typename... Args>
    Result<std::optional<T>> query_optional(std::string_view sql, Args const&... args) {
        auto statement = TRY(prepare_cached(sql));
        return statement.template query_optional<T>(args...);
    }
    template <typename T, typename... Args>
    Result<std::vector<T>> query_all(std::string_view sql, Args const&... args) {
        auto statement = TRY(prepare_cached(sql));
        return statement.template query_all<T>(args...);
    }

    // True when the statement text prepares (nothing is run).
    bool prepares(std::string_view sql);
    bool is_autocommit() const;
    std::int64_t last_insert_rowid() const;
    Result<void> set_busy_timeout(std::chrono::milliseconds timeout);
    Result<BlobReader> open_blob(SqlName table, SqlName column, std::int64_t rowid);
#ifdef TAVRO_TEST_BUILD
    // The next statement step on this connection fails as interrupted, once: for tests of a step
    // that fails part-way through a list.
    void interrupt_next_step_for_testing();
#endif

private:
    struct Impl;
    explicit Db(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

enum class TransactionBehavior { Deferred, Immediate, Exclusive };

// BEGIN ... COMMIT; rolled back when dropped without commit (rollback errors are ignored, as the
// library may already have rolled back on its own after an I/O or busy failure).
class [[nodiscard]] Transaction {
public:
    static Result<Transaction> begin(Db& db, TransactionBehavior behavior = TransactionBehavior::Immediate);
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    Result<void> commit();
    void rollback();

private:
    explicit Transaction(Db& db) : m_db(&db) {}
    Db* m_db;
};

// All-or-nothing steps that may run inside a caller's transaction or on their own: inside a
// transaction it is a SAVEPOINT; outside one it opens BEGIN IMMEDIATE, so a read followed by a
// write can never fail on a stale snapshot. Undone when dropped without commit.
class [[nodiscard]] Savepoint {
public:
    static Result<Savepoint> begin(Db& db, SqlName name);
    Savepoint(Savepoint&& other) noexcept;
    Savepoint& operator=(Savepoint&&) = delete;
    ~Savepoint();
    Result<void> commit();

private:
    Savepoint(Db& db, SqlName name, bool nested) : m_db(&db), m_name(name), m_nested(nested) {}
    void undo();
    Db* m_db;
    SqlName m_name;
    bool m_nested;
};

// What this SQLite build was compiled with ("ENABLE_FTS5", ...).
bool sqlite_compile_option_used(char const* option);

// The sqlite-vec extension shipped as Resources/sqlite-vec/linux-x64/vec0.so.
std::optional<std::filesystem::path> sqlite_vec_library_path();
// Registers sqlite-vec's entry point as an automatic extension, once per process, so that every
// connection opened afterwards has vec0 and vec_version(); later calls wait for the first and do
// nothing. The library is loaded with dlopen: SQLite's own extension loading stays off. A library
// that cannot be loaded is logged once; the statements that need vec0 then fail with SQLite's text.
void init_sqlite_vec();
#ifdef TAVRO_TEST_BUILD
// How many times the entry point has been handed to SQLite in this process.
int sqlite_vec_registrations_for_testing();
#endif

}  // namespace tavro::database
