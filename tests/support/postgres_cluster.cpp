/*
 * Gives each test a database and login role with unique names on the cluster described by
 * environment variables. Creating and dropping go through a superuser connection to the "postgres"
 * database, and test SQL through a new connection to the test's own database. Both use pg_open for
 * a TLS connection and pg_run for the results, and failures there become std::runtime_error.
 */
#include "support/postgres_cluster.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

namespace tavro::support {

namespace {

// Two digits per byte, so 3 bytes give 6 characters.
std::string pg_random_hex(std::size_t bytes) {
    std::random_device device;
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i)
        out += fmt::format("{:02x}", device() & 0xFF);
    return out;
}

// Owns the connection. libpq wants PQfinish even after a failed connect, so the handle is wrapped
// before its status is checked.
struct PgConnection {
    PGconn* conn = nullptr;
    ~PgConnection() {
        if (conn != nullptr) PQfinish(conn);
    }
};

// Replaces libpq's default processor, which prints notices to stderr.
void pg_ignore_notice(void*, char const*) {}

std::unique_ptr<PgConnection> pg_open(PostgresCluster const& cluster, std::string const& user,
                                      std::string const& password, std::string const& database) {
    // values only holds pointers, so this string has to live until the connect call returns.
    auto const port = std::to_string(cluster.port);
    // keys and values are read in parallel up to the nullptr, so an entry added to one needs its
    // partner at the same position in the other.
    char const* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", "sslrootcert", "connect_timeout",
                          nullptr};
    char const* values[] = {"localhost",
                            port.c_str(),
                            user.c_str(),
                            password.c_str(),
                            database.c_str(),
                            "verify-full",
                            cluster.ca_file.c_str(),
                            "10",
                            nullptr};
    auto connection = std::make_unique<PgConnection>();
    connection->conn = PQconnectdbParams(keys, values, 0);
    if (PQstatus(connection->conn) != CONNECTION_OK)
        throw std::runtime_error(std::string("test database: ") + PQerrorMessage(connection->conn));
    PQsetNoticeProcessor(connection->conn, pg_ignore_notice, nullptr);
    return connection;
}

SqlRows pg_run(PgConnection& connection, std::string_view sql) {
    // libpq needs a terminated string, which a string_view does not promise.
    std::string const text(sql);
    if (PQsendQuery(connection.conn, text.c_str()) == 0)
        throw std::runtime_error(std::string("test database: ") + PQerrorMessage(connection.conn));
    SqlRows rows;
    std::string error;
    // Results are read until PQgetResult returns null, even after an error, because the connection
    // stays busy until then. The first error is kept and thrown after the loop, when every result
    // has been cleared.
    while (PGresult* result = PQgetResult(connection.conn)) {
        auto const status = PQresultStatus(result);
        if (status == PGRES_TUPLES_OK) {
            // Later rows replace earlier ones: "SELECT 1; SELECT 2" answers 2. A command without
            // rows leaves them alone, so "SELECT 1; DROP TABLE t" still answers 1.
            rows.clear();
            for (int r = 0; r < PQntuples(result); ++r) {
                auto& row = rows.emplace_back();
                for (int c = 0; c < PQnfields(result); ++c)
                    row.push_back(PQgetisnull(result, r, c) != 0
                                      ? std::nullopt
                                      : std::optional<std::string>(PQgetvalue(result, r, c)));
            }
        } else if (status != PGRES_COMMAND_OK && error.empty()) {
            error = PQresultErrorMessage(result);
        }
        PQclear(result);
    }
    if (!error.empty()) throw std::runtime_error("test database: " + error);
    return rows;
}

// Adds the quotes and nothing else, so the text must contain no quote; the one caller passes hex
// digits.
std::string pg_quoted_literal(std::string_view text) { return "'" + std::string(text) + "'"; }

}  // namespace

// Reads the environment on each call. An unset and an empty variable count the same, and one
// missing value means no cluster; a port that is not a number makes stoi throw.
std::optional<PostgresCluster> postgres_cluster() {
    auto const env = [](char const* name) -> std::optional<std::string> {
        char const* value = std::getenv(name);
        if (value == nullptr || *value == '\0') return std::nullopt;
        return std::string(value);
    };
    auto host = env("TAVRO_TEST_PG_HOST");
    auto port = env("TAVRO_TEST_PG_PORT");
    auto user = env("TAVRO_TEST_PG_USER");
    auto password = env("TAVRO_TEST_PG_PASSWORD");
    auto ca = env("TAVRO_TEST_PG_CA_FILE");
    if (!host || !port || !user || !password || !ca) return std::nullopt;
    return PostgresCluster{*host, static_cast<std::uint16_t>(std::stoi(*port)), *user, *password, *ca};
}

std::unique_ptr<TestDatabase> TestDatabase::create() {
    auto const cluster = postgres_cluster();
    if (!cluster) throw std::runtime_error("test database: not under scripts/with-postgres");
    static std::atomic<int> counter{0};
    // Made before any SQL runs, so if CREATE DATABASE fails the destructor still drops the role.
    // The constructor is private, which rules out make_unique.
    std::unique_ptr<TestDatabase> db(new TestDatabase());
    // Process id, counter and random digits keep parallel processes and tests in one process
    // apart, as in "4711_1_a3f09c". Only lower-case letters, digits and underscores occur, so the
    // names need no quoting in SQL.
    auto const suffix = fmt::format("{}_{}_{}", ::getpid(), ++counter, pg_random_hex(3));
    db->m_name = "hist_" + suffix;
    db->m_role = "sync_" + suffix;
    db->m_password = pg_random_hex(12);
    auto admin = pg_open(*cluster, cluster->user, cluster->password, "postgres");
    // The role comes first because the database names it as owner.
    pg_run(*admin, fmt::format("CREATE ROLE {} LOGIN PASSWORD {}", db->m_role, pg_quoted_literal(db->m_password)));
    pg_run(*admin, fmt::format("CREATE DATABASE {} OWNER {}", db->m_name, db->m_role));
    return db;
}

TestDatabase::~TestDatabase() {
    try {
        auto const cluster = postgres_cluster();
        if (!cluster) return;
        auto admin = pg_open(*cluster, cluster->user, cluster->password, "postgres");
        // The database goes before the role, since PostgreSQL refuses to drop a role that still
        // owns one. FORCE ends sessions that are still open.
        pg_run(*admin, fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", m_name));
        pg_run(*admin, fmt::format("DROP ROLE IF EXISTS {}", m_role));
    } catch (std::exception const&) {
        // The cluster goes at the end of the run anyway.
    }
}

// Relies on the variables that create() found still being set.
std::uint16_t TestDatabase::port() const { return postgres_cluster()->port; }

std::string TestDatabase::url(std::string_view sslmode, std::string_view host, std::optional<std::uint16_t> port,
                              std::string_view password) const {
    // An empty password argument selects the role's own password. The parts are inserted as given,
    // without percent-encoding.
    return fmt::format("postgresql://{}:{}@{}:{}/{}?sslmode={}", m_role, password.empty() ? m_password : password, host,
                       port.value_or(this->port()), m_name, sslmode);
}

SqlRows TestDatabase::query(std::string_view sql, As as) const {
    auto const cluster = postgres_cluster();
    if (!cluster) throw std::runtime_error("test database: not under scripts/with-postgres");
    // Each call opens its own connection, so temporary tables, settings and open transactions do
    // not carry over to the next.
    auto connection = as == As::Owner ? pg_open(*cluster, m_role, m_password, m_name)
                                      : pg_open(*cluster, cluster->user, cluster->password, m_name);
    return pg_run(*connection, sql);
}

std::int64_t TestDatabase::count(std::string_view sql) const {
    auto const rows = query(sql);
    // Anything but exactly one row with a non-null first column throws, so a wrong query is not
    // mistaken for 0.
    if (rows.size() != 1 || rows[0].empty() || !rows[0][0]) throw std::runtime_error("test database: no count");
    return std::stoll(*rows[0][0]);
}

int TestDatabase::terminate_connections() const {
    // Runs as the superuser, so the session doing the work belongs to another role than the ones
    // it ends.
    auto const rows =
        query(fmt::format("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = '{}' AND "
                          "usename = '{}' AND pid <> pg_backend_pid()",
                          m_name, m_role),
              As::Superuser);
    return rows.empty() || !rows[0][0] ? 0 : std::stoi(*rows[0][0]);
}

}  // namespace tavro::support
