// The update feed's key and signature files. The input read as either file: what is taken writes
// back (as a minisign file of the same parts) and reads the same; a refusal is the reader's own
// text. Then the input's first line as the trusted comment and the rest as a package, signed with
// a key made from the input in both of minisign's modes: the signature verifies and gives back
// the comment, and a changed byte of the package, a changed comment or another key id is refused.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.hpp"
#include "fuzz_check.hpp"
#include "maintenance/update_signature.hpp"

namespace {

namespace mt = tavro::maintenance;

// Lays the key out as two algorithm letters, the key id and the key, base64-encoded on the second
// line. The first line is fixed text, so a key file's own untrusted comment is lost here and
// check_readers compares only the id and the key.
std::string key_file(mt::MinisignPublicKey const& key) {
    std::string bytes = "Ed";
    bytes.append(key.key_id.begin(), key.key_id.end());
    bytes.append(key.key.begin(), key.key.end());
    return "untrusted comment: minisign public key\n" + tavro::base64_encode(bytes) + "\n";
}

// Whether the package was prehashed travels only in the two letters: "ED" when it was, "Ed" when
// not. The trusted comment is written as it stands, so a line break inside it would split the line
// and shift the global signature; check_signing removes breaks before it gets here.
std::string signature_file(mt::MinisignSignature const& signature) {
    std::string bytes = signature.prehashed ? "ED" : "Ed";
    bytes.append(signature.key_id.begin(), signature.key_id.end());
    bytes.append(signature.signature.begin(), signature.signature.end());
    std::string global(signature.global_signature.begin(), signature.global_signature.end());
    return "untrusted comment: signature\n" + tavro::base64_encode(bytes) +
           "\ntrusted comment: " + signature.trusted_comment + "\n" + tavro::base64_encode(global) + "\n";
}

// The same text goes to both readers in turn, and neither result affects the other check. A text
// that is taken is rebuilt from its parsed parts and read again, so the comparison is of parts and
// not of the original bytes.
void check_readers(std::string_view text) {
    auto key = mt::parse_minisign_public_key(text);
    if (key) {
        auto again = mt::parse_minisign_public_key(key_file(*key));
        FUZZ_CHECK(again && again->key_id == key->key_id && again->key == key->key, text);
    } else {
        FUZZ_CHECK(key.error().message.starts_with("invalid update public key: "), key.error().message);
    }
    auto signature = mt::parse_minisign_signature(text);
    if (signature) {
        auto again = mt::parse_minisign_signature(signature_file(*signature));
        FUZZ_CHECK(again && again->prehashed == signature->prehashed && again->key_id == signature->key_id &&
                       again->signature == signature->signature &&
                       again->trusted_comment == signature->trusted_comment &&
                       again->global_signature == signature->global_signature,
                   text);
    } else {
        FUZZ_CHECK(signature.error().message.starts_with("invalid update signature: "), signature.error().message);
    }
}

void check_signing(std::string_view input) {
    auto const feed = input.find('\n');
    // With no line feed, find gives npos and substr takes the whole input as the comment. For
    // "v1\r\nabc" the comment is "v1" and the package "abc".
    std::string comment(input.substr(0, feed));
    // Carriage returns go from the whole comment, not just its end, so that it stays one line in
    // the signature file and can be compared exactly after reading.
    comment.erase(std::remove(comment.begin(), comment.end(), '\r'), comment.end());
    // npos + 1 wraps to 0 and would make the whole input the package, so an input without a line
    // feed is given an empty package instead.
    auto const package_text = feed == std::string_view::npos ? std::string_view() : input.substr(feed + 1);
    std::vector<std::uint8_t> package(package_text.begin(), package_text.end());

    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
    // The seed is an unkeyed hash of the whole input, so the same input gives the same key pair
    // and a failure can be repeated.
    crypto_generichash(seed.data(), seed.size(), reinterpret_cast<std::uint8_t const*>(input.data()), input.size(),
                       nullptr, 0);
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
    crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
    mt::MinisignPublicKey key;
    // The id is the seed's first eight bytes. The key and the signature must carry the same id, or
    // verification refuses before the tests below mean anything.
    std::copy_n(seed.begin(), 8, key.key_id.begin());
    key.key = public_key;

    for (bool prehashed : {false, true}) {
        mt::MinisignSignature signature;
        signature.prehashed = prehashed;
        signature.key_id = key.key_id;
        signature.trusted_comment = comment;
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), package.data(), package.size(), nullptr, 0);
        // The digest is signed in prehashed mode and the package itself otherwise. The span only
        // points at one of them, so both must stay alive and unchanged until the signing call.
        auto const signed_bytes =
            prehashed ? std::span<std::uint8_t const>(digest) : std::span<std::uint8_t const>(package);
        crypto_sign_detached(signature.signature.data(), nullptr, signed_bytes.data(), signed_bytes.size(),
                             secret_key.data());
        // The global signature covers the package signature's bytes followed by the comment, which
        // ties the comment to this one signature. It can therefore be made only after the package
        // signature.
        std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
        global.insert(global.end(), comment.begin(), comment.end());
        crypto_sign_detached(signature.global_signature.data(), nullptr, global.data(), global.size(),
                             secret_key.data());

        // Through the files, as the updater reads them.
        auto read_key = mt::parse_minisign_public_key(key_file(key));
        auto read_signature = mt::parse_minisign_signature(signature_file(signature));
        // Both files must read back, because the lines below dereference both results.
        FUZZ_CHECK(read_key && read_signature, comment);
        auto verified = mt::verify_minisign(*read_key, *read_signature, package);
        FUZZ_CHECK(verified && *verified == comment, verified ? *verified : verified.error().message);

        // An empty package has no byte to change. Otherwise the middle one is picked: index 0 of 1
        // byte, index 2 of 5.
        if (!package.empty()) {
            auto changed = package;
            changed[package.size() / 2] ^= 0x01;
            auto refused = mt::verify_minisign(*read_key, *read_signature, changed);
            FUZZ_CHECK(!refused && refused.error().message == "update signature does not verify", comment);
        }
        auto edited = *read_signature;
        // The package and its signature still match here, so the refusal has to come from the
        // global signature.
        edited.trusted_comment += "!";
        auto refused = mt::verify_minisign(*read_key, edited, package);
        FUZZ_CHECK(!refused && refused.error().message == "update signature does not verify", comment);
        auto other = *read_key;
        // Flipping one bit always gives a different id, 0x12 becoming 0x92 for instance. The key
        // bytes stay right, so only the comparison of ids can refuse, and it has its own message.
        other.key_id[0] ^= 0x80;
        refused = mt::verify_minisign(other, *read_signature, package);
        FUZZ_CHECK(!refused && refused.error().message == "update signature was made with another key", comment);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    // An input of exactly 8192 bytes is still checked; a longer one is passed over.
    if (size > 8192) return 0;
    // sodium_init may be called again for each input: it returns 1 once the library is set up, and
    // only a negative result is a failure.
    if (sodium_init() < 0) std::abort();
    auto const input = tavro::fuzz::bytes(data, size);
    check_readers(input);
    check_signing(input);
    return 0;
}
