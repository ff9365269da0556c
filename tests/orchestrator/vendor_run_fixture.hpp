#pragma once
// An application wired for the orchestrator's vendor calls: the vendor stand-in with a live
// session, profile kProfileId signed in, a shared "chat.db" holding conversation "c1" owned by it and
// "c-orphan" owned by nobody, and one HTTP client.
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/channel.hpp"
#include "core/http_client.hpp"
#include "core/state_registry.hpp"
#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "orchestrator/types.hpp"
#include "support/vendor_stand_in.hpp"

namespace tavro::orchestrator::vendor_run {

inline constexpr std::string_view kProfileId = "0b7e9c1a-1111-4222-8333-444455556666";
inline constexpr std::string_view kChatPath = "/publishers/tavro-models/chat/completions";

class VendorRunTest : public testing::Test {
protected:
    void SetUp() override {
        vendor->set_session({.access_token = "a0", .refresh_token = "r0", .session_id = std::nullopt});
        app.sign_in(std::string(kProfileId), "a0", "r0");
        database::DbOpenOptions options;
        options.path = app.credentials().paths().data_dir() / "chat.db";
        auto pool = database::DbPool::open(options);
        ASSERT_TRUE(pool) << pool.error().message;
        auto inserted = (*pool)->with_connection([](database::Db& db) -> Result<std::int64_t> {
            return db.execute(
                "INSERT INTO conversations (id, profile_id, title, created_at, updated_at) VALUES "
                "('c1', ?1, 't', 1, 1), ('c-orphan', NULL, 't', 1, 1)",
                std::string(kProfileId));
        });
        ASSERT_TRUE(inserted) << inserted.error().message;
        pool_ = std::shared_ptr<database::DbPool>(std::move(*pool));
        ASSERT_TRUE(app.handle().states().put(pool_));
        auto client = http::HttpClient::create(app.runtime().executor());
        ASSERT_TRUE(client);
        this->client = std::shared_ptr<http::HttpClient>(std::move(*client));
    }

    template <class T>
    std::future<T> start(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(app.runtime().executor(), std::move(task), boost::asio::use_future);
    }

    // The JSON bodies of the chat requests, in arrival order.
    std::vector<nlohmann::json> chat_bodies() const {
        std::vector<nlohmann::json> bodies;
        for (auto const& request : vendor->chat_requests())
            bodies.push_back(nlohmann::json::parse(request.body));
        return bodies;
    }

    // Each queued event as its wire JSON, in order.
    static std::vector<nlohmann::json> drain(Receiver<WorkerEvent>& events) {
        std::vector<nlohmann::json> out;
        while (auto event = events.try_receive())
            out.push_back(nlohmann::json::parse(to_ordered_json(*event).dump()));
        return out;
    }

    std::unique_ptr<support::VendorStandIn> vendor = support::VendorStandIn::start();
    support::VendorApp app;
    std::shared_ptr<database::DbPool> pool_;
    std::shared_ptr<http::HttpClient> client;
};

}  // namespace tavro::orchestrator::vendor_run
