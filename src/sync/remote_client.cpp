#include "sync/remote_client.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "sync/nul_free.hpp"
#include "sync/sync_log.hpp"
#include "sync/trust_roots.hpp"
#ifdef TAVRO_TEST_BUILD
#include "core/service_urls.hpp"
#endif

namespace tavro::sync {

namespace {

constexpr int kSessionTimeoutMs = 300'000;
// This libpq's PQcancel has no limit of its own (it connects and waits for the server to close),
// so each runs on a thread of its own that nobody waits for; past this many still hanging, an
// expiry only closes its connection.
constexpr int kMaxHangingCancels = 4;
std::atomic<int> g_hanging_cancels{0};

using Steady = std::chrono::steady_clock;

std::mutex g_deadlines_mutex;
std::optional<RemoteDeadlines> g_deadlines_override;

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

RemoteDeadlines remote_deadlines() {
    std::lock_guard lock(g_deadlines_mutex);
    return g_deadlines_override.value_or(RemoteDeadlines{});
}

#ifdef TAVRO_TEST_BUILD
void set_remote_deadlines_for_testing(std::optional<RemoteDeadlines> deadlines) {
    std::lock_guard lock(g_deadlines_mutex);
    g_deadlines_override = deadlines;
}
#endif

namespace {

enum class Waited { Ready, Expired, Failed };

// Waits until the socket can take `events` or `until` passes.
Waited wait_on_socket(PGconn* conn, short events, Steady::time_point until) {
    int const fd = PQsocket(conn);
    if (fd < 0) return Waited::Failed;
    while (true) {
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(until - Steady::now()).count();
        if (left <= 0) return Waited::Expired;
        pollfd one{fd, events, 0};
        int const ready = ::poll(&one, 1, static_cast<int>(std::min<std::int64_t>(left, 60'000)));
        if (ready > 0) return Waited::Ready;
        if (ready < 0 && errno != EINTR) return Waited::Failed;
    }
}

void cancel_aside(PGconn* conn) {
    if (g_hanging_cancels.load() >= kMaxHangingCancels) return;
    PGcancel* cancel = PQgetCancel(conn);
    if (cancel == nullptr) return;
    ++g_hanging_cancels;
    try {
        std::thread([cancel] {
            char ignored[256];
            (void)PQcancel(cancel, ignored, sizeof ignored);
            PQfreeCancel(cancel);
            --g_hanging_cancels;
        }).detach();
    } catch (std::system_error const&) {
        PQfreeCancel(cancel);
        --g_hanging_cancels;
    }
}

std::string seconds_text(std::int64_t ms) { return fmt::format("{} s", (ms + 999) / 1000); }

// One parameter as PostgreSQL's binary form, so each goes with its length.
std::optional<std::string> binary_value(PgParam const& param) {
    if (!param.value) return std::nullopt;
    auto const& value = *param.value;
    switch (param.type) {
        case PgType::Int8: {
            std::int64_t number = 0;
            auto const [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
            if (error != std::errc{} || end != value.data() + value.size()) return std::nullopt;
            std::string bytes(8, '\0');
            auto const bits = static_cast<std::uint64_t>(number);
            for (int i = 0; i < 8; ++i)
                bytes[static_cast<std::size_t>(i)] = static_cast<char>((bits >> (56 - 8 * i)) & 0xFF);
            return bytes;
        }
        case PgType::Jsonb:
            return "\x01" + json_without_nul(value);  // jsonb's binary form: version 1, then the text
        case PgType::Json:
            return json_without_nul(value);
        case PgType::Text:
        case PgType::Varchar:
            return text_without_nul(value);
    }
    return text_without_nul(value);
}

}  // namespace

struct RemoteClient::Impl {
    PGconn* conn = nullptr;
    RemoteDeadlines deadlines;
    std::optional<std::string> closed_because;  // set once a limit expired

    ~Impl() {
        if (conn != nullptr) PQfinish(conn);
    }

    // Cancels what runs, closes the connection and answers why.
    PushError expire(std::string text) {
        cancel_aside(conn);
        PQfinish(conn);
        conn = nullptr;
        closed_because = text;
        return PushError::transport(std::move(text));
    }

    std::optional<PushError> unusable() const {
        if (closed_because) return PushError::transport(*closed_because);
        if (conn == nullptr) return PushError::transport("connection closed");
        return std::nullopt;
    }

    // Sends what libpq holds and reads every result of the statement just sent, under the read and
    // statement limits. The first error result wins; else the last result.
    std::expected<ResultPtr, PushError> finish_statement() {
        auto const started = Steady::now();
        auto const all_over = started + std::chrono::milliseconds(deadlines.statement_ms);
        auto silent_until = started + std::chrono::milliseconds(deadlines.read_ms);
        auto wait = [&](short events) -> std::optional<PushError> {
            auto const until = std::min(all_over, silent_until);
            switch (wait_on_socket(conn, events, until)) {
                case Waited::Ready:
                    silent_until = Steady::now() + std::chrono::milliseconds(deadlines.read_ms);
                    return std::nullopt;
                case Waited::Expired:
                    if (Steady::now() >= all_over) {
                        return expire(fmt::format("the remote history database did not finish a statement within {}",
                                                  seconds_text(deadlines.statement_ms)));
                    }
                    return expire(fmt::format("the remote history database sent nothing for {}",
                                              seconds_text(deadlines.read_ms)));
                case Waited::Failed:
                    break;
            }
            return error_of(conn, nullptr);
        };
        while (true) {
            int const flushed = PQflush(conn);
            if (flushed < 0) return std::unexpected(error_of(conn, nullptr));
            if (flushed == 0) break;
            if (auto failed = wait(POLLOUT | POLLIN)) return std::unexpected(std::move(*failed));
            if (PQconsumeInput(conn) == 0) return std::unexpected(error_of(conn, nullptr));
        }
        ResultPtr kept;
        bool kept_error = false;
        while (true) {
            while (PQisBusy(conn) != 0) {
                if (auto failed = wait(POLLIN)) return std::unexpected(std::move(*failed));
                if (PQconsumeInput(conn) == 0) return std::unexpected(error_of(conn, nullptr));
            }
            ResultPtr next(PQgetResult(conn));
            if (!next) break;
            auto const status = PQresultStatus(next.get());
            bool const is_error =
                status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY;
            if (kept_error) continue;
            kept = std::move(next);
            kept_error = is_error;
        }
        if (!kept) return std::unexpected(error_of(conn, nullptr));
        return kept;
    }
};

RemoteClient::RemoteClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
RemoteClient::~RemoteClient() = default;

bool RemoteClient::connected() const { return m_impl->conn != nullptr && PQstatus(m_impl->conn) == CONNECTION_OK; }
int RemoteClient::backend_pid() const { return m_impl->conn != nullptr ? PQbackendPID(m_impl->conn) : 0; }

std::expected<PgRows, PushError> RemoteClient::execute(std::string_view sql, std::vector<PgParam> const& params) {
    if (auto closed = m_impl->unusable()) return std::unexpected(std::move(*closed));
    std::vector<Oid> types;
    std::vector<std::optional<std::string>> encoded;
    std::vector<char const*> values;
    std::vector<int> lengths;
    std::vector<int> const formats(params.size(), 1);
    types.reserve(params.size());
    encoded.reserve(params.size());
    for (auto const& param : params) {
        types.push_back(static_cast<Oid>(param.type));
        encoded.push_back(binary_value(param));
        if (param.value && !encoded.back()) {
            return std::unexpected(PushError::rejected(fmt::format("invalid int8 parameter: {}", *param.value)));
        }
    }
    for (auto const& value : encoded) {
        values.push_back(value ? value->data() : nullptr);
        lengths.push_back(value ? static_cast<int>(value->size()) : 0);
    }
    std::string const statement(sql);
    if (PQsendQueryParams(m_impl->conn, statement.c_str(), static_cast<int>(params.size()), types.data(), values.data(),
                          lengths.data(), formats.data(), 0) == 0) {
        return std::unexpected(error_of(m_impl->conn, nullptr));
    }
    auto finished = m_impl->finish_statement();
    if (!finished) return std::unexpected(std::move(finished).error());
    ResultPtr result = std::move(*finished);
    auto const status = PQresultStatus(result.get());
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
    if (auto closed = m_impl->unusable()) return std::unexpected(std::move(*closed));
    std::string const statement(sql);
    if (PQsendQuery(m_impl->conn, statement.c_str()) == 0) return std::unexpected(error_of(m_impl->conn, nullptr));
    auto finished = m_impl->finish_statement();
    if (!finished) return std::unexpected(std::move(finished).error());
    auto const status = PQresultStatus(finished->get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
        return std::unexpected(error_of(m_impl->conn, finished->get()));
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
    std::string sslmode = "prefer";
    for (auto* option = options; option->keyword != nullptr; ++option) {
        if (option->val == nullptr) continue;
        std::string_view const key = option->keyword;
        if (key == "sslmode") {
            sslmode = option->val;
            continue;
        }
        if (key == "sslrootcert") continue;  // only our roots
        // The client's connect limit holds, whatever the string says; no GSS encryption, which
        // would carry the session without TLS and past the pinned roots.
        if (key == "connect_timeout" || key == "gssencmode") continue;
        settings.emplace_back(std::string(key), std::string(option->val));
    }
    PQconninfoFree(options);
    settings.emplace_back("gssencmode", "disable");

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
    impl->deadlines = remote_deadlines();
    auto const give_up_at = Steady::now() + std::chrono::milliseconds(impl->deadlines.connect_ms);
    impl->conn = PQconnectStartParams(keys.data(), values.data(), 0);
    if (impl->conn == nullptr) return fail(ErrorKind::Network, fmt::format("out of memory [host={}]", host));
    auto failed = [&] {
        auto message = scrub_connection_secrets(joined_causes(PQerrorMessage(impl->conn)), text);
        if (message.empty()) message = "connection failed";
        // A refused login is worth a fresh string; the text says so only in words while connecting.
        auto const kind = unicode::to_lower(message).find("authentication") != std::string::npos
                              ? ErrorKind::Unauthorized
                              : ErrorKind::Network;
        return fail(kind, fmt::format("{} [host={}]", message, host));
    };
    if (PQstatus(impl->conn) == CONNECTION_BAD) return failed();
    auto polled = PGRES_POLLING_WRITING;
    while (polled != PGRES_POLLING_OK) {
        if (polled == PGRES_POLLING_FAILED) return failed();
        short const events = polled == PGRES_POLLING_READING ? POLLIN : POLLOUT;
        auto const waited = wait_on_socket(impl->conn, events, give_up_at);
        if (waited == Waited::Expired) {
            return fail(ErrorKind::Timeout,
                        fmt::format("could not connect to the remote history database within {} [host={}]",
                                    seconds_text(impl->deadlines.connect_ms), host));
        }
        if (waited == Waited::Failed) return failed();
        polled = PQconnectPoll(impl->conn);
    }
    roots.reset();
    if (PQsetnonblocking(impl->conn, 1) != 0) return failed();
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
    // A server report reads "{severity} {state}: ..." wherever a step quotes it.
    for (std::string_view const severity : {"ERROR ", "FATAL ", "PANIC "}) {
        for (std::string_view const state : {"28P01:", "28000:", "57P03:"}) {
            if (text.find(fmt::format("{}{}", severity, state)) != std::string_view::npos) return true;
        }
    }
    // connect_client's own failure: "{libpq's text} [host={}]".
    bool const failed_connecting = text.ends_with("]") && text.find(" [host=") != std::string_view::npos;
    return failed_connecting && unicode::to_lower(text).find("authentication") != std::string::npos;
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
