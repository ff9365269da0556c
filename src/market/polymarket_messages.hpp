#pragma once
// The messages Polymarket's subscription service sends, read apart from the socket so the reader
// stands on its own.
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tavro::polymarket {

// What the service sends, read strictly: one object tagged by "type" (anywhere among its members)
// or an array of the tag and the variant's members in order; members not listed are ignored.
struct PolymarketWsMessage {
    enum class Kind { Market, User, Subscribed, Unsubscribed, Error };
    Kind kind = Kind::Market;
    std::string event;                     // Market, User
    std::string market;                    // Market
    std::string channel;                   // Subscribed, Unsubscribed
    std::string message;                   // Error
    std::unique_ptr<nlohmann::json> data;  // Market, User: any value, null included

    PolymarketWsMessage();
    PolymarketWsMessage(PolymarketWsMessage&&) noexcept;
    PolymarketWsMessage& operator=(PolymarketWsMessage&&) noexcept;
    ~PolymarketWsMessage();
};
Result<PolymarketWsMessage> read_ws_message(std::string_view text);

}  // namespace tavro::polymarket
