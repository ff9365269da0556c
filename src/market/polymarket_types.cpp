#include "market/polymarket_types.hpp"

namespace tavro::polymarket {

std::string PolymarketError::display() const {
    switch (kind) {
        case PolymarketErrorKind::InvalidCredentials:
            return "Invalid API credentials";
        case PolymarketErrorKind::CredentialsNotConfigured:
            return std::string(kCredentialsNotConfigured);
        case PolymarketErrorKind::SigningFailed:
            return "Signing failed: " + detail;
        case PolymarketErrorKind::StorageError:
            return "Storage error: " + detail;
        case PolymarketErrorKind::WebSocketError:
            return "WebSocket error: " + detail;
        case PolymarketErrorKind::ConnectionFailed:
            return "Connection failed: " + detail;
    }
    return detail;
}

}  // namespace tavro::polymarket
