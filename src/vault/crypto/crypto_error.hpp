#pragma once
// The one error type of the vault cryptography. Payloads are fixed texts chosen by the operation
// that fails (the factories take string literals only), so an error never carries key or plaintext
// bytes. Nothing here ends the process: a random source that cannot be read, or a library call
// that fails where valid lengths should not, is an Operation error the caller passes on.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace tavro::vault {

enum class CryptoErrorKind : std::uint8_t {
    InvalidKey,
    InvalidCiphertext,
    AuthFailure,
    UnsupportedVersion,
    MalformedWire,
    InvalidSignature,
    Kdf,
    InvalidRecoveryKey,
    InvalidPasswordRecipe,
    Import,
    Export,
    Canonicalization,
    Operation,
};

class [[nodiscard]] CryptoError {
public:
    template <std::size_t N>
    static CryptoError invalid_key(char const (&text)[N]) {
        return {CryptoErrorKind::InvalidKey, text};
    }
    static CryptoError invalid_ciphertext() { return {CryptoErrorKind::InvalidCiphertext, {}}; }
    static CryptoError auth_failure() { return {CryptoErrorKind::AuthFailure, {}}; }
    static CryptoError unsupported_version(std::uint8_t version) {
        CryptoError error{CryptoErrorKind::UnsupportedVersion, {}};
        error.m_version = version;
        return error;
    }
    template <std::size_t N>
    static CryptoError malformed_wire(char const (&text)[N]) {
        return {CryptoErrorKind::MalformedWire, text};
    }
    static CryptoError invalid_signature() { return {CryptoErrorKind::InvalidSignature, {}}; }
    template <std::size_t N>
    static CryptoError kdf(char const (&text)[N]) {
        return {CryptoErrorKind::Kdf, text};
    }
    static CryptoError invalid_recovery_key() { return {CryptoErrorKind::InvalidRecoveryKey, {}}; }
    template <std::size_t N>
    static CryptoError invalid_password_recipe(char const (&text)[N]) {
        return {CryptoErrorKind::InvalidPasswordRecipe, text};
    }
    template <std::size_t N>
    static CryptoError import(char const (&text)[N]) {
        return {CryptoErrorKind::Import, text};
    }
    template <std::size_t N>
    static CryptoError export_error(char const (&text)[N]) {
        return {CryptoErrorKind::Export, text};
    }
    template <std::size_t N>
    static CryptoError canonicalization(char const (&text)[N]) {
        return {CryptoErrorKind::Canonicalization, text};
    }

    // The random source or a library call failed; the text is the whole message.
    template <std::size_t N>
    static CryptoError operation(char const (&text)[N]) {
        return {CryptoErrorKind::Operation, text};
    }

    CryptoErrorKind kind() const { return m_kind; }
    // The fixed text of the payload variants; empty for the others.
    std::string_view text() const { return m_text; }
    // The offending byte of UnsupportedVersion; 0 for the others.
    std::uint8_t version() const { return m_version; }

    // "invalid key material: {}", "authentication failed: tampered ciphertext or wrong key", ...
    std::string message() const;
    // The variant name with its payload: InvalidKey("..."), UnsupportedVersion(2), AuthFailure.
    std::string debug_string() const;
    // For the desktop layer: the display text as an Error the page can be shown.
    Error to_error(ErrorKind kind = ErrorKind::InvalidInput) const;

    bool operator==(CryptoError const&) const = default;

private:
    CryptoError(CryptoErrorKind kind, std::string_view text) : m_kind(kind), m_text(text) {}

    CryptoErrorKind m_kind;
    std::string_view m_text;  // always a literal: static storage
    std::uint8_t m_version = 0;
};

std::string_view crypto_error_kind_name(CryptoErrorKind kind);

template <class T = void>
using CryptoResult = std::expected<T, CryptoError>;

}  // namespace tavro::vault

// TRY for CryptoResult.
#define CRYPTO_TRY(...)                                                                                          \
    __extension__({                                                                                              \
        auto&& tavro_crypto_try_result = (__VA_ARGS__);                                                          \
        if (!tavro_crypto_try_result.has_value()) {                                                              \
            return ::std::unexpected<::tavro::vault::CryptoError>(::std::move(tavro_crypto_try_result).error()); \
        }                                                                                                        \
        ::tavro::vault::detail::take_crypto_value(::std::move(tavro_crypto_try_result));                         \
    })

namespace tavro::vault::detail {
template <typename T>
T take_crypto_value(std::expected<T, CryptoError>&& result) {
    return std::move(result).value();
}
inline void take_crypto_value(std::expected<void, CryptoError>&&) {}
}  // namespace tavro::vault::detail
