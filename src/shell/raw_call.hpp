#pragma once
// A command call with a raw body (a file the page uploads through the backend), as the page's
// bridge sends it: the request headers as "name=value" pairs joined by "&", each side
// URI-component encoded, and the body in Base64. Bounded before anything is decoded: at most
// kMaxRawHeaderText of header text in kMaxRawHeaders pairs, and kMaxRawBodyBytes of body (the
// command judges its own, smaller limit, so its refusal is the one the user reads).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/raw_body.hpp"
#include "core/result.hpp"

namespace tavro::shell {

inline constexpr std::size_t kMaxRawHeaderText = 16 * 1024;
inline constexpr std::size_t kMaxRawHeaders = 32;
inline constexpr std::size_t kMaxRawBodyBytes = 8 * 1024 * 1024;

struct RawCall {
    std::vector<std::uint8_t> bytes;
    RawHeaders headers;
};

// "the desktop bridge received a malformed call" for text that is not this form;
// "The file is too large to send to Desktop." over the body bound.
Result<RawCall> read_raw_call(std::string_view header_text, std::string_view body_base64);

}  // namespace tavro::shell
