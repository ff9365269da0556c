// The exit's revocation of every lease: the exit waits for the vendor's answer when it comes in
// time, and still goes on when the vendor never answers.
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "database/connection.hpp"
#include "leases/lease_manager.hpp"
#include "support/lease_upstream.hpp"
#include "support/log_capture.hpp"
#include "support/must.hpp"
#include "support/tls_front.hpp"
#include "support/vendor_stand_in.hpp"

namespace tavro::leases::exit_test {
namespace {

using test::must;

constexpr char kProfile[] = "0f8e3c1a-5b2d-4c7e-9a10-2b3c4d5e6f70";
constexpr char kRevocationPath[] = "/organizations/org-1/api-keys/lease-rev-1";

class LeaseExitTest : public testing::Test {
protected:
    void SetUp() override {
        auto rig = support::sign_in_behind_broker(app, *vendor, *front, kProfile);
        pool = std::move(rig.pool);
        broker = std::move(rig.broker);
        LeaseManagerConfig config;
        config.api_base = front->origin();
        manager = CredentialLeaseManager::create(app.runtime().executor(), broker, std::move(config));
        must(app.handle().states().put(manager));
        (void)must(app.run(manager->create_lease(app.handle(), kProfile, "agent-1")));
        ASSERT_NE(ledger_file().find("lease-rev-1"), std::string::npos);
    }

    std::string ledger_file() {
        std::ifstream in(app.credentials().paths().data_dir() / std::string(kLeaseStore));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::unique_ptr<support::VendorStandIn> vendor = support::VendorStandIn::start();
    std::unique_ptr<support::StandInServer> upstream = support::StandInServer::start();
    support::LeaseUpstream lease_vendor{*upstream};
    std::unique_ptr<support::TlsFront> front = support::TlsFront::start(upstream->port());
    support::VendorApp app;
    std::shared_ptr<database::DbPool> pool;
    std::shared_ptr<PublisherCredentialBroker> broker;
    std::shared_ptr<CredentialLeaseManager> manager;
};

TEST_F(LeaseExitTest, TheExitWaitsForARevocationThatAnswersInTime) {
    // The vendor takes a moment over the revocation: the exit is still there when it answers.
    auto feed = std::make_shared<support::ChunkFeed>();
    feed->pause(std::chrono::milliseconds(400));
    feed->end();
    upstream->on("DELETE", kRevocationPath, support::Reply::stream(feed, 200, {{"Content-Type", "application/json"}}));
    test::LogCapture logs;
    shut_down_database(app.handle());
    EXPECT_EQ(ledger_file().find("lease-rev-1"), std::string::npos) << "the revocation was not waited for";
    EXPECT_TRUE(logs.lines_containing("Exit revocation still running").empty());
}

TEST_F(LeaseExitTest, TheExitGoesOnWhenTheVendorNeverAnswers) {
    upstream->on("DELETE", kRevocationPath, support::Reply::hold());
    test::LogCapture logs;
    shut_down_database(app.handle());
    // Bounded: it returned, said so, and left the key listed for the next start.
    EXPECT_EQ(logs.lines_containing("Exit revocation still running after 2000 ms").size(), 1u);
    ASSERT_TRUE(upstream->wait_for_requests(1));
    EXPECT_NE(ledger_file().find("lease-rev-1"), std::string::npos);
}

}  // namespace
}  // namespace tavro::leases::exit_test
