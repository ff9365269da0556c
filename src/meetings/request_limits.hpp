#pragma once
// How long the meetings area waits on the vendor's services: a connect, the longest silence and the
// whole exchange. A service that stops answering ends the request with a timeout, so no meeting,
// dictation or publish stays waiting for it.
#include <cstdint>

#include "core/http_client.hpp"

namespace tavro::meetings {

struct RequestLimits {
    std::int64_t connect_ms = 0;
    std::int64_t read_ms = 0;
    std::int64_t total_ms = 0;

    void apply(http::Request& request) const {
        request.connect_timeout_ms = connect_ms;
        request.read_timeout_ms = read_ms;
        request.timeout_ms = total_ms;
    }
};

// A completion of the model service (notes, dictation clean-up): a long answer may take minutes.
inline constexpr RequestLimits kCompletionRequestLimits{.connect_ms = 10'000, .read_ms = 120'000, .total_ms = 180'000};
// One attempt at the notes service (publish, rename, delete).
inline constexpr RequestLimits kNotesRequestLimits{.connect_ms = 10'000, .read_ms = 30'000, .total_ms = 60'000};

}  // namespace tavro::meetings
