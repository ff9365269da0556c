#pragma once
// One text answer from a local coding agent without a conversation: a throw-away session in a
// private folder (read-only sandbox, no network, approval on request), one prompt, the answer
// collected from its notifications, the session terminated again. Any tool use aborts it, so
// the answer comes from the prompt alone. Also the agent list the callers choose an agent from.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::agents {

using namespace std::chrono_literals;

struct OneshotTimings {
    std::chrono::seconds prompt_limit = 180s;  // also the session's own time-out at spawn
    std::chrono::seconds release_limit = 10s;
};

inline constexpr std::string_view kOneshotSessionPrefix = "oneshot-";
inline constexpr std::string_view kOneshotFolder = "provider-oneshot";

struct OneshotRequest {
    std::string agent_type;
    std::optional<std::string> model_id;
    std::optional<std::string> system_prompt;
    std::string prompt;
};

// The most of an answer kept, the bound of the notes reader it goes to. The rest is read and
// dropped, so the session still ends as usual; the cut falls on a whole UTF-8 character.
inline constexpr std::size_t kOneshotAnswerLimit = std::size_t{8} * 1024 * 1024;

// The answer, never blank (not trimmed), at most kOneshotAnswerLimit bytes.
boost::asio::awaitable<Result<std::string>> complete_oneshot(AppHandle& app, OneshotRequest request,
                                                             OneshotTimings timings = {});

struct ProviderAgentStatus {
    std::string type;
    bool available = false;
    bool authenticated = false;

    bool operator==(ProviderAgentStatus const&) const = default;
};
boost::asio::awaitable<Result<std::vector<ProviderAgentStatus>>> list_provider_agents(AppHandle& app);
// An array of objects, or of [type, available, authenticated?]; "Invalid provider agent list: {}".
Result<std::vector<ProviderAgentStatus>> read_provider_agent_list(nlohmann::json const& value);

std::string build_provider_prompt(std::optional<std::string> const& system_prompt, std::string const& prompt);

struct OneshotEventClass {
    enum class Kind { Ignore, Text, Fatal };
    Kind kind = Kind::Ignore;
    std::string text;  // Text: a piece of the answer; Fatal: the error
};
OneshotEventClass classify_oneshot_provider_event(std::string_view method, nlohmann::json const& params);

// <cache>/provider-oneshot, made when missing.
Result<std::string> provider_oneshot_cwd(AppHandle const& app);
// A trimmed, non-blank string member of the page's settings object (kept as JSON text under
// "app" in settings.json); nothing otherwise.
std::optional<std::string> app_setting_string(AppHandle const& app, std::string_view key);

}  // namespace tavro::agents
