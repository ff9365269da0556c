#pragma once
// The vendor's settlement lookups, GET /wallet/settlements/{receipt id}, for the vendor stand-in:
// what each receipt id (exactly as in the path) answers from now on, with builders for every reply
// kind a reconciliation meets. An id nobody set answers 404. The stand-in checks the bearer token
// before it asks here (401 otherwise), and its one-shot scripts for the exact path come first.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/stand_in_server.hpp"

namespace tavro::support {

class SettlementRoutes {
public:
    static constexpr std::string_view kPrefix = "/wallet/settlements/";

    void set(std::string receipt_id, Reply reply) {
        std::lock_guard lock(m_mutex);
        m_replies.insert_or_assign(std::move(receipt_id), std::move(reply));
    }

    Reply answer(RecordedRequest const& request) const {
        std::string const id = request.path.substr(std::min(request.path.size(), kPrefix.size()));
        std::lock_guard lock(m_mutex);
        auto const found = m_replies.find(id);
        if (found == m_replies.end()) return Reply::json(404, R"({"error":{"message":"settlement not found"}})");
        return found->second;
    }

    // {"data": {receipt_id, status, charged_micros, asset}} (charged_micros null when absent), with
    // `beside` members next to "data".
    static Reply receipt(std::string_view receipt_id, std::string_view status,
                         std::optional<std::uint64_t> charged_micros, std::string_view asset = "USDC",
                         nlohmann::json beside = nlohmann::json::object()) {
        nlohmann::json data{{"receipt_id", receipt_id}, {"status", status}, {"asset", asset}};
        data["charged_micros"] = charged_micros ? nlohmann::json(*charged_micros) : nlohmann::json(nullptr);
        beside["data"] = std::move(data);
        return Reply::json(200, beside.dump());
    }
    // A 200 whose body is exactly `body` (a missing "data", a receipt without "asset", not JSON).
    static Reply raw(std::string body) { return Reply::json(200, std::move(body)); }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, Reply> m_replies;
};

}  // namespace tavro::support
