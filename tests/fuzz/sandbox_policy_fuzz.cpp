// The launcher's one-argument policy, as the desktop process wrote it or anything else put on its
// command line. The input is tried as given and as the Base64 of its bytes (so the JSON under the
// encoding is explored too). An accepted policy encodes and decodes back to itself; a refused one
// carries one of the folder's error codes and a message. The flags and the mode are the ones the JSON
// under the encoding names, and the encoding names "local_sockets" exactly when it is on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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
    auto const json_text = tavro::base64_decode_to_string(text);
    FUZZ_CHECK(json_text.has_value(), text);
    auto const given = nlohmann::json::parse(*json_text, nullptr, false);
    FUZZ_CHECK(given.is_object(), *json_text);
    auto const sockets = given.find("local_sockets");
    FUZZ_CHECK(decoded->local_sockets == (sockets != given.end() && *sockets == true), *json_text);
    FUZZ_CHECK(decoded->network_enabled == given.at("network_enabled").get<bool>(), *json_text);
    auto const mode = sb::parse_mode(given.at("mode").get<std::string>());
    FUZZ_CHECK(mode && *mode == decoded->mode, *json_text);
    auto const written = tavro::base64_decode_to_string(*encoded);
    FUZZ_CHECK(written.has_value(), *encoded);
    FUZZ_CHECK((written->find("\"local_sockets\":true") != std::string::npos) == decoded->local_sockets, *written);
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
