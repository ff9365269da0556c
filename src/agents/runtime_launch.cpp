/*
 * Gathers what one agent runtime needs to run and starts it as a child process. A first start
 * takes a port from the system and a new random token; a later start reuses both, and a failed
 * attempt may change the port but keeps the token. Settings are put together by
 * build_provider_runtime_config, so the two base URLs agree with the host and port. The node
 * binary and the script are looked up separately and handed to spawn_node_process, which builds
 * the child's environment before it spawns. Nothing is kept between calls, so the caller carries
 * the settings from one attempt to the next.
 */
#include "agents/runtime_launch.hpp"

#include <unistd.h>

#include <array>
#include <system_error>

#include <sodium.h>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "agents/embedded_runtime.hpp"
#include "core/encoding.hpp"
#include "core/logging.hpp"
#include "core/resource_dir.hpp"
#include "core/spawn_env.hpp"
#include "core/unicode.hpp"

namespace tavro::agents {

namespace fs = std::filesystem;

namespace {

log::Logger& runtime_launch_log() {
    static auto& logger = log::get("provider_runtime");
    return logger;
}

// Paths may hold bytes that are not UTF-8; they are made valid here so that they can go into log
// lines and error texts.
std::string quoted_path(fs::path const& path) { return fmt::format("\"{}\"", unicode::to_valid_utf8(path.native())); }

// Looks at the entry itself and does not follow a link, so a link whose target is gone still
// counts as existing. A path that cannot be examined, for example for lack of permission, counts
// as missing.
bool entry_exists(fs::path const& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

}  // namespace

// The ordered JSON type keeps members in the order they are inserted, so the order of these lines
// is the order in the output.
nlohmann::ordered_json provider_runtime_config_json(ProviderRuntimeConfig const& config) {
    nlohmann::ordered_json json;
    json["host"] = config.host;
    json["port"] = config.port;
    json["token"] = config.token;
    json["apiBaseUrl"] = config.api_base_url;
    json["wsBaseUrl"] = config.ws_base_url;
    return json;
}

ProviderRuntimeConfig build_provider_runtime_config(std::string host, std::uint16_t port, std::string token) {
    auto api = fmt::format("http://{}:{}", host, port);
    auto ws = fmt::format("ws://{}:{}", host, port);
    return ProviderRuntimeConfig{
        .host = std::move(host),
        .port = port,
        .token = std::move(token),
        .api_base_url = std::move(api),
        .ws_base_url = std::move(ws),
    };
}

// Binding to port 0 makes the system choose a free port. The acceptor never listens and is closed
// on return, so another process can take the port before the runtime binds it.
Result<std::uint16_t> find_available_port() {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor(context);
    boost::system::error_code error;
    auto const endpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.bind(endpoint, error);
    if (error) return fail(ErrorKind::Io, fmt::format("Failed to bind provider runtime port: {}", error.message()));
    // The endpoint used for the bind still says port 0; the number the system chose has to be read
    // back from the socket.
    auto const local = acceptor.local_endpoint(error);
    if (error) return fail(ErrorKind::Io, fmt::format("Failed to read provider runtime port: {}", error.message()));
    return local.port();
}

std::string new_runtime_token() {
    std::array<std::uint8_t, 32> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return hex_encode(bytes);
}

// Only the port and token of the previous settings are used; its URLs are built again from the
// host given here. Without previous settings, a failed port search returns its error before a
// token is made.
Result<ProviderRuntimeConfig> startup_config_for_host(std::string const& host,
                                                      std::optional<ProviderRuntimeConfig> const& previous) {
    if (previous.has_value()) return build_provider_runtime_config(host, previous->port, previous->token);
    auto const port = TRY(find_available_port());
    return build_provider_runtime_config(host, port, new_runtime_token());
}

// Rebinds after attempts 1 and 2 and does nothing from attempt 3 on. Failing to find a port is not
// an error here: the settings stay as they were and the next attempt uses the old port.
void rebind_config_for_next_attempt(ProviderRuntimeConfig& config, int attempt) {
    if (attempt > 2) return;
    auto fresh = find_available_port();
    if (!fresh.has_value()) {
        runtime_launch_log().warn("[ProviderRuntime] Could not pick a fresh port after attempt {} ({}); reusing {}",
                                  attempt, fresh.error().message, config.port);
        return;
    }
    if (*fresh == config.port) return;
    runtime_launch_log().warn("[ProviderRuntime] Rebinding from port {} to {} for next attempt", config.port, *fresh);
    // The builder takes its strings by value, so host and token are copied out of config before
    // config is overwritten. Going through it also moves both URLs to the new port.
    config = build_provider_runtime_config(config.host, *fresh, config.token);
}

fs::path resolve_node_binary() {
    auto const paths = discover_embedded_runtime();
    if (auto node = embedded_node_binary(paths)) return *node;
    auto const resources = resource_dir();
    // Used only for the warning below; the search itself was done by embedded_node_binary.
    std::string const looked =
        resources.has_value() ? quoted_path(*resources / "embedded-runtime") : "(no resource folder)";
    runtime_launch_log().warn(
        "[ProviderRuntime] Bundled node not found under {}; falling back to the user's system node. The runtime will "
        "run on an unmanaged node version, or fail to spawn at all if the machine has none. Run {} to prepare the "
        "embedded runtime for {}.",
        looked, kEmbeddedRuntimeSetupStep, platform_key());
    return "node";
}

// Order matters because the first existing entry wins: the given resource folder comes before
// paths relative to the executable, and in each pair the platform's own folder comes before the
// shared one. The list has four entries with neither resources nor a checkout and seven with both.
std::vector<fs::path> provider_runtime_script_candidates(std::optional<fs::path> const& resources,
                                                         fs::path const& exe_dir) {
    auto const platform = platform_key();
    auto const script = fs::path("provider-runtime") / "provider-runtime.mjs";
    std::vector<fs::path> candidates;
    if (resources.has_value()) {
        candidates.push_back(*resources / "embedded-runtime" / platform / script);
        candidates.push_back(*resources / "embedded-runtime" / script);
    }
    candidates.push_back(exe_dir / "../Resources/embedded-runtime" / platform / script);
    candidates.push_back(exe_dir / "../Resources/embedded-runtime" / script);
    candidates.push_back(exe_dir / "embedded-runtime" / platform / script);
    candidates.push_back(exe_dir / "embedded-runtime" / script);
    // The checkout's copy only for a development build running from inside it: for a release build
    // the folder named at build time may be anyone's on this machine.
    if (auto checkout = trusted_source_checkout()) {
        candidates.push_back(*checkout / "Resources" / "embedded-runtime" / script);
    }
    return candidates;
}

// Returns the candidate path as it was built, not normalised, so it may contain "../". When none
// exists, the error lists every path tried, one to a line.
Result<fs::path> find_provider_runtime_mjs() {
    auto exe = current_executable_path();
    if (!exe.has_value()) {
        return fail(ErrorKind::Io, fmt::format("Failed to get current exe path: {}", exe.error().message));
    }
    if (!exe->has_parent_path()) return fail(ErrorKind::Io, "Failed to get exe directory");
    auto const candidates = provider_runtime_script_candidates(resource_dir(), exe->parent_path());
    for (auto const& candidate : candidates) {
        if (entry_exists(candidate)) {
            runtime_launch_log().info("[ProviderRuntime] Found provider-runtime.mjs at {}", quoted_path(candidate));
            return candidate;
        }
    }
    std::string listed;
    for (auto const& candidate : candidates) {
        if (!listed.empty()) listed += '\n';
        listed += "  - " + quoted_path(candidate);
    }
    return fail(ErrorKind::NotFound, fmt::format("provider-runtime.mjs not found. Checked locations:\n{}", listed));
}

// Starts from the inherited variables and overrides some of them, so a value set here wins over
// one of the same name in our own environment.
Environment runtime_child_environment(Environment own, fs::path const& node, std::string const& token) {
    Environment environment = std::move(own);
    environment.set("TAVRO_PROVIDER_RUNTIME_TOKEN", token);
    // An empty embedded path leaves the inherited PATH in place. The fallback program name "node"
    // depends on that PATH.
    if (auto const path = embedded_path(); !path.empty()) environment.set("PATH", path);
    auto const validation = environment.get("TAVRO_VALIDATION_INSTANCE");
    auto const cli_home = environment.get("TAVRO_VALIDATION_CLI_HOME");
    // HOME is redirected only when the instance variable is exactly "1" and a non-empty home is
    // given; otherwise the child keeps the inherited HOME.
    if (validation == "1" && cli_home.has_value() && !cli_home->empty())
        environment.set("HOME", std::string(*cli_home));
    environment.set("TAVRO_EMBEDDED_NODE_BIN", node.string());
    // An unknown executable path does not stop the start: the error is logged and neither sandbox
    // variable is set here.
    if (auto exe = current_executable_path()) {
        environment.set("TAVRO_SANDBOX_SPEC_BIN", exe->string());
        // The runtime is a reaper's child: the sandbox learns the desktop's pid from here.
        environment.set("TAVRO_SANDBOX_DESKTOP_PID", std::to_string(::getpid()));
    } else {
        runtime_launch_log().error("[ProviderRuntime] Could not resolve the app binary for sandbox specs: {}",
                                   exe.error().message);
    }
    // Runs last, so that it covers the variables set above as well as the inherited ones.
    sanitize_spawn_env(environment);
    return environment;
}

// The token travels in the environment and not in the arguments, because command lines can be read
// by other processes on the machine. Host and port are passed as arguments and must match the
// settings that clients connect with.
Result<std::unique_ptr<Process>> spawn_node_process(fs::path const& node, fs::path const& script,
                                                    std::string const& host, std::uint16_t port,
                                                    std::string const& token) {
    SpawnOptions options;
    options.program = node.string();
    options.args = {script.string(), "--host", host, "--port", std::to_string(port), "--exit-with-stdin"};
    options.environment = runtime_child_environment(Environment::current(), node, token);
    // We keep the write end and never write: when this process is gone, however it ended, the
    // runtime reads the end of its input and ends its agents and itself.
    options.standard_input = Stdio::pipe();
    // Its own session, so that its agents' groups are found by session id after a crash; and a
    // reaper of ours above node, which adopts agents that leave that session and ends them with
    // the runtime, however the runtime ended.
    options.new_session = true;
    options.reaper = true;
    // Whoever receives the process has to keep reading both pipes: a child blocks on writing once
    // a pipe is full.
    options.standard_output = Stdio::pipe();
    options.standard_error = Stdio::pipe();
    options.on_drop = OnDrop::KillGroup;
    auto child = Process::spawn(std::move(options));
    if (!child.has_value()) {
        // The error kind from the spawn is kept, and only the text gains a prefix, so callers can
        // still tell the causes apart.
        return fail(child.error().kind, fmt::format("Failed to spawn provider runtime: {}", child.error().message));
    }
    return std::move(*child);
}

}  // namespace tavro::agents
