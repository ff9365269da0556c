#pragma once
// The vendor's hosted-database query publisher for the backend tests: POST
// /publishers/tavro-db/query on a VendorStandIn, each statement run on a real PostgreSQL through
// libpq's simple-query protocol (so a script of several statements runs as one), as the publisher
// would. The request's "database" picks one of the databases the test added; read-only queries
// run inside BEGIN READ ONLY ... COMMIT. Replies: {"data": {"columns", "row_count", "rows"}}
// with every cell as text (NULL as null); a server error is 400 {"error": the server's text}; an
// unknown database is 404; a bearer other than the key is 401.
//
//   auto route = TavroDbQueryRoute::install(*vendor, "skill-key");
//   route->add_database("claude_agent_prefs", db->url());
//   vendor->script("POST", std::string(VendorStandIn::kTavroDbQueryPath), Reply::json(503, "{}"));
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/vendor_stand_in.hpp"

namespace tavro::support {

class TavroDbQueryRoute {
public:
    static std::shared_ptr<TavroDbQueryRoute> install(VendorStandIn& vendor, std::string api_key);

    // Requests naming `database` run on the database of `conninfo` (a libpq URL or key=value text).
    void add_database(std::string database, std::string conninfo);
    // Run on each new connection before the statement; "SET standard_conforming_strings = on" by
    // default, so the server's own default plays no part unless a test changes it.
    void set_session_setup(std::string sql);
    // The request bodies received, in order.
    std::vector<nlohmann::json> bodies() const;

    // Runs one request body (the route's work, without HTTP).
    Reply run(nlohmann::json const& body);

private:
    TavroDbQueryRoute(std::string api_key) : m_api_key(std::move(api_key)) {}

    std::string m_api_key;
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_databases;
    std::string m_session_setup = "SET standard_conforming_strings = on";
    std::vector<nlohmann::json> m_bodies;
};

}  // namespace tavro::support
