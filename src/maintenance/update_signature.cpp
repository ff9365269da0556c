/*
 * Reads minisign key and signature texts into fixed-size structs and checks package bytes against
 * them with libsodium. The parsers check line count, comment prefixes, decoded length and
 * algorithm letters before copying by offset, so the verifier can rely on the sizes. Verification
 * compares key ids, then checks the signature over the data and after that the one over the
 * trusted comment, and hands out the comment only when both hold.
 */
#include "maintenance/update_signature.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "core/encoding.hpp"

namespace tavro::maintenance {

namespace {

// The space at the end belongs to both prefixes; a line without it is refused.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Lines without their "\n" or "\r\n"; a final empty line is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into the caller's text, which must outlive them. "a\nb\n" gives two lines,
    // and so does "a\n\n", whose second line is empty.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        // Without a further "\n", end is npos and substr takes all that is left.
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

Error key_error(std::string_view why) {
    return Error{fmt::format("invalid update public key: {}", why), ErrorKind::InvalidInput, {}};
}
Error signature_error(std::string_view why) {
    return Error{fmt::format("invalid update signature: {}", why), ErrorKind::InvalidInput, {}};
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
    auto lines = split_lines(file_text);
    if (lines.size() != 2) return fail(key_error("expected two lines"));
    if (!lines[0].starts_with(kUntrusted)) return fail(key_error("no untrusted comment"));
    auto bytes = base64_decode(lines[1]);
    if (!bytes) return fail(key_error("the key is not Base64"));
    // 42 is 2 algorithm letters, 8 bytes of key id and 32 of key. The exact length is what makes
    // the fixed offsets below valid.
    if (bytes->size() != 42) return fail(key_error(fmt::format("{} key bytes, not 42", bytes->size())));
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail(key_error("not an Ed25519 key"));
    MinisignPublicKey key;
    std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes->begin() + 10, 32, key.key.begin());
    return key;
}

Result<MinisignPublicKey> parse_configured_public_key(std::string_view base64_text) {
    // The decoded text lives only in this function; that is enough, because the parsed key holds
    // copies and no views.
    auto text = base64_decode_to_string(base64_text);
    if (!text) return fail(key_error("the configured key is not Base64"));
    return parse_minisign_public_key(*text);
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
    auto lines = split_lines(file_text);
    if (lines.size() != 4) return fail(signature_error("expected four lines"));
    if (!lines[0].starts_with(kUntrusted)) return fail(signature_error("no untrusted comment"));
    if (!lines[2].starts_with(kTrusted)) return fail(signature_error("no trusted comment"));
    auto bytes = base64_decode(lines[1]);
    // 74 is 2 algorithm letters, 8 bytes of key id and 64 of signature.
    if (!bytes || bytes->size() != 74) return fail(signature_error("the signature line is cut or not Base64"));
    MinisignSignature signature;
    if ((*bytes)[0] != 'E') return fail(signature_error("unknown algorithm"));
    // The second letter decides what verify_minisign checks: "D" the digest of the data, "d" the
    // data itself.
    if ((*bytes)[1] == 'D') {
        signature.prehashed = true;
    } else if ((*bytes)[1] != 'd') {
        return fail(signature_error("unknown algorithm"));
    }
    std::copy_n(bytes->begin() + 2, 8, signature.key_id.begin());
    std::copy_n(bytes->begin() + 10, 64, signature.signature.begin());
    // Stored without its prefix, because the global signature covers only the text after it.
    signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) return fail(signature_error("the global signature is cut or not Base64"));
    std::copy_n(global->begin(), 64, signature.global_signature.begin());
    return signature;
}

Result<std::string> verify_minisign(MinisignPublicKey const& key, MinisignSignature const& signature,
                                    std::span<std::uint8_t const> data) {
    // A repeated call returns 1, so only a negative result is a failure and no caller has to set
    // libsodium up first.
    if (sodium_init() < 0) return fail(ErrorKind::Internal, "libsodium could not start");
    // Gives a clearer error for a different key; a matching id proves nothing by itself, and the
    // checks below decide.
    if (signature.key_id != key.key_id)
        return fail(ErrorKind::Unauthorized, "update signature was made with another key");
    int verified = -1;
    if (signature.prehashed) {
        // The full 64 bytes are needed: BLAKE2b mixes the output length into the hash, so a
        // shorter digest would not be a prefix of this one. The null key selects plain, unkeyed
        // hashing.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
        verified =
            crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
    } else {
        verified = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(), key.key.data());
    }
    if (verified != 0) return fail(ErrorKind::Unauthorized, "update signature does not verify");
    // Rebuilds the signed message in its fixed order, the 64 raw signature bytes and then the
    // comment, so a 10-byte comment gives 74 bytes. This ties the comment to this one signature:
    // it cannot be moved to another.
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) !=
        0) {
        return fail(ErrorKind::Unauthorized, "update signature does not verify");
    }
    return signature.trusted_comment;
}

}  // namespace tavro::maintenance
