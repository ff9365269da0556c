#pragma once
// The vendor's wallet endpoints for the vendor stand-in: a balance in atomic units, daily credits,
// deposits that answer a checkout address, transfers (a key given twice pays once and answers the
// first reply again), pending transfers to recall and notifications to mark read. The stand-in
// checks the bearer token before it asks here (401 otherwise); its one-shot scripts for the exact
// path come first, so a failure is a script away.
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/stand_in_server.hpp"

namespace tavro::support {

class WalletRoutes {
public:
    void set_balance_atomic(std::int64_t atomic);
    std::int64_t balance_atomic() const;
    void set_can_claim(bool can_claim);
    // Transfers the next balance replies list as unread, until marked read.
    void add_received_transfer(nlohmann::json transfer);

    std::vector<std::int64_t> deposits_cents() const;  // every accepted deposit, in order
    std::vector<std::string> transfer_keys() const;    // the key of every transfer request, repeats included
    int transfers_paid() const;                        // transfers that moved money
    // The next transfer that moves money is answered 502 after it is paid, as a reply lost on the way.
    void lose_next_transfer_reply();
    std::set<std::string> notifications_read() const;

    // Whether the request is one of these routes, and its answer.
    static bool handles(RecordedRequest const& request);
    Reply answer(RecordedRequest const& request);

private:
    mutable std::mutex m_mutex;
    std::int64_t m_balance_atomic = 12'340'000;
    bool m_can_claim = true;
    std::vector<nlohmann::json> m_received;
    std::vector<std::int64_t> m_deposits;
    std::vector<std::string> m_transfer_keys;
    // By idempotency key: the request body it was first sent with, and the answer it got.
    std::map<std::string, std::pair<std::string, std::string>> m_transfer_replies;
    bool m_lose_next_reply = false;
    std::set<std::string> m_pending;
    std::set<std::string> m_read;
    int m_paid = 0;
};

}  // namespace tavro::support
