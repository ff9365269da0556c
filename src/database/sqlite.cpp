/*
 * Wraps the SQLite C library in move-only owners for connections, statements, blob readers,
 * transactions and savepoints, which give their handle back or undo their work on destruction. SQL
 * enters through Db, which prepares it afresh or takes an idle copy from a cache keyed by text;
 * the Statement is then bound, stepped and read, and its release parks or finalizes it. Failed
 * library calls become Error values with SQLite's message and a coarse kind. Statements and blob
 * readers borrow the connection, so they must end before their Db does. The last part registers
 * the sqlite-vec extension for the whole process.
 */
#include "database/sqlite.hpp"

#include <dlfcn.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "core/resource_dir.hpp"
#include "database/db_log.hpp"

namespace tavro::database {

namespace detail {
// Parked statements for one SQL text. A statement in use is taken out of the list, so two holders
// of the same text do not share a cursor or bindings.
struct StatementCacheSlot {
    std::vector<sqlite3_stmt*> idle;
};
}  // namespace detail

namespace {

// Only a few idle copies of one text are kept; nested use beyond that prepares afresh.
constexpr std::size_t kIdleStatementsPerText = 4;

// Extended result codes keep their primary code in the low byte, so masking folds the variants
// together: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY, which gives Busy.
ErrorKind kind_for(int code) {
    switch (code & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ErrorKind::Busy;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return ErrorKind::Corrupt;
        case SQLITE_CANTOPEN:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_PERM:
        case SQLITE_READONLY:
            return ErrorKind::Io;
        default:
            return ErrorKind::Database;
    }
}

// Call this before any other call on the connection, clean-up included, or the message may
// describe the wrong call. Without a connection, only the generic text for the code is available.
Error library_error(sqlite3* db, int code) {
    // sqlite3_errmsg describes the latest call on this connection, which is the one that failed.
    char const* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return Error{message != nullptr ? message : sqlite3_errstr(code), kind_for(code), std::nullopt};
}

// Judges what is left after the first statement. Null counts as blank, but a trailing SQL comment
// does not.
bool only_white_space(char const* text) {
    if (text == nullptr) return true;
    for (; *text != '\0'; ++text) {
        // The cast matters for UTF-8 text: passing a negative char to isspace is undefined.
        if (!std::isspace(static_cast<unsigned char>(*text))) return false;
    }
    return true;
}

// Together with std::equal_to<>, this lets the statement cache be searched by string_view, so a
// hit builds no std::string. Keys and lookups hash through the same function and therefore agree.
struct TransparentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace

Error invalid_value_error(std::string_view what, std::string_view text) {
    return Error{"Invalid parameter name: invalid " + std::string(what) + ": " + std::string(text),
                 ErrorKind::InvalidInput, std::nullopt};
}

Error json_column_error(std::string_view message) {
    return Error{"Conversion error from type Text at index: 0, " + std::string(message), ErrorKind::Corrupt,
                 std::nullopt};
}

char const* column_type_name(ColumnType type) {
    switch (type) {
        case ColumnType::Integer:
            return "Integer";
        case ColumnType::Real:
            return "Real";
        case ColumnType::Text:
            return "Text";
        case ColumnType::Blob:
            return "Blob";
        case ColumnType::Null:
            return "Null";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new one is not handled.
    return "Null";
}

// ---- Statement ----

Statement::Statement(sqlite3_stmt* statement, sqlite3* db, detail::StatementCacheSlot* home)
    : m_statement(statement), m_db(db), m_home(home) {}

Statement::Statement(Statement&& other) noexcept
    : m_statement(std::exchange(other.m_statement, nullptr)),
      m_db(std::exchange(other.m_db, nullptr)),
      m_home(std::exchange(other.m_home, nullptr)) {}

// The statement held so far is released first. Without the self check, a self-move would park or
// finalize the statement and leave this object empty.
Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        m_statement = std::exchange(other.m_statement, nullptr);
        m_db = std::exchange(other.m_db, nullptr);
        m_home = std::exchange(other.m_home, nullptr);
    }
    return *this;
}

Statement::~Statement() { release(); }

// Ends the hold on the statement: one from the cache goes back to its slot while there is room,
// and others are finalized. If five copies of one text are in use at once, the first four released
// are parked and the fifth is finalized. The null check makes a repeated call, or one on a
// moved-from object, do nothing.
void Statement::release() {
    if (m_statement == nullptr) return;
    if (m_home != nullptr && m_home->idle.size() < kIdleStatementsPerText) {
        // Reset and unbind before parking it: a blob bound without a copy may be gone by now.
        sqlite3_reset(m_statement);
        // A reset alone keeps the bindings, so the next user would inherit old values for
        // parameters it leaves unbound.
        sqlite3_clear_bindings(m_statement);
        m_home->idle.push_back(m_statement);
    } else {
        sqlite3_finalize(m_statement);
    }
    m_statement = nullptr;
}

// Parameter indexes start at 1, while the column indexes of the getters start at 0. Once a
// statement has returned a row, it must be reset before it is bound again, or SQLite refuses the
// call.
Result<void> Statement::bind(int index, std::int64_t value) {
    int const code = sqlite3_bind_int64(m_statement, index, value);
    if (code != SQLITE_OK) return fail(library_error(m_db, code));
    return {};
}

Result<void> Statement::bind(int index, double value) {
    int const code = sqlite3_bind_double(m_statement, index, value);
    if (code != SQLITE_OK) return fail(library_error(m_db, code));
    return {};
}

// SQLITE_TRANSIENT makes SQLite copy the text during the call, so the view may end right after it.
Result<void> Statement::bind(int index, std::string_view value) {
    int const code = sqlite3_bind_text64(m_statement, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (code != SQLITE_OK) return fail(library_error(m_db, code));
    return {};
}

// SQLITE_STATIC means no copy is made: the caller's bytes must stay alive and unchanged until the
// parameter is bound anew or cleared, or the statement is released.
Result<void> Statement::bind(int index, BlobRef value) {
    // A zero-length blob must still be a blob, not NULL, so never pass a null pointer.
    static std::byte const empty{};
    void const* data = value.bytes.empty() ? static_cast<void const*>(&empty) : value.bytes.data();
    int const code = sqlite3_bind_blob64(m_statement, index, data, value.bytes.size(), SQLITE_STATIC);
    if (code != SQLITE_OK) return fail(library_error(m_db, code));
    return {};
}

Result<void> Statement::bind(int index, std::nullopt_t) {
    int const code = sqlite3_bind_null(m_statement, index);
    if (code != SQLITE_OK) return fail(library_error(m_db, code));
    return {};
}

// After Row, the getters read the current row until the next step or reset. A plain INSERT or
// UPDATE does its work in one step and answers Done.
Result<StepResult> Statement::step() {
    int const code = sqlite3_step(m_statement);
    if (code == SQLITE_ROW) return StepResult::Row;
    if (code == SQLITE_DONE) return StepResult::Done;
    return fail(library_error(m_db, code));
}

// Rewinds the statement but keeps its bindings, so a loop can rebind just the values that change.
// The result code is dropped because it repeats the failure of the last step, which step() has
// already reported.
void Statement::reset() { sqlite3_reset(m_statement); }
void Statement::clear_bindings() { sqlite3_clear_bindings(m_statement); }

// Reports how the value in the current row is stored, not the declared type of the column, so the
// answer can differ from row to row.
ColumnType Statement::column_type(int column) const {
    switch (sqlite3_column_type(m_statement, column)) {
        case SQLITE_INTEGER:
            return ColumnType::Integer;
        case SQLITE_FLOAT:
            return ColumnType::Real;
        case SQLITE_TEXT:
            return ColumnType::Text;
        case SQLITE_BLOB:
            return ColumnType::Blob;
        default:
            return ColumnType::Null;
    }
}

int Statement::column_count() const { return sqlite3_column_count(m_statement); }

std::string_view Statement::column_name(int column) const {
    char const* name = sqlite3_column_name(m_statement, column);
    return name != nullptr ? std::string_view(name) : std::string_view();
}

// For a NULL in a third column called title, this reads "Invalid column type Null at index: 2,
// name: title".
Error Statement::column_type_error(int column) const {
    return Error{"Invalid column type " + std::string(column_type_name(column_type(column))) +
                     " at index: " + std::to_string(column) + ", name: " + std::string(column_name(column)),
                 ErrorKind::Database, std::nullopt};
}

// SQLite would quietly convert a mismatch, turning NULL or the text 'abc' into 0. The type check
// makes it an error instead, so a caller that expects NULL must ask column_type first. The other
// getters follow the same rule.
Result<std::int64_t> Statement::get_int64(int column) const {
    if (column_type(column) != ColumnType::Integer) return fail(column_type_error(column));
    return static_cast<std::int64_t>(sqlite3_column_int64(m_statement, column));
}

// Fails rather than truncates: 2147483647 is returned, 2147483648 is an error.
Result<int> Statement::get_int32(int column) const {
    auto value = TRY(get_int64(column));
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        return fail(ErrorKind::Database,
                    "Integer " + std::to_string(value) + " out of range at index " + std::to_string(column));
    }
    return static_cast<int>(value);
}

// Integers are accepted too, since a whole number may be stored as one. Beyond 2^53 the conversion
// can round.
Result<double> Statement::get_double(int column) const {
    auto const type = column_type(column);
    if (type != ColumnType::Real && type != ColumnType::Integer) return fail(column_type_error(column));
    return sqlite3_column_double(m_statement, column);
}

// The text is fetched before its size, so that the size counts the bytes of the UTF-8 form. Using
// that size rather than a terminator keeps embedded zero bytes.
Result<std::string> Statement::get_text(int column) const {
    if (column_type(column) != ColumnType::Text) return fail(column_type_error(column));
    auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(m_statement, column));
    int const size = sqlite3_column_bytes(m_statement, column);
    return std::string(text != nullptr ? text : "", static_cast<std::size_t>(size));
}

Result<std::vector<std::byte>> Statement::get_blob(int column) const {
    if (column_type(column) != ColumnType::Blob) return fail(column_type_error(column));
    auto const* data = static_cast<std::byte const*>(sqlite3_column_blob(m_statement, column));
    int const size = sqlite3_column_bytes(m_statement, column);
    // SQLite returns a null pointer for a zero-length blob, which is a valid empty value here and
    // not a failure.
    if (data == nullptr || size <= 0) return std::vector<std::byte>{};
    return std::vector<std::byte>(data, data + size);
}

// The count belongs to the connection and covers its latest completed INSERT, UPDATE or DELETE,
// whichever statement ran it. Read it before running another one.
std::int64_t Statement::changes() const { return sqlite3_changes64(m_db); }

// ---- BlobReader ----

BlobReader::BlobReader(BlobReader&& other) noexcept
    : m_blob(std::exchange(other.m_blob, nullptr)), m_db(std::exchange(other.m_db, nullptr)) {}

BlobReader& BlobReader::operator=(BlobReader&& other) noexcept {
    if (this != &other) {
        if (m_blob != nullptr) sqlite3_blob_close(m_blob);
        m_blob = std::exchange(other.m_blob, nullptr);
        m_db = std::exchange(other.m_db, nullptr);
    }
    return *this;
}

BlobReader::~BlobReader() {
    if (m_blob != nullptr) sqlite3_blob_close(m_blob);
}

std::int64_t BlobReader::size() const { return sqlite3_blob_bytes(m_blob); }

// Fills the whole of `out` or fails; a range past the end is not shortened. With a 100-byte blob,
// 20 bytes from offset 90 is an error. An empty `out` succeeds without looking at the offset.
Result<void> BlobReader::read(std::int64_t offset, std::span<std::byte> out) {
    if (out.empty()) return {};
    // The library takes int, so larger values must be stopped before the casts: an offset of
    // 4294967296 would otherwise turn into 0 and read the start of the blob.
    if (offset < 0 || offset > std::numeric_limits<int>::max() ||
        out.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return fail(ErrorKind::InvalidInput, "blob range out of bounds");
    }
    int const code = sqlite3_blob_read(m_blob, out.data(), static_cast<int>(out.size()), static_cast<int>(offset));
    if (code != SQLITE_OK) return fail(library_error(m_db, code));
    return {};
}

// Moves the open handle to another row of the same table and column, which costs less than opening
// a new one. After a failure the handle is dead and later reads fail, so a new reader is needed.
Result<void> BlobReader::reopen(std::int64_t rowid) {
    int const code = sqlite3_blob_reopen(m_blob, rowid);
    if (code != SQLITE_OK) return fail(library_error(m_db, code));
    return {};
}

// ---- Db ----

struct Db::Impl {
    sqlite3* db = nullptr;
    std::filesystem::path path;
    bool interrupt_armed = false;  // test builds: the progress handler interrupts once
    // Keyed by the exact SQL text, and an entry stays until the connection closes. Statements in
    // use point at their slot, so it must neither move nor vanish earlier. Values belong in
    // bindings: written into the text, each one would add an entry.
    std::unordered_map<std::string, std::unique_ptr<detail::StatementCacheSlot>, TransparentHash, std::equal_to<>>
        cache;

    // Idle statements are finalized before the close. For one still held elsewhere,
    // sqlite3_close_v2 puts off the real close until it is finalized, but a cached one would then
    // return to a slot that is gone.
    ~Impl() {
        for (auto& [text, slot] : cache) {
            for (auto* statement : slot->idle)
                sqlite3_finalize(statement);
        }
        if (db != nullptr) sqlite3_close_v2(db);
    }
};

Db::Db(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// Defaulted here because destroying the unique_ptr needs the full definition of Impl. A move
// leaves Impl where it is, so statements stay valid; an open Transaction or Savepoint refers to
// the Db object itself, which must therefore stay in place.
Db::Db(Db&& other) noexcept = default;
Db& Db::operator=(Db&& other) noexcept = default;
Db::~Db() = default;

Result<Db> Db::open(std::filesystem::path const& path) {
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    // NOMUTEX leaves out the connection's own lock, so two threads must not use one Db at the same
    // time. URI lets a path starting with "file:" carry options.
    int const flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int const code = sqlite3_open_v2(path.c_str(), &impl->db, flags, nullptr);
    if (code != SQLITE_OK) {
        // A failed open usually still yields a handle that holds the message. It is read here,
        // before ~Impl closes that handle on return.
        Error error = library_error(impl->db, code);
        return fail(std::move(error));
    }
    return Db(std::move(impl));
}

std::filesystem::path const& Db::path() const { return m_impl->path; }

// Runs the statements in order and stops at the first failure. Earlier ones keep their effect
// unless the caller has a transaction open. Result rows are discarded.
Result<void> Db::execute_batch(std::string_view sql) {
    std::string const text(sql);
    char* message = nullptr;
    int const code = sqlite3_exec(m_impl->db, text.c_str(), nullptr, nullptr, &message);
    if (code != SQLITE_OK) {
        Error error{message != nullptr ? message : sqlite3_errstr(code), kind_for(code), std::nullopt};
        sqlite3_free(message);
        return fail(std::move(error));
    }
    return {};
}

namespace {

// Exactly one statement, or the reason there is not.
Result<sqlite3_stmt*> prepare_one(sqlite3* db, std::string_view sql, unsigned flags) {
    sqlite3_stmt* statement = nullptr;
    char const* tail = nullptr;
    int const code = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &statement, &tail);
    if (code != SQLITE_OK) return fail(library_error(db, code));
    // Empty text, or text with nothing but comments, prepares without an error yet yields no
    // statement.
    if (statement == nullptr) return fail(ErrorKind::Internal, "SQL text holds no statement");
    // `tail` points into `sql` just past the first statement. "SELECT 1;\n" leaves only a line
    // break and passes; "SELECT 1; SELECT 2" leaves " SELECT 2" and is refused, as the second part
    // would otherwise be silently ignored.
    std::string const rest(tail != nullptr ? std::string_view(tail, sql.data() + sql.size() - tail) : "");
    if (!only_white_space(rest.c_str())) {
        sqlite3_finalize(statement);
        return fail(ErrorKind::Internal, "SQL text holds more than one statement");
    }
    return statement;
}

}  // namespace

Result<Statement> Db::prepare(std::string_view sql) {
    auto* statement = TRY(prepare_one(m_impl->db, sql, 0));
    return Statement(statement, m_impl->db, nullptr);
}

// Hands out an idle statement for this text or prepares a new one, tied to its slot either way so
// that release() can park it. Nested use of one text finds the slot empty and gets a copy of its
// own.
Result<Statement> Db::prepare_cached(std::string_view sql) {
    auto found = m_impl->cache.find(sql);
    if (found == m_impl->cache.end()) {
        found = m_impl->cache.emplace(std::string(sql), std::make_unique<detail::StatementCacheSlot>()).first;
    }
    auto* slot = found->second.get();
    if (!slot->idle.empty()) {
        sqlite3_stmt* statement = slot->idle.back();
        slot->idle.pop_back();
        return Statement(statement, m_impl->db, slot);
    }
    // The persistent flag tells SQLite that the statement will be kept for long, so it spares the
    // small memory pool meant for short-lived ones.
    auto* statement = TRY(prepare_one(m_impl->db, sql, SQLITE_PREPARE_PERSISTENT));
    return Statement(statement, m_impl->db, slot);
}

// Tests whether the text compiles against the current schema, without running it: a query on a
// missing table or column gives false, as does text without a statement. Only the first statement
// is looked at.
bool Db::prepares(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    int const code = sqlite3_prepare_v3(m_impl->db, sql.data(), static_cast<int>(sql.size()), 0, &statement, nullptr);
    sqlite3_finalize(statement);
    return code == SQLITE_OK && statement != nullptr;
}

#ifdef TAVRO_TEST_BUILD
void Db::interrupt_next_step_for_testing() {
    m_impl->interrupt_armed = true;
    sqlite3_progress_handler(
        m_impl->db, 1,
        [](void* armed) -> int {
            auto* flag = static_cast<bool*>(armed);
            // The flag is cleared on the first call, so one step fails as interrupted and later
            // ones run normally. It lives in Impl, so its address survives a move of the Db.
            if (!*flag) return 0;
            *flag = false;
            return 1;
        },
        &m_impl->interrupt_armed);
}
#endif

// False while a transaction is open. The transaction types below use it to learn whether there is
// still something to roll back.
bool Db::is_autocommit() const { return sqlite3_get_autocommit(m_impl->db) != 0; }

std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(m_impl->db); }

Result<void> Db::set_busy_timeout(std::chrono::milliseconds timeout) {
    // A negative timeout becomes 0, which turns waiting off, and one too large for int is capped
    // instead of wrapping.
    auto const clamped = std::clamp<std::int64_t>(timeout.count(), 0, std::numeric_limits<int>::max());
    int const code = sqlite3_busy_timeout(m_impl->db, static_cast<int>(clamped));
    if (code != SQLITE_OK) return fail(library_error(m_impl->db, code));
    return {};
}

// Opens the value read-only (the 0 flag) and only in the "main" database, so a temporary or
// attached table of the same name is not considered. A missing row is an error.
Result<BlobReader> Db::open_blob(SqlName table, SqlName column, std::int64_t rowid) {
    std::string const table_name(table.view());
    std::string const column_name(column.view());
    sqlite3_blob* blob = nullptr;
    int const code = sqlite3_blob_open(m_impl->db, "main", table_name.c_str(), column_name.c_str(), rowid, 0, &blob);
    if (code != SQLITE_OK) {
        // Built before the close below, which is itself a call on the connection and could replace
        // the message.
        Error error = library_error(m_impl->db, code);
        if (blob != nullptr) sqlite3_blob_close(blob);
        return fail(std::move(error));
    }
    return BlobReader(blob, m_impl->db);
}

// ---- Transactions ----

Result<Transaction> Transaction::begin(Db& db, TransactionBehavior behavior) {
    // Deferred takes no lock until the first access, so Busy can surface in the middle of the
    // work; Immediate claims the write lock here, where nothing has to be undone yet. If BEGIN
    // fails, no Transaction exists and nothing is rolled back.
    switch (behavior) {
        case TransactionBehavior::Deferred:
            TRY(db.execute_batch("BEGIN DEFERRED"));
            break;
        case TransactionBehavior::Immediate:
            TRY(db.execute_batch("BEGIN IMMEDIATE"));
            break;
        case TransactionBehavior::Exclusive:
            TRY(db.execute_batch("BEGIN EXCLUSIVE"));
            break;
    }
    return Transaction(db);
}

Transaction::Transaction(Transaction&& other) noexcept : m_db(std::exchange(other.m_db, nullptr)) {}

Transaction::~Transaction() { rollback(); }

// m_db is cleared only once COMMIT has succeeded. After a Busy failure the transaction is still
// open, so the caller can try again or let the destructor roll back.
Result<void> Transaction::commit() {
    if (m_db == nullptr) return fail(ErrorKind::Internal, "transaction already finished");
    TRY(m_db->execute_batch("COMMIT"));
    m_db = nullptr;
    return {};
}

void Transaction::rollback() {
    if (m_db == nullptr) return;
    // SQLite may already have rolled back by itself after a severe error such as a full disk, and
    // ROLLBACK would then fail. The result is dropped because the destructor has nobody to report
    // it to.
    if (!m_db->is_autocommit()) (void)m_db->execute_batch("ROLLBACK");
    m_db = nullptr;
}

// Lets the same code run on its own or inside a caller's transaction: with none open it starts a
// real one, otherwise it sets a savepoint. The flag passed on records which, since the two end
// with different statements.
Result<Savepoint> Savepoint::begin(Db& db, SqlName name) {
    if (db.is_autocommit()) {
        TRY(db.execute_batch("BEGIN IMMEDIATE"));
        return Savepoint(db, name, false);
    }
    TRY(db.execute_batch("SAVEPOINT " + std::string(name.view())));
    return Savepoint(db, name, true);
}

Savepoint::Savepoint(Savepoint&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)), m_name(other.m_name), m_nested(other.m_nested) {}

Savepoint::~Savepoint() { undo(); }

// When nested, RELEASE only merges the changes into the enclosing transaction, and they are still
// lost if that one rolls back.
Result<void> Savepoint::commit() {
    if (m_db == nullptr) return fail(ErrorKind::Internal, "savepoint already finished");
    if (m_nested) {
        TRY(m_db->execute_batch("RELEASE " + std::string(m_name.view())));
    } else {
        TRY(m_db->execute_batch("COMMIT"));
    }
    m_db = nullptr;
    return {};
}

// ROLLBACK TO undoes the changes but leaves the savepoint on SQLite's stack, so RELEASE has to
// follow. Both act on the newest savepoint of that name, so inner ones must finish before outer
// ones.
void Savepoint::undo() {
    if (m_db == nullptr) return;
    if (m_nested) {
        std::string const name(m_name.view());
        (void)m_db->execute_batch("ROLLBACK TO " + name);
        (void)m_db->execute_batch("RELEASE " + name);
    } else if (!m_db->is_autocommit()) {
        (void)m_db->execute_batch("ROLLBACK");
    }
    m_db = nullptr;
}

bool sqlite_compile_option_used(char const* option) { return sqlite3_compileoption_used(option) != 0; }

namespace {
std::once_flag g_vec_once;
std::atomic<int> g_vec_registrations{0};
}  // namespace

// Only builds the path; whether the file exists shows when it is loaded.
std::optional<std::filesystem::path> sqlite_vec_library_path() {
    auto resources = resource_dir();
    if (!resources) return std::nullopt;
    return *resources / "sqlite-vec" / "linux-x64" / "vec0.so";
}

// Must run before the connections that need vector search are opened, since an automatic extension
// is applied as a connection opens. Failures are logged and not returned. They also use up the
// once flag, so a failed load is not tried again in this process.
void init_sqlite_vec() {
    std::call_once(g_vec_once, [] {
        auto const path = sqlite_vec_library_path();
        if (!path) {
            db_log().error("[VectorStore] sqlite-vec not loaded: no resource folder");
            return;
        }
        // Kept loaded for the life of the process: every later connection calls into it.
        void* library = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            // dlerror clears its message when read, so it is called once and kept.
            char const* why = dlerror();
            db_log().error("[VectorStore] sqlite-vec not loaded from {}: {}", path->string(),
                           why != nullptr ? why : "unknown error");
            return;
        }
        void* entry = dlsym(library, "sqlite3_vec_init");
        if (entry == nullptr) {
            db_log().error("[VectorStore] sqlite-vec not loaded: {} has no sqlite3_vec_init", path->string());
            return;
        }
        using EntryPoint = void (*)();
        EntryPoint entry_point = nullptr;
        static_assert(sizeof(entry_point) == sizeof(entry));
        // Copies the bits because C++ does not guarantee a cast from an object pointer to a
        // function pointer; the assertion above ensures that the sizes match.
        std::memcpy(static_cast<void*>(&entry_point), static_cast<void const*>(&entry), sizeof(entry));
        (void)sqlite3_auto_extension(entry_point);
        g_vec_registrations.fetch_add(1);
    });
}

#ifdef TAVRO_TEST_BUILD
int sqlite_vec_registrations_for_testing() { return g_vec_registrations.load(); }
#endif

}  // namespace tavro::database
