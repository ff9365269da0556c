/*
 * Answers JSON query requests by running them on a real PostgreSQL session and turning the result
 * back into JSON. The installed handler checks the key and the shape of the body, then passes it
 * to run, which notes the body and copies the connection settings under the mutex. From there run
 * works without the lock, on a connection of its own: session setup, optional BEGIN, query,
 * COMMIT, with the first failure ending in an error reply. No session state carries over between
 * requests.
 */
#include "support/tavro_db_query_route.hpp"

#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace tavro::support {
namespace {

// libpq wants PQfinish even for a connection that failed to open. Closing also rolls back a
// transaction left open by an early return.
struct ConnectionCloser {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct ResultClearer {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Connection = std::unique_ptr<PGconn, ConnectionCloser>;
using QueryOutcome = std::unique_ptr<PGresult, ResultClearer>;

Reply error_reply(int status, std::string const& text) {
    return Reply::json(status, nlohmann::json{{"error", text}}.dump());
}

// An empty query counts as success: ";" gives 200 with no columns and a row_count of 0.
bool succeeded(PGresult const* result) {
    auto const status = PQresultStatus(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY;
}

// The server's text of a failed step, or nullopt when it went through.
std::optional<std::string> exec_step(PGconn* connection, std::string const& sql) {
    // PQexec can return null, for instance when out of memory; the text then comes from the
    // connection.
    QueryOutcome result(PQexec(connection, sql.c_str()));
    if (result && succeeded(result.get())) return std::nullopt;
    return std::string(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection));
}

}  // namespace

std::shared_ptr<TavroDbQueryRoute> TavroDbQueryRoute::install(VendorStandIn& vendor, std::string api_key) {
    std::shared_ptr<TavroDbQueryRoute> route(new TavroDbQueryRoute(std::move(api_key)));
    // The handler holds a share of the route, so the route lives as long as the handler is kept,
    // even if the caller drops its pointer.
    vendor.serve_tavro_db_queries([route](RecordedRequest const& request) {
        if (request.bearer() != route->m_api_key) return error_reply(401, "invalid api key");
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) return error_reply(400, "body is not a JSON object");
        return route->run(body);
    });
    return route;
}

void TavroDbQueryRoute::add_database(std::string database, std::string conninfo) {
    std::lock_guard lock(m_mutex);
    m_databases[std::move(database)] = std::move(conninfo);
}

void TavroDbQueryRoute::set_session_setup(std::string sql) {
    std::lock_guard lock(m_mutex);
    m_session_setup = std::move(sql);
}

std::vector<nlohmann::json> TavroDbQueryRoute::bodies() const {
    std::lock_guard lock(m_mutex);
    return m_bodies;
}

Reply TavroDbQueryRoute::run(nlohmann::json const& body) {
    std::string conninfo;
    std::string setup;
    {
        std::lock_guard lock(m_mutex);
        // Recorded before the lookup, so bodies() also shows requests that end in an error reply
        // below.
        m_bodies.push_back(body);
        auto found = m_databases.find(body.value("database", ""));
        if (found == m_databases.end()) return error_reply(404, "database not found");
        conninfo = found->second;
        setup = m_session_setup;
    }
    if (!body.contains("query") || !body["query"].is_string()) return error_reply(400, "query is required");
    std::string const query = body["query"].get<std::string>();
    bool const read_only = body.value("read_only", false);

    Connection connection(PQconnectdb(conninfo.c_str()));
    if (!connection || PQstatus(connection.get()) != CONNECTION_OK) {
        return error_reply(503, std::string("failed to connect to target database: ") +
                                    (connection ? PQerrorMessage(connection.get()) : "out of memory"));
    }
    // Sent apart from the query because PostgreSQL parses a whole query string before running it:
    // a SET in the same string would come too late for its literals.
    if (!setup.empty()) {
        if (auto failed = exec_step(connection.get(), setup)) return error_reply(500, *failed);
    }
    if (read_only) {
        if (auto failed = exec_step(connection.get(), "BEGIN READ ONLY")) return error_reply(500, *failed);
    }
    // Of a script only the last result comes back: "SELECT 1; SELECT 2" gives the single row
    // ["2"].
    QueryOutcome result(PQexec(connection.get(), query.c_str()));
    if (!result || !succeeded(result.get())) {
        std::string text = result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection.get());
        return error_reply(400, text);
    }
    if (read_only) {
        // The result is already in client memory, so it stays readable after COMMIT.
        if (auto failed = exec_step(connection.get(), "COMMIT")) return error_reply(500, *failed);
    }
    nlohmann::json columns = nlohmann::json::array();
    nlohmann::json rows = nlohmann::json::array();
    std::uint64_t row_count = 0;
    if (PQresultStatus(result.get()) == PGRES_TUPLES_OK) {
        int const width = PQnfields(result.get());
        int const height = PQntuples(result.get());
        for (int column = 0; column < width; ++column)
            columns.push_back(PQfname(result.get(), column));
        for (int at = 0; at < height; ++at) {
            nlohmann::json cells = nlohmann::json::array();
            for (int column = 0; column < width; ++column) {
                // PQgetvalue gives an empty string for NULL, so this test is what keeps NULL and
                // '' apart.
                if (PQgetisnull(result.get(), at, column)) {
                    cells.push_back(nullptr);
                } else {
                    cells.push_back(std::string(PQgetvalue(result.get(), at, column),
                                                static_cast<std::size_t>(PQgetlength(result.get(), at, column))));
                }
            }
            rows.push_back(std::move(cells));
        }
        row_count = static_cast<std::uint64_t>(height);
    } else {
        // An UPDATE of three rows gives "3"; CREATE TABLE gives "", which becomes 0.
        char const* affected = PQcmdTuples(result.get());
        row_count = affected != nullptr && *affected != '\0' ? std::strtoull(affected, nullptr, 10) : 0;
    }
    nlohmann::json const data{{"columns", std::move(columns)}, {"row_count", row_count}, {"rows", std::move(rows)}};
    return Reply::json(200, nlohmann::json{{"data", data}}.dump());
}

}  // namespace tavro::support
