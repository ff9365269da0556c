#pragma once
// The remote history database: one PostgreSQL connection over TLS, owned by one thread of the
// blocking pool for one run or wipe, then closed. No pool and no named prepared statements (the
// endpoint is a pooled one); every statement runs in autocommit.
//
// Every call waits on the socket under client-side limits (RemoteDeadlines), so a network or a
// server process that goes silent ends the call with a transport error instead of holding the
// caller (and the lock it holds) for ever. A statement that runs out of time is cancelled and the
// connection closed; later calls on the client fail at once.
//
// Only remote_client.cpp includes <libpq-fe.h>.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tavro::sync {

// A failed remote write: the server answered with an error report (any SQLSTATE), or a local
// step for that entry refused it; or the connection itself failed.
struct PushError {
    enum class Kind { Rejected, Transport };
    Kind kind = Kind::Transport;
    std::string text;  // "{severity} {SQLSTATE}: {message}" for a server report

    static PushError rejected(std::string text) { return {Kind::Rejected, std::move(text)}; }
    static PushError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
};

enum class PgType : std::uint32_t { Int8 = 20, Text = 25, Json = 114, Varchar = 1043, Jsonb = 3802 };

// One bound parameter with its type, held as text (nothing: NULL). It is sent in PostgreSQL's binary
// form with its length, a text's or a JSON's U+0000 as U+FFFD (PostgreSQL holds none).
struct PgParam {
    PgType type = PgType::Text;
    std::optional<std::string> value;

    static PgParam text(std::string value) { return {PgType::Text, std::move(value)}; }
    static PgParam int8(std::int64_t value) { return {PgType::Int8, std::to_string(value)}; }
    static PgParam jsonb(std::string json_text) { return {PgType::Jsonb, std::move(json_text)}; }
    template <class T>
    static PgParam optional_text(std::optional<T> const& value) {
        return value ? text(*value) : PgParam{PgType::Text, std::nullopt};
    }
    static PgParam optional_int8(std::optional<std::int64_t> value) {
        return value ? int8(*value) : PgParam{PgType::Int8, std::nullopt};
    }
};

// The rows of one statement, read by column name with the column's type checked.
class PgRows {
public:
    struct Column {
        std::string name;
        std::uint32_t type = 0;
    };
    PgRows() = default;
    PgRows(std::vector<Column> columns, std::vector<std::vector<std::optional<std::string>>> rows)
        : m_columns(std::move(columns)), m_rows(std::move(rows)) {}

    std::size_t size() const { return m_rows.size(); }
    std::int64_t affected = 0;  // rows changed by an INSERT, UPDATE or DELETE

    // NULL gives nothing; a missing column, another type or a value that does not decode fails with
    // the client's text ("invalid column name", "cannot convert ...").
    Result<std::optional<std::string>> text(std::size_t row, std::string_view column) const;
    Result<std::optional<std::int64_t>> int8(std::size_t row, std::string_view column) const;
    Result<std::optional<std::string>> json(std::size_t row, std::string_view column) const;  // json or jsonb text

private:
    Result<std::size_t> column_of(std::string_view name, std::initializer_list<PgType> accepted) const;
    std::vector<Column> m_columns;
    std::vector<std::vector<std::optional<std::string>>> m_rows;
};

// The client's own limits. The connect limit covers name lookup to ready session (TLS included),
// whatever connect_timeout the string carries. A statement fails once no byte has come from the
// server for `read_ms`, or once it has run for `statement_ms` in all (just above the server's own
// five-minute statement limit, so the server's clearer error comes first when it can).
struct RemoteDeadlines {
    std::int64_t connect_ms = 30'000;
    std::int64_t read_ms = 60'000;
    std::int64_t statement_ms = 320'000;
};
RemoteDeadlines remote_deadlines();
#ifdef TAVRO_TEST_BUILD
void set_remote_deadlines_for_testing(std::optional<RemoteDeadlines> deadlines);
#endif

class RemoteClient {
public:
    ~RemoteClient();
    RemoteClient(RemoteClient const&) = delete;
    RemoteClient& operator=(RemoteClient const&) = delete;

    // One statement with parameters ($1, $2, ...), unnamed. A server error report is
    // PushError::Rejected, anything else PushError::Transport.
    std::expected<PgRows, PushError> execute(std::string_view sql, std::vector<PgParam> const& params = {});
    // Statements without parameters, possibly several separated by ";" (the simple protocol).
    std::expected<void, PushError> batch(std::string_view sql);

    bool connected() const;
    // The server process id of this connection (tests end it from another connection).
    int backend_pid() const;

    struct Impl;

private:
    friend Result<std::unique_ptr<RemoteClient>> connect_client(std::string_view connection_string);
    explicit RemoteClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// Connects with the string as given, except: its connect_timeout is ignored (the client's connect
// limit holds); gssencmode is always disable (a GSS-encrypted session would bypass TLS and the
// pinned roots); sslmode prefer, allow, require and verify-ca become verify-full (libpq checks no
// certificate or no host name under them), against the compiled-in public roots only (in a test
// build also the test CA); disable stays. Then "SET client_min_messages = warning" and the
// five-minute statement and idle-in-transaction time-outs, whose failures are only logged.
// Errors: "{parse error} [host={}]"; "{error} -> {cause} ... [host={}]"; "could not connect to the
// remote history database within {} s [host={}]". No user info and no password value appears.
Result<std::unique_ptr<RemoteClient>> connect_client(std::string_view connection_string);

// The host part of a connection string for messages: never a user name or password.
std::string connection_host(std::string_view connection_string);

// Whether a fresh connection string is worth one more attempt: a server report with SQLSTATE
// 28P01, 28000 or 57P03 ("{severity} {state}: ..."), or a failed connect (connect_client's
// "... [host=...]" text) that names authentication.
bool is_refreshable_postgres_error_text(std::string_view text);

// The text with the user info of URLs and every password= value replaced, for any text that may
// quote a connection string.
std::string scrub_connection_secrets(std::string_view text);
// The same, also removing the password as `connection_string` writes it, wherever it is quoted.
std::string scrub_connection_secrets(std::string_view text, std::string_view connection_string);

}  // namespace tavro::sync
