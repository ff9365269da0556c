/*
 * Turns a `CryptoError` into text: a bare kind name, a display message, a debug form, and the
 * general `Error` built from the display message. Each function switches on the kind, which
 * decides whether the fixed text, the version byte or neither appears. A new kind needs a case in
 * the name and message switches, and a look at the debug one, whose default assumes a text
 * payload.
 */
#include "vault/crypto/crypto_error.hpp"

namespace tavro::vault {

// The results are literals, so the views stay valid for the whole run. There is no default case,
// which lets a compiler warn about an enumerator left out.
std::string_view crypto_error_kind_name(CryptoErrorKind kind) {
    switch (kind) {
        case CryptoErrorKind::InvalidKey:
            return "InvalidKey";
        case CryptoErrorKind::InvalidCiphertext:
            return "InvalidCiphertext";
        case CryptoErrorKind::AuthFailure:
            return "AuthFailure";
        case CryptoErrorKind::UnsupportedVersion:
            return "UnsupportedVersion";
        case CryptoErrorKind::MalformedWire:
            return "MalformedWire";
        case CryptoErrorKind::InvalidSignature:
            return "InvalidSignature";
        case CryptoErrorKind::Kdf:
            return "Kdf";
        case CryptoErrorKind::InvalidRecoveryKey:
            return "InvalidRecoveryKey";
        case CryptoErrorKind::InvalidPasswordRecipe:
            return "InvalidPasswordRecipe";
        case CryptoErrorKind::Import:
            return "Import";
        case CryptoErrorKind::Export:
            return "Export";
        case CryptoErrorKind::Canonicalization:
            return "Canonicalization";
        case CryptoErrorKind::Operation:
            return "Operation";
    }
    // Reached only by a value that matches no enumerator, such as one made by a cast.
    return "Unknown";
}

std::string CryptoError::message() const {
    // Empty for the kinds without a text, whose cases below do not use it.
    std::string payload(m_text);
    switch (m_kind) {
        case CryptoErrorKind::InvalidKey:
            return "invalid key material: " + payload;
        case CryptoErrorKind::InvalidCiphertext:
            return "invalid ciphertext";
        case CryptoErrorKind::AuthFailure:
            return "authentication failed: tampered ciphertext or wrong key";
        case CryptoErrorKind::UnsupportedVersion:
            // The byte is promoted to int, so version 2 prints as "2" and not as a character.
            return "unsupported wire-format version " + std::to_string(m_version);
        case CryptoErrorKind::MalformedWire:
            return "malformed wire format: " + payload;
        case CryptoErrorKind::InvalidSignature:
            return "invalid signature";
        case CryptoErrorKind::Kdf:
            return "kdf failure: " + payload;
        case CryptoErrorKind::InvalidRecoveryKey:
            return "invalid recovery key encoding";
        case CryptoErrorKind::InvalidPasswordRecipe:
            return "password generator received invalid recipe: " + payload;
        case CryptoErrorKind::Import:
            return "import error: " + payload;
        case CryptoErrorKind::Export:
            return "export error: " + payload;
        case CryptoErrorKind::Canonicalization:
            return "canonicalization error: " + payload;
        case CryptoErrorKind::Operation:
            // No prefix: the text given to `operation` is already the whole message.
            return payload;
    }
    return {};
}

std::string CryptoError::debug_string() const {
    std::string out(crypto_error_kind_name(m_kind));
    switch (m_kind) {
        case CryptoErrorKind::InvalidCiphertext:
        case CryptoErrorKind::AuthFailure:
        case CryptoErrorKind::InvalidSignature:
        case CryptoErrorKind::InvalidRecoveryKey:
            // Kinds without a payload stop at the name. A new one has to join this list, or it
            // would print with an empty pair of quotes, as in `Name("")`.
            return out;
        case CryptoErrorKind::UnsupportedVersion:
            return out + "(" + std::to_string(m_version) + ")";
        default:
            break;
    }
    // The payloads are our own literals: plain ASCII with no quote or backslash to escape.
    return out + "(\"" + std::string(m_text) + "\")";
}

// The crypto kind is not passed on as a value, only through the wording. A caller that treats
// AuthFailure differently has to look at `kind()` before converting, or choose the `ErrorKind`
// itself.
Error CryptoError::to_error(ErrorKind kind) const { return Error{message(), kind, std::nullopt}; }

}  // namespace tavro::vault
