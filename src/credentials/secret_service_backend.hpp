#pragma once
// The system credential store of the Linux desktop: the Secret Service (gnome-keyring, KeePassXC,
// KWallet) on the session bus, through libsecret. The libsecret headers stay in the .cpp.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/secret.hpp"
#include "credentials/credential_store.hpp"

namespace tavro {

// Holds no state: each call looks the entry up by its two attributes, "service" and "account",
// under one fixed schema. Blocks for the D-Bus round trip (and for an unlock prompt when the
// keyring is locked and a prompter is available). Errors carry libsecret's own text; when no
// Secret Service can be reached it says that the system keyring is not available. Every call
// takes the backend's one cancellable, which cancel_pending() cancels for good.
class KeyringBackend final : public SecureBackend {
public:
    KeyringBackend();
    ~KeyringBackend() override;

    Result<std::optional<Secret>> get(std::string_view service, std::string_view account) override;
    Result<void> set(std::string_view service, std::string_view account, Secret const& value) override;
    Result<void> remove(std::string_view service, std::string_view account) override;
    Result<std::vector<std::string>> accounts(std::string_view service) override;
    // "the keyring call was cancelled" for the calls in flight and every later one.
    void cancel_pending() override;

private:
    struct Cancellation;
    std::unique_ptr<Cancellation> m_cancellation;
};

// Whether a Secret Service answers on the session bus right now (a lookup that reaches the
// service, found or not). For tests and diagnostics; nothing here depends on it.
bool secret_service_reachable();

}  // namespace tavro
