// The launcher's one-argument policy, as the desktop process wrote it or anything else put on its
// command line. The input is tried as given and as the Base64 of its bytes (so the JSON under the
// encoding is explored too). An accepted policy encodes and decodes back to itself; a refused one
// carries one of the folder's error codes and a message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/encoding.hpp"
#include "fuzz_check.hpp"
#include "sandbox/policy.hpp"

namespace {

namespace sb = tavro::sandbox;

void check_policy_text(std::string_view text) {
    auto const decoded = sb::decode_policy(text);
    if (!decoded) {
        auto const& code = decoded.error().code;
        FUZZ_CHECK(code == sb::kDecoding || code == sb::kInvalidMode || code == sb::kCanonicalize ||
                       code == sb::kMissingWorkspaceRoot || code == sb::kFullAccessWithoutProfile ||
                       code == sb::kSerialization,
                   decoded.error().message);
        FUZZ_CHECK(!decoded.error().message.empty(), text);
        return;
    }
    auto const encoded = sb::encode_policy(*decoded);
    FUZZ_CHECK(encoded.has_value(), text);
    auto const again = sb::decode_policy(*encoded);
    FUZZ_CHECK(again.has_value() && *again == *decoded, *encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const bytes = tavro::fuzz::bytes(data, size);
    check_policy_text(bytes);
    check_policy_text(tavro::base64_encode(bytes));
    return 0;
}
