/*
 * Runs one prompt through the local provider runtime, with no tools, and returns the answer text.
 * complete_oneshot makes sure the runtime is up, opens a socket, spawns a read-only session under
 * a fresh id and runs the prompt step under a time limit. It then releases the session under a
 * second limit and reports the prompt's outcome only afterwards, so a failed prompt still gets its
 * session ended. Requests on a socket run strictly one after another. The remaining code lists the
 * runtime's agents and reads single app settings.
 */
#include "agents/oneshot_completion.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/provider_runtime_state.hpp"
#include "agents/runtime_launch.hpp"
#include "agents/runtime_socket.hpp"
#include "auth/auth.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "core/timeout.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "profiles/profile_ownership.hpp"

namespace tavro::agents {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

log::Logger& oneshot_log() {
    static auto& logger = log::get("provider_runtime");
    return logger;
}

bool oneshot_is_blank(std::string_view text) { return unicode::trim(text).empty(); }

// A value that is not an object, a missing member and a member of another type all give nullopt,
// so callers cannot tell them apart.
std::optional<std::string> oneshot_string_member(json const& params, char const* name) {
    if (!params.is_object()) return std::nullopt;
    auto const found = params.find(name);
    if (found == params.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The active profile's LM Studio server key, read on the blocking pool (the keyring blocks).
asio::awaitable<std::optional<std::string>> lmstudio_key_of_active_profile(AppHandle app) {
    // The job borrows `app` from this coroutine's own by-value parameter, which stays alive
    // because the coroutine awaits the job before it ends.
    auto reading = run_blocking(app.runtime(), [&app]() -> Result<std::optional<std::string>> {
        auto profile = TRY(profiles::active_profile_id(app));
        if (!profile) return std::optional<std::string>();
        return auth::get_provider_key_command(app, *profile, "lmstudio");
    });
    auto key = co_await std::move(reading);
    // A failed read, a missing key and a blank key all become "no key", so a keyring problem does
    // not stop the completion. A usable key is returned untrimmed.
    if (!key || !*key || oneshot_is_blank(**key)) co_return std::nullopt;
    co_return std::move(**key);
}

struct OneshotSession {
    std::string agent_type;
    std::optional<std::string> model_id;
    std::string session_id;
    std::string prompt;
};

// The answer is built from notifications alone; the reply to kPromptRequestId only marks the end,
// and if it carries an error the text gathered so far is discarded. The loop has no time limit of
// its own and relies on the one complete_oneshot puts around the whole step.
asio::awaitable<Result<std::string>> collect_provider_prompt(RuntimeSocket& socket, std::string session_id,
                                                             std::string prompt) {
    json frame{{"jsonrpc", "2.0"},
               {"id", kPromptRequestId},
               {"method", "provider_prompt"},
               {"params", {{"sessionId", session_id}, {"prompt", std::move(prompt)}, {"context", nullptr}}}};
    auto sending = socket.send_text(frame.dump());
    auto sent = co_await std::move(sending);
    if (!sent)
        co_return fail(sent.error().kind, fmt::format("Failed to send provider prompt: {}", sent.error().message));
    std::string answer;
    bool cut = false;
    while (true) {
        auto reading = socket.read();
        auto incoming = co_await std::move(reading);
        // Has to come before the checks below, which dereference incoming.value.
        if (auto failure = frame_failure(incoming, "Provider runtime socket closed before prompt completed."))
            co_return fail(std::move(*failure));
        if (is_reply_to(*incoming.value, kPromptRequestId)) {
            if (auto message = response_error_message(*incoming.value))
                co_return fail(ErrorKind::Unavailable, std::move(*message));
            co_return answer;
        }
        // Must precede the classification: get_ref throws unless "method" is a string, so only
        // frames accepted here may reach it.
        auto params = session_notification_params(*incoming.value, session_id);
        if (!params) continue;
        auto event =
            classify_oneshot_provider_event((*incoming.value)["method"].get_ref<std::string const&>(), *params);
        if (event.kind == OneshotEventClass::Kind::Text && !cut) {
            // Once a piece is cut, nothing after it joins: the answer stays one unbroken prefix.
            auto const room = kOneshotAnswerLimit - answer.size();
            // Example: with 5 bytes of room and a piece of 8, at most 5 bytes are appended, fewer
            // if a character would be split, and `cut` is set. The answer therefore never grows
            // past the limit, which keeps the unsigned subtraction above from wrapping.
            if (event.text.size() > room) {
                answer.append(event.text, 0, unicode::utf8_prefix_length(event.text, room));
                cut = true;
            } else {
                answer += event.text;
            }
        }
        // Reading goes on after a cut, so a later error or tool call still fails the completion
        // instead of returning the shortened answer.
        if (event.kind == OneshotEventClass::Kind::Fatal) co_return fail(ErrorKind::Unavailable, std::move(event.text));
    }
}

// The order matters: the permission mode must be accepted before the prompt is sent, so failing to
// set it ends the step. A model that cannot be set only costs a warning, and the prompt then runs
// on the agent's default.
asio::awaitable<Result<std::string>> oneshot_prompt_step(RuntimeSocket& socket, OneshotSession session) {
    auto const& type = session.agent_type;
    std::string const mode = (type == "claude-code" || type == "gemini" || type == "grok") ? "plan" : "ask";
    auto moding = provider_request(socket, kSetPermissionModeRequestId, "provider_set_permission_mode",
                                   {{"sessionId", session.session_id}, {"mode", mode}});
    auto moded = co_await std::move(moding);
    if (!moded) co_return std::unexpected(std::move(moded).error());
    // grok is left out because complete_oneshot passes its model at spawn. gemini gets the
    // requested model in neither place, while claude-code and lmstudio get it in both.
    if (type != "grok" && type != "gemini" && session.model_id && !oneshot_is_blank(*session.model_id)) {
        auto choosing = provider_request(socket, kSetModelRequestId, "provider_set_session_model",
                                         {{"sessionId", session.session_id}, {"modelId", *session.model_id}});
        auto chosen = co_await std::move(choosing);
        if (!chosen) {
            oneshot_log().warn(
                "[provider-one-shot] set_session_model({}) failed; continuing on agent default model: {}",
                *session.model_id, chosen.error().message);
        }
    }
    auto collecting = collect_provider_prompt(socket, session.session_id, std::move(session.prompt));
    auto collected = co_await std::move(collecting);
    co_return collected;
}

asio::awaitable<Result<void>> oneshot_release_step(RuntimeSocket* socket, ProviderRuntimeConfig config,
                                                   std::string session_id) {
    // A prompt step cut off mid-read leaves its socket unusable; the terminate then goes on a
    // fresh one.
    std::optional<RuntimeSocket> fresh;
    // `fresh` is declared outside this block because `socket` points into it until the terminate
    // request has been answered.
    if (socket == nullptr) {
        auto connecting = connect_provider_socket(std::move(config));
        auto connected = co_await std::move(connecting);
        if (!connected) co_return std::unexpected(std::move(connected).error());
        fresh.emplace(std::move(*connected));
        socket = &*fresh;
    }
    auto terminating =
        provider_request(*socket, kOneshotTerminateRequestId, "provider_terminate", {{"sessionId", session_id}});
    auto terminated = co_await std::move(terminating);
    if (!terminated) co_return std::unexpected(std::move(terminated).error());
    co_return Result<void>{};
}

}  // namespace

// Only the system prompt is trimmed: " Be brief\n" with "Hi" gives "Be brief", an empty line, then
// "Hi". A blank system prompt adds nothing, not even the empty line.
std::string build_provider_prompt(std::optional<std::string> const& system_prompt, std::string const& prompt) {
    if (!system_prompt) return prompt;
    auto trimmed = unicode::trim(*system_prompt);
    if (trimmed.empty()) return prompt;
    return trimmed + "\n\n" + prompt;
}

OneshotEventClass classify_oneshot_provider_event(std::string_view method, json const& params) {
    using Kind = OneshotEventClass::Kind;
    if (method == "provider://message-chunk") {
        auto const thought = params.find("isThought");
        // Thoughts are kept out of the answer. An isThought that is not a boolean is ignored, and
        // the chunk counts as ordinary text.
        if (thought != params.end() && thought->is_boolean() && thought->get<bool>()) return {};
        auto text = oneshot_string_member(params, "text");
        if (!text || text->empty()) return {};
        return {.kind = Kind::Text, .text = std::move(*text)};
    }
    if (method == "provider://error") {
        return {.kind = Kind::Fatal,
                .text = oneshot_string_member(params, "error").value_or("Local provider runtime error.")};
    }
    // A one-shot must answer with text alone, so a tool call or an approval request ends it at
    // once; nobody is there to approve. Methods not named here give the default event, as thoughts
    // and empty chunks do.
    if (method == "provider://tool-call")
        return {.kind = Kind::Fatal, .text = "provider one-shot attempted a tool call; toolless completion aborted"};
    if (method == "provider://permission-request")
        return {.kind = Kind::Fatal, .text = "provider one-shot requested tool approval; toolless completion aborted"};
    return {};
}

Result<std::string> provider_oneshot_cwd(AppHandle const& app) {
    auto const& cache = app.paths().cache_dir();
    if (cache.empty()) return fail(ErrorKind::Io, "Failed to resolve app cache dir: no cache folder");
    auto const folder = cache / kOneshotFolder;
    std::error_code error;
    // Reports no error when the folder exists already, so later one-shots work in the same one.
    std::filesystem::create_directories(folder, error);
    if (error) return fail(ErrorKind::Io, fmt::format("Failed to create provider one-shot dir: {}", error.message()));
    return unicode::to_valid_utf8(folder.string());
}

std::optional<std::string> app_setting_string(AppHandle const& app, std::string_view key) {
    auto store = app.stores().open(kSettingsStore);
    if (!store) return std::nullopt;
    auto const entry = (*store)->get("app");
    if (!entry || !entry->is_string()) return std::nullopt;
    // The "app" entry is a string that itself holds JSON, hence the second parse. With exceptions
    // off, damaged text gives a discarded value, which is not an object and so ends as nullopt on
    // the next line.
    auto const settings = json::parse(entry->get_ref<std::string const&>(), nullptr, false);
    if (!settings.is_object()) return std::nullopt;
    auto value = oneshot_string_member(settings, std::string(key).c_str());
    if (!value) return std::nullopt;
    auto trimmed = unicode::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Each entry may be an object or an array in the order type, available, authenticated. ["codex",
// true] is accepted with authenticated false, while ["codex"] fails on its length. One bad entry
// rejects the whole list.
Result<std::vector<ProviderAgentStatus>> read_provider_agent_list(json const& value) {
    auto invalid = [](std::string reason) {
        return fail(ErrorKind::Corrupt, fmt::format("Invalid provider agent list: {}", reason));
    };
    if (!value.is_array()) return invalid(invalid_type_error(value, "a sequence").message);
    std::vector<ProviderAgentStatus> agents;
    for (auto const& entry : value) {
        json type, available, authenticated;
        if (entry.is_object()) {
            if (auto found = entry.find("type"); found != entry.end()) type = *found;
            if (auto found = entry.find("available"); found != entry.end()) available = *found;
            if (auto found = entry.find("authenticated"); found != entry.end()) authenticated = *found;
            // Presence is tested apart from the value because a missing "type" and a null one both
            // leave the local null; the first is reported as a missing field, the second as a
            // wrong type further down.
            if (!entry.contains("type")) return invalid(missing_field_error("type").message);
            if (!entry.contains("available")) return invalid(missing_field_error("available").message);
        } else if (entry.is_array()) {
            if (entry.size() < 2 || entry.size() > 3) {
                return invalid(
                    invalid_length_error(entry.size(), "struct ProviderAgentStatus with 3 elements").message);
            }
            type = entry[0];
            available = entry[1];
            if (entry.size() == 3) authenticated = entry[2];
        } else {
            return invalid(invalid_type_error(entry, "struct ProviderAgentStatus").message);
        }
        if (!type.is_string()) return invalid(invalid_type_error(type, "a string").message);
        if (!available.is_boolean()) return invalid(invalid_type_error(available, "a boolean").message);
        // authenticated is optional: missing or null is read as false, but any other non-boolean
        // is an error.
        if (!authenticated.is_null() && !authenticated.is_boolean())
            return invalid(invalid_type_error(authenticated, "a boolean").message);
        agents.push_back({.type = type.get<std::string>(),
                          .available = available.get<bool>(),
                          .authenticated = authenticated.is_boolean() && authenticated.get<bool>()});
    }
    return agents;
}

asio::awaitable<Result<std::vector<ProviderAgentStatus>>> list_provider_agents(AppHandle& app) {
    auto state = app.states().get<ProviderRuntimeState>();
    if (!state) co_return std::unexpected(std::move(state).error());
    auto connecting = connect_authenticated_provider_socket(app, **state);
    auto socket = co_await std::move(connecting);
    if (!socket) co_return std::unexpected(std::move(socket).error());
    auto requesting =
        provider_request(*socket, kAvailableAgentsRequestId, "provider_get_available_agents", json::object());
    auto listed = co_await std::move(requesting);
    if (!listed) co_return std::unexpected(std::move(listed).error());
    co_return read_provider_agent_list(*listed);
}

// Failures up to the spawn return directly, as there is no session to end yet. Once the session id
// is known, the prompt's result is held in `outcome` until the release step has finished or been
// given up.
asio::awaitable<Result<std::string>> complete_oneshot(AppHandle& app, OneshotRequest request, OneshotTimings timings) {
    if (oneshot_is_blank(request.agent_type))
        co_return fail(ErrorKind::InvalidInput, "no provider agent selected for completion");
    if (oneshot_is_blank(request.prompt)) co_return fail(ErrorKind::InvalidInput, "completion prompt is empty");
    auto state = app.states().get<ProviderRuntimeState>();
    if (!state) co_return std::unexpected(std::move(state).error());
    auto starting = (*state)->ensure_started(app);
    auto config = co_await std::move(starting);
    if (!config) co_return std::unexpected(std::move(config).error());
    // `config` is copied rather than moved, because the release step may have to connect a second
    // time.
    auto connecting = connect_provider_socket(*config);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(std::move(connected).error());
    std::optional<RuntimeSocket> socket(std::move(*connected));

    // The id is chosen here so that the spawn reply can be compared with it; that comparison
    // decides whether the session may be terminated.
    std::string const requested = std::string(kOneshotSessionPrefix) + new_uuid_v4_string();
    auto cwd = provider_oneshot_cwd(app);
    if (!cwd) co_return std::unexpected(std::move(cwd).error());
    auto const& type = request.agent_type;
    bool const has_model = request.model_id && !oneshot_is_blank(*request.model_id);
    // The session is restricted from the start: no MCP servers, a read-only sandbox and no
    // network. The runtime is given the same time limit that is enforced here around the prompt
    // step.
    json spawn{
        {"agentType", type},          {"localSessionId", requested}, {"cwd", *cwd},
        {"tavroCapability", nullptr}, {"mcpServers", json::array()}, {"approvalPolicy", "on-request"},
        {"sandboxMode", "read-only"}, {"networkEnabled", false},     {"timeoutSecs", timings.prompt_limit.count()}};
    // Both values are optional; whatever is not configured is left out of the request.
    if (type == "lmstudio") {
        if (auto base_url = app_setting_string(app, "lmStudioBaseUrl")) spawn["lmStudioBaseUrl"] = *base_url;
        auto reading = lmstudio_key_of_active_profile(app);
        auto key = co_await std::move(reading);
        if (key) spawn["lmStudioApiKey"] = std::move(*key);
    }
    if ((type == "grok" || type == "lmstudio" || type == "claude-code") && has_model)
        spawn["initialModelId"] = *request.model_id;
    auto spawning = provider_request(*socket, kSpawnRequestId, "provider_spawn", std::move(spawn));
    auto spawned = co_await std::move(spawning);
    if (!spawned) co_return std::unexpected(std::move(spawned).error());
    auto session_id = oneshot_string_member(*spawned, "id");
    if (!session_id || oneshot_is_blank(*session_id))
        co_return fail(ErrorKind::Unavailable, "provider one-shot spawn returned no session id");
    // Only a session that came back under exactly the requested id belongs to this call. Any other
    // id might name a running chat, and terminating it would cut that chat off.
    bool const ephemeral = *session_id == requested && session_id->starts_with(kOneshotSessionPrefix);

    // The prompt step has ended (answered, failed or cut off) before the release starts, so the
    // two never share the socket at once.
    auto prompting = oneshot_prompt_step(
        *socket, OneshotSession{.agent_type = type,
                                .model_id = request.model_id,
                                .session_id = *session_id,
                                .prompt = build_provider_prompt(request.system_prompt, request.prompt)});
    // One limit covers setting the mode, choosing the model and the prompt together, so slow
    // preparation leaves less time for the answer.
    auto bounded = with_timeout(std::move(prompting), timings.prompt_limit);
    auto outcome = co_await std::move(bounded);
    // Decided by the error kind alone: whatever ends the step with Timeout also sends the
    // terminate over a new connection.
    bool const cut_off = !outcome && outcome.error().kind == ErrorKind::Timeout;
    if (cut_off) {
        outcome = fail(ErrorKind::Timeout,
                       fmt::format("provider one-shot timed out after {}s; terminating the ephemeral session",
                                   timings.prompt_limit.count()));
    }

    if (!ephemeral) {
        oneshot_log().warn(
            "[provider-one-shot] spawn returned non-ephemeral session id {}; not terminating (one-shots never cancel "
            "serving/standby chat sessions)",
            debug_quoted(*session_id));
    } else {
        // After a normal end, even a failed one, the existing socket is used again; the null
        // pointer asks the step to open its own.
        auto releasing = oneshot_release_step(cut_off ? nullptr : &*socket, *config, *session_id);
        auto bounded_release = with_timeout(std::move(releasing), timings.release_limit);
        auto released = co_await std::move(bounded_release);
        // A release that fails or runs out of time is only logged and never replaces the prompt's
        // result.
        if (!released && released.error().kind == ErrorKind::Timeout) {
            oneshot_log().warn(
                "[provider-one-shot] ephemeral session release did not resolve within {}s; abandoning socket",
                timings.release_limit.count());
        } else if (!released) {
            oneshot_log().warn("[provider-one-shot] failed to terminate ephemeral session: {}",
                               released.error().message);
        }
    }
    // Closing waits until here because the prompt and release steps hold references to this
    // socket.
    socket.reset();
    if (!outcome) co_return std::unexpected(std::move(outcome).error());
    // An answer of nothing but white space counts as a failure; otherwise the text is returned as
    // received, without trimming.
    if (oneshot_is_blank(*outcome)) co_return fail(ErrorKind::Unavailable, "provider one-shot returned no content");
    co_return std::move(*outcome);
}

}  // namespace tavro::agents
