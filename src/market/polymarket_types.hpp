#pragma once
// The error kinds of the prediction-market client. Only their display texts reach a caller.
#include <string>
#include <string_view>

namespace tavro::polymarket {

enum class PolymarketErrorKind {
    InvalidCredentials,
    CredentialsNotConfigured,
    SigningFailed,
    StorageError,
    WebSocketError,
    ConnectionFailed,
};

struct PolymarketError {
    PolymarketErrorKind kind = PolymarketErrorKind::SigningFailed;
    std::string detail;  // the cause, for the kinds that carry one

    // "Invalid API credentials", "Credentials not configured", "Signing failed: {}", ...
    std::string display() const;
};

inline constexpr std::string_view kCredentialsNotConfigured = "Credentials not configured";

}  // namespace tavro::polymarket
