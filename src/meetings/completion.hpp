#pragma once
// The one language-model entry of the meetings: a usable local coding agent in a throw-away
// session, else (or when the agent fails for sign-in, capacity or transport reasons) the vendor's
// model service with its fixed model. Behind an interface so notes generation can be tested with
// a scripted model.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/oneshot_completion.hpp"
#include "core/app_handle.hpp"
#include "core/result.hpp"
#include "meetings/request_limits.hpp"

namespace tavro::meetings {

struct CompletionRequest {
    std::string model;  // as the page sent it: empty, "auto", a bare name or publisher/name
    std::string prompt;
    std::optional<std::string> system_prompt;
};

struct CompletionOptions {
    agents::OneshotTimings timings;
    std::string vendor_api_base;  // empty: the build's vendor API
    RequestLimits vendor_limits = kCompletionRequestLimits;
};

// The answer exactly as produced; every error text reaches the caller unchanged.
boost::asio::awaitable<Result<std::string>> complete(AppHandle& app, CompletionRequest request, std::string profile_id,
                                                     CompletionOptions const& options = {});

class Completer {
public:
    virtual ~Completer() = default;
    virtual boost::asio::awaitable<Result<std::string>> complete(AppHandle& app, CompletionRequest request,
                                                                 std::string profile_id) = 0;
};

class ModelCompleter final : public Completer {
public:
    explicit ModelCompleter(CompletionOptions options = {}) : m_options(std::move(options)) {}
    boost::asio::awaitable<Result<std::string>> complete(AppHandle& app, CompletionRequest request,
                                                         std::string profile_id) override;

private:
    CompletionOptions m_options;
};

}  // namespace tavro::meetings
