#pragma once
// Preparing and starting one agent runtime process: its connection settings (a free loopback
// port, a random token, the two base URLs), the move to another port after a failed attempt, the
// node to run, the script to run on it, and the spawn itself. No state between calls; the
// supervisor calls these while it holds its process lock.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/process.hpp"
#include "core/result.hpp"

namespace tavro::agents {

inline constexpr char const* kRuntimeHost = "127.0.0.1";

// Where one runtime listens and the token it wants. A plain value; the token is never logged.
struct ProviderRuntimeConfig {
    std::string host;
    std::uint16_t port = 0;
    std::string token;
    std::string api_base_url;
    std::string ws_base_url;

    bool operator==(ProviderRuntimeConfig const&) const = default;
};

// {"host","port","token","apiBaseUrl","wsBaseUrl"} in that order.
nlohmann::ordered_json provider_runtime_config_json(ProviderRuntimeConfig const& config);

ProviderRuntimeConfig build_provider_runtime_config(std::string host, std::uint16_t port, std::string token);

// A port free on 127.0.0.1 at this moment (not reserved).
Result<std::uint16_t> find_available_port();

// 32 random bytes as 64 lower-case hex characters.
std::string new_runtime_token();

// With a previous configuration: its port and token (the pinned port); else a free port and a
// fresh token.
Result<ProviderRuntimeConfig> startup_config_for_host(std::string const& host,
                                                      std::optional<ProviderRuntimeConfig> const& previous);

// After failed attempt `attempt` (1-based): a fresh port with the same token, when there is a
// later attempt and a different free port.
void rebind_config_for_next_attempt(ProviderRuntimeConfig& config, int attempt);

// The embedded node, or "node" (looked up on the child's PATH) with a warning.
std::filesystem::path resolve_node_binary();

// The places looked at for the runtime script, in order.
std::vector<std::filesystem::path> provider_runtime_script_candidates(
    std::optional<std::filesystem::path> const& resources, std::filesystem::path const& exe_dir);
// The first existing candidate for this program.
Result<std::filesystem::path> find_provider_runtime_mjs();

// node script --host host --port port, output and error piped, its own process group, killed when
// dropped; token in TAVRO_PROVIDER_RUNTIME_TOKEN, embedded PATH, cleaned environment.
Result<std::unique_ptr<Process>> spawn_node_process(std::filesystem::path const& node,
                                                    std::filesystem::path const& script, std::string const& host,
                                                    std::uint16_t port, std::string const& token);
// The environment spawn_node_process gives the child, from `own` (ours).
Environment runtime_child_environment(Environment own, std::filesystem::path const& node, std::string const& token);

}  // namespace tavro::agents
