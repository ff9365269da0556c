/*
 * Answers the requests that reach the desktop from phones through the bridge's supervisor. The
 * dispatcher at the end looks the method name up in a fixed table and awaits its handler, which
 * returns a JSON object or an error. Access hangs on three things: whether a chat is shared,
 * whether a terminal or folder lies within the advertised roots, and whether a conversation
 * belongs to the owner profile. Handlers check these on each request and keep no result between
 * calls. Chat prompts, cancellations and approval answers go on to the main window as events,
 * while the other actions call the terminal, conversation and erasure code directly.
 */
#include "phone_bridge/phone_requests.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "agent_threads/operations.hpp"
#include "conversations/conversation_indexer.hpp"
#include "core/app_handle.hpp"
#include "core/event_emitter.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "erasure/conversation_deletion.hpp"
#include "memory/claude_projects.hpp"
#include "orchestrator/orchestrate.hpp"
#include "phone_bridge/access_checks.hpp"
#include "phone_bridge/bridge_settings.hpp"
#include "phone_bridge/chat_remote.hpp"
#include "phone_bridge/recent_sessions.hpp"
#include "phone_bridge/supervisor_requests.hpp"
#include "profiles/profile_ownership.hpp"
#include "terminals/terminal_buffers.hpp"

namespace tavro::phone_bridge {

namespace {

using nlohmann::json;
using Reply = boost::asio::awaitable<Result<json>>;

constexpr std::string_view kClaimRejected = "Dadod restoration claim was rejected";
constexpr std::string_view kRootNoLongerAuthorized = "Dadod restoration root is no longer authorized";
constexpr std::string_view kRootChanged = "Dadod restoration root changed before claim";
constexpr std::string_view kMigrationRejected = "Dadod relay migration was rejected";

log::Logger& phone_log() {
    static log::Logger& logger = log::get("dadod_bridge");
    return logger;
}

Error refusal(std::string_view text) { return Error{std::string(text), ErrorKind::Unauthorized, {}}; }

// Null means that params is no object or lacks the key; a key sent as JSON null still gives a
// pointer. The pointer leads into params, so it must not outlive it.
json const* param(json const& params, std::string_view key) {
    if (!params.is_object()) return nullptr;
    auto found = params.find(key);
    return found == params.end() ? nullptr : &*found;
}

// Used when it is a string that is not blank; the text as sent.
std::optional<std::string> optional_text(json const& params, std::string_view key) {
    auto const* value = param(params, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    auto const& text = value->get_ref<std::string const&>();
    if (unicode::is_blank(text)) return std::nullopt;
    return text;
}

std::optional<std::int64_t> optional_integer(json const& params, std::string_view key) {
    auto const* value = param(params, key);
    if (value == nullptr) return std::nullopt;
    // Tested first because the library also reports unsigned numbers as integers, and a plain read
    // would wrap large ones. 9223372036854775808, one above the int64 maximum, therefore counts as
    // not sent, as does a fraction such as 1.5.
    if (value->is_number_unsigned()) {
        auto const n = value->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}

// Only a JSON true counts: a missing key, null, 1 and "true" all give false.
bool optional_boolean(json const& params, std::string_view key) {
    auto const* value = param(params, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

// Keeps the key in the answer with a null value, so the receiver can tell "none" from a missing
// field.
json nullable(std::optional<std::string> const& text) { return text ? json(*text) : json(nullptr); }

// The members of a declared-order record, sorted for the bridge.
json sorted(nlohmann::ordered_json const& value) {
    // Parsing the text back into the plain json type sorts the keys, as that type stores objects
    // in a sorted map. Invalid UTF-8 is replaced while dumping, where the strict mode would throw.
    return json::parse(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The pointer is borrowed from the app's state registry, so callers must not free it. An app
// without any states gets the same error as one without the relay.
Result<DadodChatRemote*> chat_remote(AppHandle& app) {
    if (!app.has_states()) return fail(ErrorKind::Unavailable, "the remote chat relay is not running");
    auto found = app.states().get<DadodChatRemote>();
    if (!found) return fail(ErrorKind::Unavailable, "the remote chat relay is not running");
    return *found;
}

// Null stands for "no terminals here" and is no error by itself: the listings go on without
// terminals, while authorized_terminal turns it into a refusal.
terminals::TerminalState* terminal_state(AppHandle& app) {
    if (!app.has_states()) return nullptr;
    auto found = app.states().get<terminals::TerminalState>();
    return found ? *found : nullptr;
}

// The owner's conversations only: a row of another profile (or of none) is out of reach.
boost::asio::awaitable<Result<bool>> of_another_profile(AppHandle& app, std::string const& owner,
                                                        std::string conversation_id) {
    auto reading = agent_threads::conversation_profile_id(app, std::move(conversation_id));
    auto profile = CO_TRY(co_await std::move(reading));
    // An empty profile is unequal to any owner. With owner "p1", a row of "p1" gives false, while
    // "p2" and no profile at all give true.
    co_return profile != owner;
}

// Like of_another_profile, but a conversation that does not exist is nobody's: the operation
// after it answers for that.
boost::asio::awaitable<Result<bool>> exists_for_another_profile(AppHandle& app, std::string const& owner,
                                                                std::string conversation_id) {
    auto reading = agent_threads::conversation_profile_id(app, std::move(conversation_id));
    auto profile = CO_TRY(co_await std::move(reading));
    // The same comparison with the missing case turned round: no profile gives false here, so
    // creating a new conversation is not refused as someone else's.
    co_return profile && *profile != owner;
}

// File names on POSIX are plain bytes, but a JSON string must be UTF-8. A path that does not
// qualify is withheld, since dumping it later could throw.
std::optional<std::string> utf8_path(std::filesystem::path const& path) {
    if (!unicode::is_valid_utf8(path.native())) return std::nullopt;
    return path.native();
}

// An absent path and an unprintable one both become an empty object, so the receiver tests for the
// "path" key.
json path_answer(std::optional<std::filesystem::path> const& path) {
    auto const text = path ? utf8_path(*path) : std::nullopt;
    return text ? json{{"path", *text}} : json::object();
}

// ---- Shared chats ----

boost::asio::awaitable<Result<void>> require_shared_chat(AppHandle& app, std::string const& session_id) {
    auto checking = chat_session_is_authorized(app, session_id);
    // A failed lookup returns its own error, and only a clear "no" becomes the refusal. As this
    // runs per request, it must come before any read or event for the chat.
    if (!CO_TRY(co_await std::move(checking))) co_return fail(refusal(kChatNotShared));
    co_return Result<void>{};
}

Reply chat_list_sessions(AppHandle& app) {
    // Stays empty when the orchestrator is not registered, so the chats are then listed as not
    // busy and the listing still works.
    std::set<std::string> busy;
    if (app.has_states()) {
        if (auto orchestrations = app.states().get<orchestrator::OrchestratorState>())
            busy = (*orchestrations)->active_conversation_ids();
    }
    auto listing = shared_chats(app);
    auto chats = CO_TRY(co_await std::move(listing));
    json sessions = json::array();
    for (auto const& chat : chats) {
        sessions.push_back({{"busy", busy.contains(chat.id)},
                            {"selectedModel", nullable(chat.model)},
                            {"selectedProvider", nullable(chat.provider)},
                            {"sessionId", chat.id},
                            {"title", chat.title}});
    }
    co_return json{{"sessions", std::move(sessions)}};
}

Reply chat_messages(AppHandle& app, json const& params) {
    auto session_id = CO_TRY(required_string(params, "sessionId"));
    // A timestamp that is missing or not a fitting integer is not refused: the lowest int64 takes
    // its place below, the bound that cuts off the least.
    auto const after = optional_integer(params, "afterTimestamp");
    auto checking = require_shared_chat(app, session_id);
    CO_TRY(co_await std::move(checking));
    auto reading =
        agent_threads::dadod_chat_messages(app, session_id, after.value_or(std::numeric_limits<std::int64_t>::min()));
    auto messages = CO_TRY(co_await std::move(reading));
    json list = json::array();
    for (auto const& message : messages)
        list.push_back(sorted(agent_threads::to_json(message)));
    co_return json{{"messages", std::move(list)}};
}

Reply chat_submit_prompt(AppHandle& app, json const& params) {
    auto session_id = CO_TRY(required_string(params, "sessionId"));
    auto const prompt_text = CO_TRY(required_string(params, "prompt"));
    // The cleaned text is what goes into the event, not the text as sent. Bad input ends here,
    // before any lookup or registration.
    auto prompt = CO_TRY(sanitize_prompt(prompt_text));
    auto checking = require_shared_chat(app, session_id);
    CO_TRY(co_await std::move(checking));
    // Fetched before the waiter is registered, so a missing relay fails with nothing to undo.
    DadodChatRemote& remote = *CO_TRY(chat_remote(app));
    std::string const message_id = new_uuid_v4_string();
    // Registered before the event goes out, so an answer that comes at once is not lost.
    auto expecting = remote.expect_prompt_ack(message_id);
    auto receiver = co_await std::move(expecting);
    // Not unwrapped with CO_TRY: an early return would leave the waiter registered above behind.
    // The failure is handled together with a failed send below.
    auto owner = owner_profile_id(app);
    Result<void> sent;
    if (owner) {
        nlohmann::ordered_json const event{
            {"conversationId", session_id}, {"ownerProfileId", *owner}, {"messageId", message_id}, {"prompt", prompt}};
        sent = app.events().emit_to(kMainWindow, kChatPromptEvent, event);
    }
    if (!owner || !sent) {
        // No answer can come for an event that never went out: the waiter goes now.
        auto forgetting = remote.forget_prompt(message_id);
        co_await std::move(forgetting);
        // When the owner is missing nothing was sent, so that error is the one to report;
        // otherwise it is the send error.
        co_return fail(owner ? std::move(sent).error() : std::move(owner).error());
    }
    auto waiting = remote.await_prompt_ack(message_id, std::move(receiver));
    // Only an acknowledgement for this message id leads to "accepted"; a failed wait returns its
    // error instead.
    CO_TRY(co_await std::move(waiting));
    co_return json{{"accepted", true}, {"messageId", message_id}};
}

Reply chat_cancel(AppHandle& app, json const& params) {
    auto session_id = CO_TRY(required_string(params, "sessionId"));
    auto checking = require_shared_chat(app, session_id);
    CO_TRY(co_await std::move(checking));
    // The answer "cancelled" below says that the event was sent to the main window, not that the
    // run has already stopped.
    CO_TRY(app.events().emit_to(kMainWindow, kChatCancelEvent, nlohmann::ordered_json{{"conversationId", session_id}}));
    co_return json{{"cancelled", true}};
}

Reply chat_pending_approval(AppHandle& app, json const& params) {
    auto session_id = CO_TRY(required_string(params, "sessionId"));
    auto checking = require_shared_chat(app, session_id);
    CO_TRY(co_await std::move(checking));
    DadodChatRemote& remote = *CO_TRY(chat_remote(app));
    auto reading = remote.pending_approval(session_id);
    auto approval = co_await std::move(reading);
    // No pending approval is a normal answer, not an error: the object simply has no "approval"
    // key.
    if (!approval) co_return json::object();
    co_return json{{"approval", sorted(to_json(*approval))}};
}

Reply chat_respond_to_approval(AppHandle& app, json const& params) {
    auto session_id = CO_TRY(required_string(params, "sessionId"));
    auto request_id = CO_TRY(required_string(params, "requestId"));
    auto option_id = CO_TRY(required_string(params, "optionId"));
    auto checking = require_shared_chat(app, session_id);
    CO_TRY(co_await std::move(checking));
    DadodChatRemote& remote = *CO_TRY(chat_remote(app));
    // An answer the relay does not accept ends here, before the main window hears of it. Moving
    // the event above this step would pass on unchecked request and option ids.
    auto validating = remote.validate_approval_answer(session_id, request_id, option_id);
    CO_TRY(co_await std::move(validating));
    nlohmann::ordered_json const event{
        {"conversationId", session_id}, {"requestId", request_id}, {"optionId", option_id}};
    CO_TRY(app.events().emit_to(kMainWindow, kChatApprovalResponseEvent, event));
    co_return json{{"ok", true}};
}

// ---- Agent terminals and recent sessions ----

Result<terminals::TerminalState*> authorized_terminal(AppHandle& app, std::string const& session_id) {
    auto* state = terminal_state(app);
    // A missing terminal state and a terminal out of reach give the same refusal, so the phone
    // cannot tell the two apart. The state is handed out only after this check, so handlers should
    // get it from here and not from terminal_state.
    if (state == nullptr || !terminal_session_is_authorized(app, session_id)) return fail(refusal(kTerminalNotInRoot));
    return state;
}

json terminal_list_sessions(AppHandle& app) {
    // Narrowed twice: first to the owner's terminals, then to those within the roots saved at this
    // moment, so a changed root shows in the next listing.
    auto sessions = terminals_within_roots(owner_terminal_sessions(app), saved_advertised_roots(app));
    json list = json::array();
    for (auto const& session : sessions)
        list.push_back(sorted(terminals::dadod_terminal_session_json(session)));
    return json{{"sessions", std::move(list)}};
}

Result<json> terminal_submit_prompt(AppHandle& app, json const& params) {
    auto session_id = TRY(required_string(params, "sessionId"));
    auto prompt = TRY(required_string(params, "prompt"));
    // The chat prompts' bound and refusals; the terminal does its own cleaning of what it types.
    TRY(sanitize_prompt(prompt));
    auto* state = TRY(authorized_terminal(app, session_id));
    auto typed = TRY(terminals::dadod_terminal_submit_prompt(*state, session_id, prompt));
    // Returns the text the terminal reports as typed, which can differ from what was sent because
    // of its own cleaning.
    return json{{"accepted", true}, {"prompt", std::move(typed)}};
}

Result<json> terminal_transcript_path(AppHandle& app, json const& params) {
    auto session_id = TRY(required_string(params, "sessionId"));
    auto* state = TRY(authorized_terminal(app, session_id));
    return path_answer(terminals::dadod_terminal_transcript_path(*state, session_id));
}

Result<json> terminal_pending_approval(AppHandle& app, json const& params) {
    auto session_id = TRY(required_string(params, "sessionId"));
    auto* state = TRY(authorized_terminal(app, session_id));
    // Like the chat version, this answers with an empty object when nothing is waiting.
    auto approval = terminals::dadod_terminal_pending_approval(*state, session_id);
    if (!approval) return json::object();
    return json{{"approval", sorted(terminals::terminal_approval_json(*approval))}};
}

Result<json> terminal_respond_to_approval(AppHandle& app, json const& params) {
    auto session_id = TRY(required_string(params, "sessionId"));
    auto request_id = TRY(required_string(params, "requestId"));
    auto option_id = TRY(required_string(params, "optionId"));
    auto* state = TRY(authorized_terminal(app, session_id));
    // No check comes before this beyond access: the terminal itself judges the request and option
    // ids, and its error goes back to the phone.
    TRY(terminals::dadod_terminal_respond_to_approval(*state, session_id, request_id, option_id));
    return json{{"ok", true}};
}

Reply external_list_sessions(AppHandle& app) {
    // The scan reads the disk, so it runs on the blocking pool and not on the coroutine's thread.
    // The lambda wraps the plain vector in a Result to give the call a result that can also carry
    // a failure.
    auto scanning = run_blocking(app.runtime(),
                                 [] { return Result<std::vector<ExternalClaudeSession>>(scan_recent_sessions({})); });
    auto scanned = co_await std::move(scanning);
    // A failed scan counts as an empty list, so the request still gets an answer without external
    // sessions.
    std::vector<ExternalClaudeSession> sessions = scanned ? std::move(*scanned) : std::vector<ExternalClaudeSession>{};
    // Collected from the whole scan, before the filters below, so a session that is hidden from
    // the phone still keeps its fence.
    std::vector<std::string> ids;
    ids.reserve(sessions.size());
    for (auto const& session : sessions)
        ids.push_back(session.session_id);
    // The sessions listed now keep their fences; dormant ones lapse.
    auto const cutoff = dormant_fence_cutoff(conversations::services_of(app).clock->now_ms());
    // Housekeeping that rides along with the listing: its failure is logged and the listing goes
    // on.
    auto releasing = agent_threads::release_dormant_external_archive_fences(app, ids, cutoff);
    if (auto released = co_await std::move(releasing); !released) {
        phone_log().warn("[DadodBridge] Failed to lift dormant external archive fences: {}", released.error().message);
    } else {
        for (auto const& id : *released)
            phone_log().info("[DadodBridge] Lifted archive fence for dormant external session {}", id);
    }
    // Filled with the agent session ids of open terminals; a session found here is already
    // reachable as a terminal and would otherwise appear twice.
    std::set<std::string> in_terminals;
    if (auto* state = terminal_state(app)) {
        // Every profile's terminals: a session open in any of them is not offered as external.
        for (auto const& terminal : terminals::dadod_terminal_sessions(*state))
            if (terminal.agent_session_id) in_terminals.insert(*terminal.agent_session_id);
    }
    // Read once, so every session in this answer is judged by the same set of roots.
    auto const roots = saved_advertised_roots(app);
    json list = json::array();
    for (auto const& session : sessions) {
        // Listed only if it is open in no terminal and its folder lies within the roots. For a
        // root "/work", a session in "/home" is left out without a word to the phone.
        if (in_terminals.contains(session.session_id) || !is_within_roots(session.cwd, roots)) continue;
        list.push_back(sorted(to_json(session)));
    }
    co_return json{{"sessions", std::move(list)}};
}

Reply external_transcript_path(AppHandle& app, json const& params) {
    auto session_id = CO_TRY(required_string(params, "sessionId"));
    // The list is scanned anew instead of relying on what an earlier listing showed, so the
    // session and its folder are current.
    auto scanning = run_blocking(app.runtime(),
                                 [] { return Result<std::vector<ExternalClaudeSession>>(scan_recent_sessions({})); });
    auto scanned = co_await std::move(scanning);
    if (!scanned) co_return json::object();
    auto found = std::ranges::find_if(*scanned, [&](auto const& session) { return session.session_id == session_id; });
    // The folder comes from the scan and not from the phone, and it must lie within a root. A
    // failed scan, an unknown id, a folder out of reach and a missing projects folder all give the
    // same empty object.
    if (found == scanned->end() || !is_within_advertised_root(app, found->cwd)) co_return json::object();
    auto projects = memory::claude_projects_root();
    if (!projects) co_return json::object();
    co_return path_answer(memory::session_jsonl_path(*projects, found->cwd, session_id));
}

// ---- Agent conversations and provider sessions ----

Reply conversation_create(AppHandle& app, json const& params) {
    auto id = CO_TRY(required_uuid(params, "conversationId"));
    auto agent_type = CO_TRY(required_string(params, "agentType"));
    auto cwd = CO_TRY(required_string(params, "cwd"));
    auto title = CO_TRY(required_string(params, "title"));
    // The folder itself has to be a root here, as the refusal says, whereas the transcript and
    // deletion checks ask whether a folder is within one.
    if (!is_advertised_root(app, cwd)) co_return fail(refusal("cwd is not an advertised root"));
    auto dadod_session_id = CO_TRY(required_string(params, "dadodSessionId"));
    std::string metadata;
    try {
        // The strict mode throws on invalid UTF-8, and the catch below turns that into
        // InvalidInput. Replacing bad bytes would store a changed id that no longer matches the
        // relay session. The key must stay the same as the one deletable_from_phone looks for.
        metadata = json{{"dadod_session_id", dadod_session_id}}.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (std::exception const& error) {
        co_return fail(ErrorKind::InvalidInput, error.what());
    }
    auto owner = CO_TRY(owner_profile_id(app));
    // A re-spawn merges into the stored row, which keeps its profile: not another profile's.
    auto checking = exists_for_another_profile(app, owner, id);
    if (CO_TRY(co_await std::move(checking))) co_return fail(refusal(kNotOwnersConversation));
    auto creating = agent_threads::create_agent_conversation_record(app, owner, id, title, agent_type, cwd,
                                                                    std::nullopt, std::nullopt, metadata);
    auto record = CO_TRY(co_await std::move(creating));
    co_return json{{"conversationId", record.id}};
}

Reply conversation_owner_lookup(AppHandle& app, json const& params) {
    auto provider_session_id = CO_TRY(required_local_session_id(params, "providerSessionId"));
    // A blank or non-string value is treated as not sent, so it cannot fail the request the way a
    // bad providerSessionId does.
    auto agent_session_id = optional_text(params, "agentSessionId");
    auto looking = agent_threads::lookup_agent_conversation_owner(app, provider_session_id, agent_session_id);
    auto found = CO_TRY(co_await std::move(looking));
    if (!found) co_return json::object();
    auto owner = CO_TRY(owner_profile_id(app));
    auto checking = of_another_profile(app, owner, *found);
    // Another profile's conversation gets the same empty object as one that was not found, so its
    // existence is not given away.
    if (CO_TRY(co_await std::move(checking))) co_return json::object();
    co_return json{{"conversationId", *found}};
}

Reply conversation_archive(AppHandle& app, json const& params) {
    auto id = CO_TRY(required_local_session_id(params, "conversationId"));
    auto provider_session_id = CO_TRY(required_local_session_id(params, "providerSessionId"));
    auto owner = CO_TRY(owner_profile_id(app));
    // Another profile's conversation is refused, while an unknown id passes this check and is left
    // to the archive call.
    auto checking = exists_for_another_profile(app, owner, id);
    if (CO_TRY(co_await std::move(checking))) co_return fail(refusal(kNotOwnersConversation));
    auto archiving = agent_threads::archive_agent_conversation_with_origin(app, id, true, provider_session_id);
    CO_TRY(co_await std::move(archiving));
    co_return json{{"archived", true}};
}

// An owner's conversation the phone can see: an agent thread linked to a relay session or working
// inside an advertised root, or a chat shared right now.
boost::asio::awaitable<Result<bool>> deletable_from_phone(AppHandle& app, std::string const& owner,
                                                          std::string const& id) {
    auto finding = agent_threads::find_agent_conversation_record(app, owner, id);
    auto agent = CO_TRY(co_await std::move(finding));
    if (agent) {
        if (agent->agent_metadata) {
            // Exceptions are switched off, so malformed metadata yields a discarded value that is
            // no object. It then counts as having no link, and the folder decides.
            auto parsed = json::parse(*agent->agent_metadata, nullptr, false);
            auto const* link = parsed.is_object() ? param(parsed, "dadod_session_id") : nullptr;
            // The link alone is enough, so such a conversation stays deletable after its folder
            // has stopped being a root.
            if (link != nullptr && link->is_string()) co_return true;
        }
        // Without a stored folder the answer is no. An agent conversation never reaches the chat
        // check below, which is for ids without an agent record.
        co_return agent->agent_cwd&& is_within_advertised_root(app, *agent->agent_cwd);
    }
    auto checking = chat_session_is_authorized(app, id);
    co_return co_await std::move(checking);
}

Reply conversation_delete(AppHandle& app, json const& params) {
    auto id = CO_TRY(required_uuid(params, "conversationId"));
    // The lambda refers to app and id, which is sound only because the call is awaited before this
    // coroutine's locals end.
    auto reading = run_blocking(app.runtime(), [&app, &id] { return profiles::profile_id_for_conversation(app, id); });
    auto profile = CO_TRY(co_await std::move(reading));
    auto owner = CO_TRY(owner_profile_id(app));
    // Ownership comes first and visibility second. A conversation of the owner that phones cannot
    // see is still refused, with its own message.
    if (profile != owner) co_return fail(refusal(kNotOwnersConversation));
    auto checking = deletable_from_phone(app, owner, id);
    if (!CO_TRY(co_await std::move(checking))) co_return fail(refusal(kNotAvailableToPhones));
    auto deleting = erasure::delete_conversation_command(app, profile, id);
    CO_TRY(co_await std::move(deleting));
    co_return json{{"deleted", true}};
}

Reply provider_session_archive(AppHandle& app, json const& params) {
    auto provider_session_id = CO_TRY(required_local_session_id(params, "providerSessionId"));
    // Must be sent as a JSON true; without it the session is archived as not external.
    bool const external = optional_boolean(params, "external");
    auto owner = CO_TRY(owner_profile_id(app));
    auto looking = agent_threads::lookup_agent_conversation_owner(app, provider_session_id, std::nullopt);
    // Ownership can be compared only when a conversation is found for the session. Without one
    // there is no profile to hold against the owner, and the archiving goes ahead.
    if (auto found = CO_TRY(co_await std::move(looking))) {
        auto checking = of_another_profile(app, owner, *found);
        if (CO_TRY(co_await std::move(checking))) co_return fail(refusal(kNotOwnersConversation));
    }
    auto archiving = agent_threads::archive_dadod_provider_session_from_dadod(app, provider_session_id, external);
    CO_TRY(co_await std::move(archiving));
    co_return json{{"archived", true}};
}

Reply provider_session_archive_lookup(AppHandle& app, json const& params) {
    auto provider_session_id = CO_TRY(required_local_session_id(params, "providerSessionId"));
    auto owner = CO_TRY(owner_profile_id(app));
    auto finding = agent_threads::lookup_agent_conversation_owner(app, provider_session_id, std::nullopt);
    // The same rule as for archiving, but here a foreign session is refused and not answered as
    // unarchived, which would be a false statement about it.
    if (auto found = CO_TRY(co_await std::move(finding))) {
        auto checking = of_another_profile(app, owner, *found);
        if (CO_TRY(co_await std::move(checking))) co_return fail(refusal(kNotOwnersConversation));
    }
    auto looking = agent_threads::is_dadod_provider_session_archived(app, provider_session_id);
    auto archived = CO_TRY(co_await std::move(looking));
    co_return json{{"archived", archived}};
}

// ---- Restoration ----

json no_link_verdict() { return json{{"dadodOrigin", false}, {"restorable", false}, {"retire", false}}; }
// Tells the bridge that the session did come from it but cannot be restored. The archived flag
// separates a conversation that was archived from one that merely lost its folder or was refused.
json retire_verdict(bool archived) {
    return json{{"archived", archived}, {"dadodOrigin", true}, {"restorable", false}, {"retire", true}};
}

// Turns a lookup into one of three verdicts: no link, retire, or restorable with the details
// needed to start again. For example, a linked and unarchived candidate whose root is no longer
// allowed gives retire true and archived false.
Reply conversation_lookup(AppHandle& app, json const& params) {
    auto provider_session_id = CO_TRY(required_local_session_id(params, "providerSessionId"));
    auto dadod_session_id = CO_TRY(required_string(params, "dadodSessionId"));
    auto looking = agent_threads::lookup_dadod_restoration_candidate(app, provider_session_id, dadod_session_id);
    auto outcome = CO_TRY(co_await std::move(looking));
    if (std::holds_alternative<agent_threads::restoration::NotLinked>(outcome)) co_return no_link_verdict();
    // A linked conversation is the provider session's own id; another profile's is not there.
    auto owner = CO_TRY(owner_profile_id(app));
    // Must come before the outcome is looked at, or the retire verdict would reveal the state of
    // another profile's conversation.
    auto checking = of_another_profile(app, owner, provider_session_id);
    if (CO_TRY(co_await std::move(checking))) co_return no_link_verdict();
    if (auto const* refused = std::get_if<agent_threads::restoration::Refused>(&outcome))
        co_return retire_verdict(refused->archived);
    auto const& candidate = std::get<agent_threads::DadodRestorationCandidate>(outcome);
    if (candidate.is_archived) co_return retire_verdict(true);
    // Both stored folders go in and one canonical root comes out. That value is sent as "cwd", and
    // conversation_claim later demands exactly the same text back.
    auto root = canonical_dadod_restoration_root(app, candidate.agent_cwd, candidate.project_root);
    if (!root) co_return retire_verdict(false);
    co_return json{{"agentModelId", nullable(candidate.agent_model_id)},
                   {"agentPermissionMode", nullable(candidate.agent_permission_mode)},
                   {"agentSessionId", nullable(candidate.agent_session_id)},
                   {"agentType", candidate.agent_type},
                   {"archived", false},
                   {"conversationId", candidate.id},
                   {"cwd", *root},
                   {"dadodOrigin", true},
                   {"restorable", true},
                   {"retire", false},
                   {"title", candidate.title}};
}

// Second half of a restoration: the bridge sends back what conversation_lookup told it, and the
// claim succeeds only if that still holds. Nothing is taken from the earlier lookup on trust;
// candidate, owner and root are all read again.
Reply conversation_claim(AppHandle& app, json const& params) {
    auto id = CO_TRY(required_uuid(params, "conversationId"));
    auto provider_session_id = CO_TRY(required_uuid(params, "providerSessionId"));
    // A linked conversation carries the provider session's own id, so two different ids cannot
    // describe a valid claim.
    if (id != provider_session_id) co_return fail(refusal(kClaimRejected));
    auto dadod_session_id = CO_TRY(required_string(params, "dadodSessionId"));
    auto cwd = CO_TRY(required_string(params, "cwd"));
    auto expected_agent_type = CO_TRY(required_string(params, "expectedAgentType"));
    // Read as a nullable value, so the bridge can state that it expects no agent session; the
    // permission mode below works the same way.
    auto expected_agent_session_id = CO_TRY(required_nullable_string(params, "expectedAgentSessionId"));
    auto expected_permission_mode = CO_TRY(required_nullable_string(params, "expectedAgentPermissionMode"));
    auto agent_session_id = optional_text(params, "agentSessionId");
    auto looking = agent_threads::lookup_dadod_restoration_candidate(app, provider_session_id, dadod_session_id);
    auto outcome = CO_TRY(co_await std::move(looking));
    auto const* candidate = std::get_if<agent_threads::DadodRestorationCandidate>(&outcome);
    // An unlinked session and a refused one look alike from outside: both end with the general
    // rejection.
    if (candidate == nullptr) co_return fail(refusal(kClaimRejected));
    auto owner = CO_TRY(owner_profile_id(app));
    auto checking = of_another_profile(app, owner, candidate->id);
    if (CO_TRY(co_await std::move(checking))) co_return fail(refusal(kNotOwnersConversation));
    // An archived conversation will not be started again, so its folder does not matter; the claim
    // goes on and reports the archived state.
    if (!candidate->is_archived) {
        auto root = canonical_dadod_restoration_root(app, candidate->agent_cwd, candidate->project_root);
        if (!root) co_return fail(refusal(kRootNoLongerAuthorized));
        // Catches a folder that moved between lookup and claim. If the lookup gave "/work/a" and
        // the stored folders now resolve to "/work/b", the session must not start in the old
        // place.
        if (*root != cwd) co_return fail(refusal(kRootChanged));
    }
    // Two sources are mixed on purpose: the agent type, session and permission mode are what the
    // bridge believes, while both folders are those of the row just read. The claim gets them all
    // as expected values.
    agent_threads::DadodRestorationProvenance provenance{
        .dadod_session_id = dadod_session_id,
        .expected_agent_type = expected_agent_type,
        .expected_cwd = candidate->agent_cwd,
        .expected_project_root = candidate->project_root,
        .expected_agent_session_id = expected_agent_session_id,
        .expected_agent_permission_mode = expected_permission_mode,
    };
    auto claiming = agent_threads::claim_restored_dadod_provider_session_owner(app, id, provider_session_id,
                                                                               agent_session_id, provenance);
    auto claimed = CO_TRY(co_await std::move(claiming));
    // The result has two layers: an empty value means the claim was turned down, and a present one
    // holds the archived flag, which may well be false. Test for presence, not for truth.
    if (!claimed) co_return fail(refusal(kClaimRejected));
    co_return json{{"archived", *claimed}};
}

// Offers the older linked conversations that can still be restored. Each entry names its relay
// session, since the bridge did not supply one as it does in conversation_lookup.
Reply conversation_restore_candidates(AppHandle& app) {
    auto listing = agent_threads::list_legacy_dadod_restoration_candidates(app);
    auto legacy = CO_TRY(co_await std::move(listing));
    auto owner = CO_TRY(owner_profile_id(app));
    json list = json::array();
    for (auto const& entry : legacy) {
        auto const& candidate = entry.candidate;
        auto checking = of_another_profile(app, owner, candidate.id);
        // Another profile's candidate is skipped, but an error in the check itself ends the whole
        // listing and no partial one is sent.
        if (CO_TRY(co_await std::move(checking))) continue;
        auto root = canonical_dadod_restoration_root(app, candidate.agent_cwd, candidate.project_root);
        // A candidate without an allowed root is left out, and the bridge is not told to retire it
        // as in conversation_lookup.
        if (!root) continue;
        list.push_back({{"agentModelId", nullable(candidate.agent_model_id)},
                        {"agentPermissionMode", nullable(candidate.agent_permission_mode)},
                        {"agentSessionId", nullable(candidate.agent_session_id)},
                        {"agentType", candidate.agent_type},
                        {"conversationId", candidate.id},
                        {"cwd", *root},
                        {"dadodSessionId", entry.dadod_session_id},
                        {"title", candidate.title}});
    }
    co_return json{{"candidates", std::move(list)}};
}

Reply conversation_dadod_session_lookup(AppHandle& app, json const& params) {
    auto id = CO_TRY(required_uuid(params, "conversationId"));
    auto looking = agent_threads::lookup_dadod_session_id_by_conversation(app, id);
    auto found = CO_TRY(co_await std::move(looking));
    if (!found) co_return json::object();
    auto owner = CO_TRY(owner_profile_id(app));
    auto checking = of_another_profile(app, owner, id);
    // The relay id was already read at this point, so this check is what keeps another profile's
    // id from being sent. The answer matches the one for an unlinked conversation.
    if (CO_TRY(co_await std::move(checking))) co_return json::object();
    co_return json{{"dadodSessionId", *found}};
}

// Swaps the relay session of a conversation, naming the old id along with the new one. The bridge
// thereby states what it believes is stored, and a mismatch can be turned down instead of
// overwritten.
Reply conversation_migrate_dadod_session(AppHandle& app, json const& params) {
    auto id = CO_TRY(required_uuid(params, "conversationId"));
    auto expected = CO_TRY(required_string(params, "expectedDadodSessionId"));
    auto replacement = CO_TRY(required_string(params, "replacementDadodSessionId"));
    auto owner = CO_TRY(owner_profile_id(app));
    auto checking = exists_for_another_profile(app, owner, id);
    if (CO_TRY(co_await std::move(checking))) co_return fail(refusal(kNotOwnersConversation));
    auto migrating = agent_threads::migrate_dadod_restoration_relay(app, id, expected, replacement);
    // Two failures are kept apart: an error of the operation is passed on as it is, and a plain
    // "no" becomes the rejection.
    if (!CO_TRY(co_await std::move(migrating))) co_return fail(refusal(kMigrationRejected));
    co_return json{{"migrated", true}};
}

// Gives a finished result the awaitable type that the handler table needs. The parameter is taken
// by value, so the coroutine frame owns it after the caller's temporary is gone. The terminal work
// itself has already run when this is called, before anything is awaited.
Reply answer(Result<json> result) { co_return result; }

}  // namespace

std::int64_t dormant_fence_cutoff(std::int64_t now_ms) {
    // A clock before the epoch is treated as zero, which also keeps the subtraction from
    // overflowing near the lowest int64. With an age of 100, a time of 250 gives 150, and a time
    // of -5 gives -100.
    return now_ms < 0 ? -kDormantFenceAge : now_ms - kDormantFenceAge;
}

// The handlers keep references to app and params across their waits, so the caller must keep both
// alive until this awaitable has finished.
boost::asio::awaitable<Result<json>> handle_phone_request(AppHandle& app, std::string_view method, json const& params) {
    using Handler = Reply (*)(AppHandle&, json const&);
    // Built once, on first use. The lambdas capture nothing and so convert to the plain function
    // pointer; they adapt handlers that take no params or that are not coroutines. A new method
    // needs an entry here, or it is answered as unknown.
    static std::unordered_map<std::string_view, Handler> const handlers{
        {"chat_list_sessions", [](AppHandle& a, json const&) { return chat_list_sessions(a); }},
        {"chat_messages", &chat_messages},
        {"chat_submit_prompt", &chat_submit_prompt},
        {"chat_cancel", &chat_cancel},
        {"chat_pending_approval", &chat_pending_approval},
        {"chat_respond_to_approval", &chat_respond_to_approval},
        {"terminal_list_sessions", [](AppHandle& a, json const&) { return answer(terminal_list_sessions(a)); }},
        {"terminal_submit_prompt", [](AppHandle& a, json const& p) { return answer(terminal_submit_prompt(a, p)); }},
        {"terminal_transcript_path",
         [](AppHandle& a, json const& p) { return answer(terminal_transcript_path(a, p)); }},
        {"terminal_pending_approval",
         [](AppHandle& a, json const& p) { return answer(terminal_pending_approval(a, p)); }},
        {"terminal_respond_to_approval",
         [](AppHandle& a, json const& p) { return answer(terminal_respond_to_approval(a, p)); }},
        {"external_list_sessions", [](AppHandle& a, json const&) { return external_list_sessions(a); }},
        {"external_transcript_path", &external_transcript_path},
        {"conversation_create", &conversation_create},
        {"conversation_owner_lookup", &conversation_owner_lookup},
        {"conversation_archive", &conversation_archive},
        {"conversation_delete", &conversation_delete},
        {"provider_session_archive", &provider_session_archive},
        {"provider_session_archive_lookup", &provider_session_archive_lookup},
        {"conversation_lookup", &conversation_lookup},
        {"conversation_claim", &conversation_claim},
        {"conversation_restore_candidates",
         [](AppHandle& a, json const&) { return conversation_restore_candidates(a); }},
        {"conversation_dadod_session_lookup", &conversation_dadod_session_lookup},
        {"conversation_migrate_dadod_session", &conversation_migrate_dadod_session},
    };
    auto found = handlers.find(method);
    // An unknown name is the sender's error and is answered as invalid input, before any handler
    // runs.
    if (found == handlers.end()) co_return fail(ErrorKind::InvalidInput, "unknown supervisor method");
    auto handling = found->second(app, params);
    co_return co_await std::move(handling);
}

}  // namespace tavro::phone_bridge
