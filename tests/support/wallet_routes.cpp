/*
 * Answers wallet and notification requests from state held in memory, so a test can set a balance,
 * send requests and then read back what was accepted. answer() matches method and path from top to
 * bottom and falls through to a 404. The setters, the getters and answer() share one mutex, so a
 * test thread may arrange or inspect state while another thread is answering. A payment changes
 * the balance, the paid count and the stored replies under a single lock.
 */
#include "support/wallet_routes.hpp"

#include <utility>

#include <fmt/format.h>

namespace tavro::support {

namespace {

Reply wallet_data(nlohmann::json value) { return Reply::json(200, nlohmann::json{{"data", std::move(value)}}.dump()); }
Reply wallet_refused(int status, std::string_view error, std::string_view message) {
    return Reply::json(status, nlohmann::json{{"error", error}, {"message", message}}.dump());
}
// One dollar is 1'000'000 atomic units, so 12'340'000 becomes "$12.34". The rounding touches this
// text only; the balance itself stays an integer.
std::string wallet_usd(std::int64_t atomic) {
    return fmt::format("${:.2f}", static_cast<double>(atomic) / 1'000'000.0);
}

}  // namespace

void WalletRoutes::set_balance_atomic(std::int64_t atomic) {
    std::lock_guard lock(m_mutex);
    m_balance_atomic = atomic;
}
std::int64_t WalletRoutes::balance_atomic() const {
    std::lock_guard lock(m_mutex);
    return m_balance_atomic;
}
void WalletRoutes::set_can_claim(bool can_claim) {
    std::lock_guard lock(m_mutex);
    m_can_claim = can_claim;
}
void WalletRoutes::add_received_transfer(nlohmann::json transfer) {
    std::lock_guard lock(m_mutex);
    m_received.push_back(std::move(transfer));
}
// Returns a copy made under the lock, so the caller can go through it while further requests
// arrive.
std::vector<std::int64_t> WalletRoutes::deposits_cents() const {
    std::lock_guard lock(m_mutex);
    return m_deposits;
}
std::vector<std::string> WalletRoutes::transfer_keys() const {
    std::lock_guard lock(m_mutex);
    return m_transfer_keys;
}
// Arms a one-shot flag. Previews, refusals and replayed keys leave it armed; a transfer that pays
// uses it up.
void WalletRoutes::lose_next_transfer_reply() {
    std::lock_guard lock(m_mutex);
    m_lose_next_reply = true;
}

int WalletRoutes::transfers_paid() const {
    std::lock_guard lock(m_mutex);
    return m_paid;
}
std::set<std::string> WalletRoutes::notifications_read() const {
    std::lock_guard lock(m_mutex);
    return m_read;
}

// Checks the prefix only, so a path accepted here can still get the 404 at the end of answer().
bool WalletRoutes::handles(RecordedRequest const& request) {
    return request.path.starts_with("/wallet/") || request.path.starts_with("/notifications/");
}

// Holds the mutex for the whole request. The mutex is not recursive, so calling a locking member
// such as balance_atomic() from in here would deadlock.
Reply WalletRoutes::answer(RecordedRequest const& request) {
    std::lock_guard lock(m_mutex);
    auto const& path = request.path;
    // An empty body is read as {}, and malformed JSON gives a discarded value instead of an
    // exception. Routes that need fields must test is_discarded() first.
    auto const body = nlohmann::json::parse(request.body.empty() ? "{}" : request.body, nullptr, false);
    if (request.method == "GET" && path == "/wallet/balance") {
        nlohmann::json unread = nlohmann::json::array();
        for (auto const& transfer : m_received) {
            // Read transfers are filtered out here and stay in m_received.
            if (!m_read.contains(transfer.value("notification_id", std::string()))) unread.push_back(transfer);
        }
        return wallet_data({{"balance_atomic", m_balance_atomic},
                            {"balance_usd", wallet_usd(m_balance_atomic)},
                            {"wallet_address", "0xStandInWallet"},
                            {"unread_received_transfers", unread}});
    }
    if (request.method == "GET" && path == "/wallet/daily/eligibility") {
        // The remaining count is not tracked: it is 10 while a claim is open and 9 otherwise. Both
        // arms of the reset time are wrapped as json because null and a number share no common
        // type.
        return wallet_data({{"can_claim", m_can_claim},
                            {"claim_amount_usd", "$0.25"},
                            {"claims_remaining_this_month", m_can_claim ? 10 : 9},
                            {"reason", m_can_claim ? "Available" : "Already claimed today"},
                            {"resets_in_seconds", m_can_claim ? nlohmann::json(nullptr) : nlohmann::json(3600)}});
    }
    if (request.method == "POST" && path == "/wallet/daily/claim") {
        if (!m_can_claim) return wallet_refused(409, "already_claimed", "Already claimed today");
        m_can_claim = false;
        // 250'000 units are the $0.25 reported below: a balance of 12'340'000 becomes 12'590'000,
        // or "$12.59".
        m_balance_atomic += 250'000;
        return wallet_data({{"amount_usd", "$0.25"},
                            {"balance_atomic", m_balance_atomic},
                            {"balance_usd", wallet_usd(m_balance_atomic)},
                            {"claims_remaining_this_month", 9}});
    }
    if (request.method == "POST" && path == "/wallet/deposit") {
        // The order matters: operator[] on a const json needs the key to exist, so contains()
        // comes first. A fraction such as 12.5 or a quoted number is refused.
        if (body.is_discarded() || !body.contains("amount_cents") || !body["amount_cents"].is_number_integer())
            return wallet_refused(400, "invalid_amount", "amount_cents is required");
        auto const cents = body["amount_cents"].get<std::int64_t>();
        // Both bounds are inclusive: 500 and 50'000 cents pass.
        if (cents < 500 || cents > 50'000)
            return wallet_refused(400, "invalid_amount", "Amount must be between $5 and $500");
        // Recorded before the address is built, so the first accepted deposit gets session/1. The
        // balance does not change.
        m_deposits.push_back(cents);
        return wallet_data({{"checkout_url", fmt::format("https://checkout.invalid/session/{}", m_deposits.size())}});
    }
    if (request.method == "POST" && (path == "/wallet/transfers/preview" || path == "/wallet/transfers")) {
        if (body.is_discarded() || !body.contains("recipient_email") || !body.contains("amount_cents"))
            return wallet_refused(400, "invalid_request", "recipient_email and amount_cents are required");
        auto const email = body["recipient_email"].get<std::string>();
        auto const cents = body["amount_cents"].get<std::int64_t>();
        bool const known = email.ends_with("@example.com");
        // A cent is 10'000 units, so a balance of 12'340'000 is 1234 cents and sending 500 leaves
        // 734.
        auto const after = m_balance_atomic / 10'000 - cents;
        if (after < 0) return wallet_refused(402, "insufficient_balance", "Insufficient VezarEvezu balance");
        // The preview shares the checks and sums above with the real transfer, and returns before
        // any state changes.
        if (path == "/wallet/transfers/preview") {
            return wallet_data(
                {{"kind", known ? "instant" : "pending_invite"},
                 {"recipient", known ? nlohmann::json{{"display_name", "Stand-in User"}} : nlohmann::json(nullptr)},
                 {"recipient_email", email},
                 {"balance_after_cents", after}});
        }
        auto const key = request.header("Idempotency-Key").value_or("");
        // Recorded before the key is checked, so a request without one shows up in transfer_keys()
        // as an empty string.
        m_transfer_keys.push_back(key);
        if (key.empty()) return wallet_refused(400, "idempotency_key_required", "Idempotency-Key is required");
        // The vendor's idempotency rule: a key replays its first answer, and only for the same request.
        if (auto const seen = m_transfer_replies.find(key); seen != m_transfer_replies.end()) {
            // Compares the raw body text, so the same JSON with different spacing counts as
            // another request.
            if (seen->second.first != request.body)
                return wallet_refused(422, "idempotency_key_reused", "Idempotency-Key was used for another request");
            return Reply::json(200, seen->second.second);
        }
        m_balance_atomic -= cents * 10'000;
        // Must come before the id is built below: the first payment, if to an unknown recipient,
        // yields pending-1. Payments to known recipients also advance the number, so ids can have
        // gaps.
        ++m_paid;
        nlohmann::json reply{{"kind", known ? "instant" : "pending_invite"}, {"balance_after_cents", after}};
        if (!known) {
            auto const id = fmt::format("pending-{}", m_paid);
            m_pending.insert(id);
            reply["invite_url"] = fmt::format("https://invite.invalid/{}", id);
        }
        auto const text = nlohmann::json{{"data", reply}}.dump();
        // Stored before the loss check, so a retry with the same key after the 502 finds the 200
        // reply and does not pay again.
        m_transfer_replies.emplace(key, std::pair{request.body, text});
        if (std::exchange(m_lose_next_reply, false))
            return wallet_refused(502, "bad_gateway", "The upstream answer was lost");
        return Reply::json(200, text);
    }
    if (request.method == "GET" && path == "/wallet/transfers") {
        nlohmann::json items = nlohmann::json::array();
        // Only the ids come from state; address and amount are fixed. The set sorts ids as text,
        // so pending-10 comes before pending-2.
        for (auto const& id : m_pending)
            items.push_back(
                {{"id", id}, {"counterparty", {{"email", "friend@invite.invalid"}}}, {"amount_usd", "$1.00"}});
        return wallet_data({{"items", items}});
    }
    constexpr std::string_view recall_prefix = "/wallet/transfers/pending/";
    if (request.method == "POST" && path.starts_with(recall_prefix) && path.ends_with("/recall")) {
        // Cuts out the id between the prefix and the 7 characters of "/recall". For pending-1 the
        // path has 42 characters, and 42 - 26 - 7 leaves 9.
        auto const id = path.substr(recall_prefix.size(), path.size() - recall_prefix.size() - 7);
        // erase() reports how many ids it removed, so recalling the same id twice answers 404 the
        // second time.
        if (m_pending.erase(id) == 0) return wallet_refused(404, "not_found", "Pending transfer not found");
        return wallet_data({{"recalled", true}});
    }
    constexpr std::string_view notification_prefix = "/notifications/";
    if (request.method == "POST" && path.starts_with(notification_prefix) && path.ends_with("/read")) {
        // The 5 is the length of "/read", so "/notifications/n1/read" gives n1. Unknown ids are
        // accepted too, and marking one twice changes nothing.
        m_read.insert(path.substr(notification_prefix.size(), path.size() - notification_prefix.size() - 5));
        return Reply::text(204, "");
    }
    return Reply::json(404, R"({"error":"not found"})");
}

}  // namespace tavro::support
