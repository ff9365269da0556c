// The stand-in's wallet model: what the page's wallet client is answered.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/vendor_stand_in.hpp"

namespace tavro::support {
namespace {

// Builds a request without a server. The path is copied into out.path first and moved into
// out.target afterwards; the other way round, out.path would be taken from a moved-from string.
RecordedRequest wallet_request(std::string method, std::string path, std::string body = "", HeaderPairs headers = {}) {
    RecordedRequest out;
    out.method = std::move(method);
    out.path = path;
    out.target = std::move(path);
    out.body = std::move(body);
    out.headers = std::move(headers);
    return out;
}

// 500 cents are 5'000'000 units, so one payment takes 50'000'000 to 45'000'000; a second charge
// for k-1 would leave 40'000'000. The new key k-2 then pays again with the same body, which shows
// that the key, not the content, marks a repeat. The key list still holds all three requests.
TEST(WalletRoutes, ARepeatedTransferKeyPaysOnceAndAnswersTheSame) {
    WalletRoutes wallet;
    wallet.set_balance_atomic(50'000'000);
    auto const body = R"({"recipient_email":"friend@example.com","amount_cents":500})";
    auto const first = wallet.answer(wallet_request("POST", "/wallet/transfers", body, {{"Idempotency-Key", "k-1"}}));
    auto const again = wallet.answer(wallet_request("POST", "/wallet/transfers", body, {{"Idempotency-Key", "k-1"}}));
    EXPECT_EQ(first.body, again.body);
    EXPECT_EQ(wallet.transfers_paid(), 1);
    EXPECT_EQ(wallet.balance_atomic(), 45'000'000);
    wallet.answer(wallet_request("POST", "/wallet/transfers", body, {{"Idempotency-Key", "k-2"}}));
    EXPECT_EQ(wallet.transfers_paid(), 2);
    EXPECT_EQ(wallet.transfer_keys(), (std::vector<std::string>{"k-1", "k-1", "k-2"}));
}

// 499 and 50001 are the nearest amounts outside the accepted range. The final check shows that
// refused amounts are not recorded.
TEST(WalletRoutes, DepositsStayWithinFiveAndFiveHundredDollars) {
    WalletRoutes wallet;
    EXPECT_EQ(wallet.answer(wallet_request("POST", "/wallet/deposit", R"({"amount_cents":499})")).status, 400);
    EXPECT_EQ(wallet.answer(wallet_request("POST", "/wallet/deposit", R"({"amount_cents":50001})")).status, 400);
    EXPECT_EQ(wallet.answer(wallet_request("POST", "/wallet/deposit", R"({"amount_cents":2500})")).status, 200);
    EXPECT_EQ(wallet.deposits_cents(), std::vector<std::int64_t>{2500});
}

TEST(WalletRoutes, AReadNotificationLeavesTheUnreadList) {
    WalletRoutes wallet;
    // The notification_id is what ties this transfer to the read request below; the transfer_id
    // plays no part in the filter.
    wallet.add_received_transfer({{"transfer_id", "t1"},
                                  {"notification_id", "n1"},
                                  {"received_at", "2026-01-01T00:00:00Z"},
                                  {"sender_display_name", "A"},
                                  {"sender_email", "a@example.com"},
                                  {"amount_usd", "$1.00"}});
    // Asks for the balance anew on each call, so the count comes from the reply a client would
    // parse and not from the wallet's internal state.
    auto unread = [&] {
        auto const reply = nlohmann::json::parse(wallet.answer(wallet_request("GET", "/wallet/balance")).body);
        return reply["data"]["unread_received_transfers"].size();
    };
    EXPECT_EQ(unread(), 1u);
    EXPECT_EQ(wallet.answer(wallet_request("POST", "/notifications/n1/read")).status, 204);
    EXPECT_EQ(unread(), 0u);
}

}  // namespace
}  // namespace tavro::support
