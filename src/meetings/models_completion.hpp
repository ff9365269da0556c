#pragma once
// One unstreamed chat completion from the vendor's model service, as a profile: the fallback of the
// one-shot completion. A blank answer is asked for once more; every other failure ends the call.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.hpp"
#include "core/result.hpp"
#include "meetings/request_limits.hpp"

namespace tavro::meetings {

inline constexpr std::string_view kModelsCompletionPath = "/publishers/tavro-models/chat/completions";

// The answer as the service sent it (not trimmed). `api_base` empty: the build's vendor API. Each
// attempt has `limits`; one that runs out fails the call with its timeout text.
boost::asio::awaitable<Result<std::string>> complete_via_tavro_models(AppHandle& app, std::string model,
                                                                      std::string prompt,
                                                                      std::optional<std::string> system_prompt,
                                                                      std::string profile_id, std::string api_base = {},
                                                                      RequestLimits limits = kCompletionRequestLimits);

}  // namespace tavro::meetings
