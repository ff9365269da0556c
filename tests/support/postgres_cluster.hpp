#pragma once
// The throw-away PostgreSQL cluster of scripts/with-postgres (loopback, private port, scram-sha-256,
// TLS from the test CA), and a database of its own per test: a new database and login role, dropped
// with their connections when the test ends. Test SQL goes over TLS as the role or as the superuser.
//
//   TAVRO_REQUIRE_POSTGRES();
//   auto db = support::TestDatabase::create();
//   vendor->set_connection_string("prj", "main", db->url());
//   auto rows = db->query("SELECT count(*) FROM tavro_desktop.messages");
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tavro::support {

struct PostgresCluster {
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    std::string password;
    std::string ca_file;
};

// The cluster the tests run beside; nothing outside scripts/with-postgres.
std::optional<PostgresCluster> postgres_cluster();

// A test that needs the cluster fails (never skips) without it.
#define TAVRO_REQUIRE_POSTGRES()                                                             \
    do {                                                                                     \
        if (!::tavro::support::postgres_cluster())                                           \
            GTEST_FAIL() << "run the tests under scripts/with-postgres (scripts/test does)"; \
    } while (false)

using SqlRows = std::vector<std::vector<std::optional<std::string>>>;

class TestDatabase {
public:
    // Throws std::runtime_error when the cluster is missing or refuses.
    static std::unique_ptr<TestDatabase> create();
    ~TestDatabase();
    TestDatabase(TestDatabase const&) = delete;
    TestDatabase& operator=(TestDatabase const&) = delete;

    std::string const& name() const { return m_name; }
    std::string const& role() const { return m_role; }
    std::string const& password() const { return m_password; }
    std::uint16_t port() const;

    // "postgresql://{role}:{password}@{host}:{port}/{name}?sslmode={sslmode}".
    std::string url(std::string_view sslmode = "verify-full", std::string_view host = "localhost",
                    std::optional<std::uint16_t> port = std::nullopt, std::string_view password = {}) const;

    enum class As { Owner, Superuser };
    // Runs `sql` (several statements allowed) and answers the last result's rows; throws with the
    // server's text on failure.
    SqlRows query(std::string_view sql, As as = As::Owner) const;
    std::int64_t count(std::string_view sql) const;  // the first column of the one row, as a number
    // Ends every other connection of the role to this database (pg_terminate_backend).
    int terminate_connections() const;

private:
    TestDatabase() = default;
    std::string m_name;
    std::string m_role;
    std::string m_password;
};

}  // namespace tavro::support
