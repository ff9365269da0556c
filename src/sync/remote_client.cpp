#include "sync/remote_client.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "sync/sync_log.hpp"
#include "sync/trust_roots.hpp"
#ifdef TAVRO_TEST_BUILD
#include "core/service_urls.hpp"
#endif

namespace tavro::sync {

namespace {

constexpr std::string_view kDefaultConnectTimeout = "30";
constexpr int kSessionTimeoutMs = 300'000;

std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    while (!text.empty() && (text.front() == '\n' || text.front() == ' ')) {
        text.remove_prefix(1);
    }
    return std::string(text);
}

// libpq's messages can run over several lines (the failure, then what it tried or why); the lines
// after the first are its causes.
std::string joined_causes(std::string_view message) {
    std::string out;
    std::size_t start = 0;
    while (start <= message.size()) {
        auto end = message.find('\n', start);
        if (end == std::string_view::npos) end = message.size();
        auto line = trimmed(message.substr(start, end - start));
        if (!line.empty()) {
            if (!out.empty()) out += " -> ";
            out += line;
        }
        start = end + 1;
    }
    return out;
}

struct ResultFree {
    void operator()(PGresult* result) const { PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

void ignore_notice(void*, char const*) {}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A private in-memory file for libpq's sslrootcert, which only takes a path. It lives only while
// the connection is made: libpq reads it during the handshake.
class RootsFile {
public:
    static Result<RootsFile> make() {
        int const fd = ::memfd_create("tavro-sync-roots", MFD_CLOEXEC);
        if (fd < 0) return fail(ErrorKind::Io, "failed to initialise the TLS provider: cannot hold the trust roots");
        RootsFile file(fd);
        std::string pem(compiled_trust_roots());
#ifdef TAVRO_TEST_BUILD
        if (auto const ca = test_ca_file()) {
            std::ifstream in(*ca, std::ios::binary);
            pem.append("\n").append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
#endif
        std::string_view rest = pem;
        while (!rest.empty()) {
            auto const wrote = ::write(fd, rest.data(), rest.size());
            if (wrote <= 0) {
                return fail(ErrorKind::Io, "failed to initialise the TLS provider: cannot hold the trust roots");
            }
            rest.remove_prefix(static_cast<std::size_t>(wrote));
        }
        return file;
    }
    RootsFile(RootsFile&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    RootsFile& operator=(RootsFile&&) = delete;
    ~RootsFile() {
        if (m_fd >= 0) ::close(m_fd);
    }
    std::string path() const { return fmt::format("/proc/self/fd/{}", m_fd); }

private:
    explicit RootsFile(int fd) : m_fd(fd) {}
    int m_fd;
};

PushError error_of(PGconn* conn, PGresult const* result) {
    char const* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    // A connection that broke can still hand over the server's farewell (57P01 on a terminated
    // backend); that is a lost connection, not a refused statement.
    if (state != nullptr && PQstatus(conn) == CONNECTION_OK) {
        char const* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
        if (severity == nullptr) severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
        char const* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
        return PushError::rejected(fmt::format("{} {}: {}", severity != nullptr ? severity : "ERROR", state,
                                               primary != nullptr ? primary : ""));
    }
    auto text = joined_causes(PQerrorMessage(conn));
    if (text.empty() && result != nullptr) text = joined_causes(PQresultErrorMessage(result));
    if (text.empty()) text = "connection closed";
    return PushError::transport(scrub_connection_secrets(text));
}

std::string_view type_name(std::uint32_t oid) {
    switch (static_cast<PgType>(oid)) {
        case PgType::Int8:
            return "int8";
        case PgType::Text:
            return "text";
        case PgType::Json:
            return "json";
        case PgType::Varchar:
            return "varchar";
        case PgType::Jsonb:
            return "jsonb";
    }
    return "another type";
}

}  // namespace

// ---- rows ----

Result<std::size_t> PgRows::column_of(std::string_view name, std::initializer_list<PgType> accepted) const {
    for (std::size_t i = 0; i < m_columns.size(); ++i) {
        if (m_columns[i].name != name) continue;
        for (auto const type : accepted) {
            if (static_cast<std::uint32_t>(type) == m_columns[i].type) return i;
        }
        return fail(ErrorKind::Corrupt, fmt::format("error deserializing column {}: cannot read a value of type {}",
                                                    name, type_name(m_columns[i].type)));
    }
    return fail(ErrorKind::Corrupt, fmt::format("invalid column `{}`", name));
}

Result<std::optional<std::string>> PgRows::text(std::size_t row, std::string_view column) const {
    auto const index = TRY(column_of(column, {PgType::Text, PgType::Varchar}));
    return m_rows.at(row)[index];
}

Result<std::optional<std::string>> PgRows::json(std::size_t row, std::string_view column) const {
    auto const index = TRY(column_of(column, {PgType::Json, PgType::Jsonb}));
    return m_rows.at(row)[index];
}

Result<std::optional<std::int64_t>> PgRows::int8(std::size_t row, std::string_view column) const {
    auto const index = TRY(column_of(column, {PgType::Int8}));
    auto const& value = m_rows.at(row)[index];
    if (!value) return std::optional<std::int64_t>{};
    std::int64_t number = 0;
    auto const [end, error] = std::from_chars(value->data(), value->data() + value->size(), number);
    if (error != std::errc{} || end != value->data() + value->size()) {
        return fail(ErrorKind::Corrupt, fmt::format("error deserializing column {}: invalid int8", column));
    }
    return std::optional<std::int64_t>{number};
}

// ---- client ----

struct RemoteClient::Impl {
    PGconn* conn = nullptr;
    ~Impl() {
        if (conn != nullptr) PQfinish(conn);
    }
};

RemoteClient::RemoteClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
RemoteClient::~RemoteClient() = default;

bool RemoteClient::connected() const { return PQstatus(m_impl->conn) == CONNECTION_OK; }
int RemoteClient::backend_pid() const { return PQbackendPID(m_impl->conn); }

std::expected<PgRows, PushError> RemoteClient::execute(std::string_view sql, std::vector<PgParam> const& params) {
    std::vector<Oid> types;
    std::vector<char const*> values;
    types.reserve(params.size());
    values.reserve(params.size());
    for (auto const& param : params) {
        types.push_back(static_cast<Oid>(param.type));
        values.push_back(param.value ? param.value->c_str() : nullptr);
    }
    std::string const statement(sql);
    ResultPtr result(PQexecParams(m_impl->conn, statement.c_str(), static_cast<int>(params.size()), types.data(),
                                  values.data(), nullptr, nullptr, 0));
    auto const status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        return std::unexpected(error_of(m_impl->conn, result.get()));
    }
    std::vector<PgRows::Column> columns;
    int const fields = PQnfields(result.get());
    columns.reserve(static_cast<std::size_t>(fields));
    for (int i = 0; i < fields; ++i) {
        columns.push_back({PQfname(result.get(), i), PQftype(result.get(), i)});
    }
    std::vector<std::vector<std::optional<std::string>>> rows;
    int const tuples = PQntuples(result.get());
    rows.reserve(static_cast<std::size_t>(tuples));
    for (int r = 0; r < tuples; ++r) {
        auto& row = rows.emplace_back();
        row.reserve(static_cast<std::size_t>(fields));
        for (int c = 0; c < fields; ++c) {
            if (PQgetisnull(result.get(), r, c) != 0) {
                row.emplace_back();
            } else {
                row.emplace_back(std::string(PQgetvalue(result.get(), r, c),
                                             static_cast<std::size_t>(PQgetlength(result.get(), r, c))));
            }
        }
    }
    PgRows out(std::move(columns), std::move(rows));
    char const* affected = PQcmdTuples(result.get());
    if (affected != nullptr && *affected != '\0') out.affected = std::strtoll(affected, nullptr, 10);
    return out;
}

std::expected<void, PushError> RemoteClient::batch(std::string_view sql) {
    std::string const statement(sql);
    ResultPtr result(PQexec(m_impl->conn, statement.c_str()));
    auto const status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
        return std::unexpected(error_of(m_impl->conn, result.get()));
    }
    return {};
}

Result<std::unique_ptr<RemoteClient>> connect_client(std::string_view connection_string) {
    std::string const text(connection_string);
    auto const host = connection_host(text);
    char* parse_error = nullptr;
    PQconninfoOption* options = PQconninfoParse(text.c_str(), &parse_error);
    if (options == nullptr) {
        std::string message = parse_error != nullptr ? trimmed(parse_error) : "invalid connection string";
        if (parse_error != nullptr) PQfreemem(parse_error);
        return fail(ErrorKind::InvalidInput,
                    fmt::format("{} [host={}]", scrub_connection_secrets(message, text), host));
    }
    std::vector<std::pair<std::string, std::string>> settings;
    bool has_timeout = false;
    std::string sslmode = "prefer";
    for (auto* option = options; option->keyword != nullptr; ++option) {
        if (option->val == nullptr) continue;
        std::string_view const key = option->keyword;
        if (key == "sslmode") {
            sslmode = option->val;
            continue;
        }
        if (key == "sslrootcert") continue;  // only our roots
        if (key == "connect_timeout") has_timeout = true;
        settings.emplace_back(std::string(key), std::string(option->val));
    }
    PQconninfoFree(options);
    if (!has_timeout) settings.emplace_back("connect_timeout", std::string(kDefaultConnectTimeout));

    std::optional<RootsFile> roots;
    if (sslmode == "disable") {
        settings.emplace_back("sslmode", "disable");
    } else {
        // prefer and allow could fall back to plain text; require and verify-ca check no host name.
        auto made = RootsFile::make();
        if (!made) return fail(std::move(made).error());
        roots.emplace(std::move(*made));
        settings.emplace_back("sslmode", "verify-full");
        settings.emplace_back("sslrootcert", roots->path());
    }
    std::vector<char const*> keys;
    std::vector<char const*> values;
    for (auto const& [key, value] : settings) {
        keys.push_back(key.c_str());
        values.push_back(value.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);

    auto impl = std::make_unique<RemoteClient::Impl>();
    impl->conn = PQconnectdbParams(keys.data(), values.data(), 0);
    roots.reset();
    if (impl->conn == nullptr) return fail(ErrorKind::Network, fmt::format("out of memory [host={}]", host));
    if (PQstatus(impl->conn) != CONNECTION_OK) {
        auto message = scrub_connection_secrets(joined_causes(PQerrorMessage(impl->conn)), text);
        return fail(ErrorKind::Network, fmt::format("{} [host={}]", message, host));
    }
    PQsetNoticeProcessor(impl->conn, ignore_notice, nullptr);
    std::unique_ptr<RemoteClient> client(new RemoteClient(std::move(impl)));
    if (auto set = client->batch("SET client_min_messages = warning"); !set) {
        sync_log().debug("[HistorySync] failed to set client_min_messages: {}", set.error().text);
    }
    if (auto set = client->batch(fmt::format("SET statement_timeout = {}; SET idle_in_transaction_session_timeout = {}",
                                             kSessionTimeoutMs, kSessionTimeoutMs));
        !set)
        sync_log().debug("[HistorySync] failed to set session timeouts: {}", set.error().text);
    return client;
}

// ---- texts ----

std::string connection_host(std::string_view connection_string) {
    auto const whole = unicode::trim(connection_string);
    std::string_view s = whole;
    for (std::string_view const scheme : {"postgres://", "postgresql://"}) {
        if (!s.starts_with(scheme)) continue;
        s.remove_prefix(scheme.size());
        if (auto const at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
        auto const end = s.find_first_of("/?");
        return std::string(end == std::string_view::npos ? s : s.substr(0, end));
    }
    std::size_t pos = 0;
    while (pos < s.size()) {
        while (pos < s.size() && is_space(s[pos])) {
            ++pos;
        }
        auto end = pos;
        while (end < s.size() && !is_space(s[end])) {
            ++end;
        }
        auto const word = s.substr(pos, end - pos);
        if (word.size() >= 5 && word.starts_with("host=")) return std::string(word.substr(5));
        pos = end;
    }
    return "<unknown>";
}

bool is_refreshable_postgres_error_text(std::string_view text) {
    if (text.find("28P01") != std::string_view::npos || text.find("57P03") != std::string_view::npos) return true;
    auto const lower = unicode::to_lower(text);
    return lower.find("password") != std::string::npos || lower.find("authentication") != std::string::npos;
}

namespace {

// The password as the string writes it: the URL's user info after its first ":", or the value of a
// password= word. libpq quotes such raw pieces in some parse errors ("invalid percent-encoded token").
std::vector<std::string> written_passwords(std::string_view connection_string) {
    std::vector<std::string> found;
    auto const whole = unicode::trim(connection_string);
    std::string_view s = whole;
    for (std::string_view const scheme : {"postgres://", "postgresql://"}) {
        if (!s.starts_with(scheme)) continue;
        s.remove_prefix(scheme.size());
        auto const at = s.rfind('@');
        if (at == std::string_view::npos) return found;
        auto const userinfo = s.substr(0, at);
        if (auto const colon = userinfo.find(':'); colon != std::string_view::npos && colon + 1 < userinfo.size()) {
            found.emplace_back(userinfo.substr(colon + 1));
        }
        return found;
    }
    std::size_t from = 0;
    while ((from = s.find("password", from)) != std::string_view::npos) {
        auto pos = from + 8;
        while (pos < s.size() && s[pos] == ' ') {
            ++pos;
        }
        if (pos < s.size() && s[pos] == '=') {
            ++pos;
            while (pos < s.size() && s[pos] == ' ') {
                ++pos;
            }
            auto end = pos;
            while (end < s.size() && !is_space(s[end])) {
                ++end;
            }
            if (end > pos) found.emplace_back(s.substr(pos, end - pos));
        }
        from = pos;
    }
    return found;
}

}  // namespace

std::string scrub_connection_secrets(std::string_view text, std::string_view connection_string) {
    auto out = scrub_connection_secrets(text);
    for (auto const& password : written_passwords(connection_string)) {
        std::size_t at = 0;
        while ((at = out.find(password, at)) != std::string::npos) {
            out.replace(at, password.size(), "***");
            at += 3;
        }
    }
    return out;
}

std::string scrub_connection_secrets(std::string_view text) {
    std::string out(text);
    // scheme://user:password@host: everything between the scheme and the last "@" of that word.
    for (std::string_view const scheme : {"postgresql://", "postgres://"}) {
        std::size_t from = 0;
        while ((from = out.find(scheme, from)) != std::string::npos) {
            auto const start = from + scheme.size();
            auto end = out.find_first_of(" \t\n\"'", start);
            if (end == std::string::npos) end = out.size();
            auto const at = out.rfind('@', end == 0 ? 0 : end - 1);
            if (at != std::string::npos && at >= start) {
                out.replace(start, at - start, "***");
                from = start + 3;
            } else {
                from = start;
            }
        }
    }
    // password=value, password = 'quoted value'
    std::size_t from = 0;
    auto const lower_out = [&] { return ascii_lower(out); };
    auto lower = lower_out();
    while ((from = lower.find("password", from)) != std::string::npos) {
        auto pos = from + 8;
        while (pos < out.size() && out[pos] == ' ') {
            ++pos;
        }
        if (pos >= out.size() || out[pos] != '=') {
            from += 8;
            continue;
        }
        ++pos;
        while (pos < out.size() && out[pos] == ' ') {
            ++pos;
        }
        auto end = pos;
        if (end < out.size() && out[end] == '\'') {
            ++end;
            while (end < out.size() && out[end] != '\'') {
                end += (out[end] == '\\' && end + 1 < out.size()) ? 2 : 1;
            }
            if (end < out.size()) ++end;
        } else {
            while (end < out.size() && !is_space(out[end]) && out[end] != '"') {
                ++end;
            }
        }
        out.replace(pos, end - pos, "***");
        lower = lower_out();
        from = pos + 3;
    }
    return out;
}

}  // namespace tavro::sync
