/*
 * Records a user's 0 or 1 rating of a message and forwards ratings in batches per profile.
 * submit_eval builds the signal from the message's stored metadata, writes it to eval_signals and
 * then queues it in EvalState under the profile that owns the conversation. Once a queue reaches
 * kEvalBatchSize, the batch comes back to submit_eval_signal's job, which fetches that owner's
 * token and starts a detached POST. The queues are shared between threads under one mutex. Storing
 * comes before queueing, so a signal dropped on the way out still has its local row.
 */
#include "orchestrator/eval_state.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth/auth.hpp"
#include "core/app_handle.hpp"
#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "core/state_registry.hpp"
#include "database/connection.hpp"
#include "database/db_jobs.hpp"
#include "database/sqlite.hpp"
#include "orchestrator/services.hpp"

namespace tavro::orchestrator {

namespace {

log::Logger& eval_log() {
    static log::Logger& logger = log::get("orchestrator::eval");
    return logger;
}

// Task types outside this list are stored and sent as "general_chat"; a message classified as
// "skill_execution" is one such case.
constexpr std::array<std::string_view, 5> kRatedTaskTypes{"research", "general_chat", "code_generation",
                                                          "file_operations", "document_generation"};

constexpr std::string_view kMessageMetadata = "SELECT metadata FROM messages WHERE id = ?1";
// The inner join gives no row when the message's conversation is missing, while a conversation
// without a profile gives a row holding null; submit_eval has to handle both.
constexpr std::string_view kMessageOwner =
    "SELECT c.profile_id FROM messages m JOIN conversations c ON c.id = m.conversation_id WHERE m.id = ?1";
// The numbered parameters follow the argument order of the execute call in submit_eval, so the two
// must change together. A row that conflicts on a unique key is replaced, and synced starts again
// at 0.
constexpr std::string_view kStoreSignal =
    "INSERT OR REPLACE INTO eval_signals (message_id, task_type, model_id, worker_type, satisfaction, cost, "
    "created_at, synced) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0)";

std::optional<std::string> string_member(nlohmann::json const& object, char const* key) {
    auto it = object.find(key);
    // A null or a value of another type counts as missing. completion_message_record writes null
    // for an unknown model or task type, so this is an ordinary case.
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

nlohmann::ordered_json optional_json(std::optional<std::string> const& value) {
    // Missing values are sent as explicit nulls, so each signal in a batch carries the same keys.
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_ordered_json(EvalSignal const& signal) {
    // ordered_json keeps insertion order, so the keys are sent in the order they are set below.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["task_type"] = signal.task_type;
    out["model_id"] = optional_json(signal.model_id);
    out["satisfaction"] = signal.satisfaction;
    out["worker_type"] = optional_json(signal.worker_type);
    out["delegation_type"] = optional_json(signal.delegation_type);
    out["had_tool_errors"] = signal.had_tool_errors;
    out["duration_ms"] = signal.duration_ms ? nlohmann::ordered_json(*signal.duration_ms) : nullptr;
    out["created_at"] = signal.created_at;
    return out;
}

EvalState::EvalState(std::shared_ptr<http::HttpClient> client, boost::asio::any_io_executor executor)
    : m_client(std::move(client)), m_executor(std::move(executor)) {}

// Returns the profile's whole queue once it is long enough, otherwise an empty vector; the caller
// is then responsible for sending what it got.
std::vector<EvalSignal> EvalState::enqueue(std::string const& profile_id, EvalSignal signal) {
    std::size_t length = 0;
    {
        std::lock_guard lock(m_mutex);
        auto& queue = m_queues[profile_id];
        queue.push_back(std::move(signal));
        // The length is read under the lock, but the scope has to end before drain, which locks
        // m_mutex itself. In between, another thread may add a signal, making the batch larger
        // than kEvalBatchSize, or drain the queue first, in which case this call returns empty.
        length = queue.size();
    }
    if (length < kEvalBatchSize) return {};
    return drain(profile_id);
}

void EvalState::send(std::vector<EvalSignal> batch, Secret const& token) {
    if (batch.empty()) return;
    // The coroutine can outlive the caller's token reference, so it gets its own copy behind a
    // shared pointer.
    auto copy = std::make_shared<Secret const>(token.expose());
    // Detached: the caller goes on at once, and the outcome of the request shows up in the log
    // alone.
    spawn_detached(m_executor, flush_batch(m_client, std::move(copy), std::move(batch)), "eval signal batch");
}

std::vector<EvalSignal> EvalState::drain(std::string const& profile_id) {
    std::lock_guard lock(m_mutex);
    auto found = m_queues.find(profile_id);
    if (found == m_queues.end()) return {};
    std::vector<EvalSignal> taken = std::move(found->second);
    // The emptied entry is removed too; the next enqueue for this profile creates a fresh queue.
    m_queues.erase(found);
    return taken;
}

std::size_t EvalState::queued(std::string const& profile_id) const {
    std::lock_guard lock(m_mutex);
    // find, unlike operator[], does not create an entry for a profile that has no queue.
    auto found = m_queues.find(profile_id);
    return found == m_queues.end() ? 0 : found->second.size();
}

// Takes its inputs by value and touches no member, so the request does not depend on the EvalState
// once started. The signals have already left their queue, and none of the failure paths puts them
// back.
boost::asio::awaitable<void> EvalState::flush_batch(std::shared_ptr<http::HttpClient> client,
                                                    std::shared_ptr<Secret const> token,
                                                    std::vector<EvalSignal> signals) {
    // Without a client the batch is discarded with no log line.
    if (signals.empty() || !client) co_return;
    nlohmann::ordered_json body = nlohmann::ordered_json::array();
    for (auto const& signal : signals)
        body.push_back(to_ordered_json(signal));
    http::Request request;
    request.method = "POST";
    request.url = vendor_api_origin() + "/eval/signals";
    request.headers.push_back(
        http::Header{"Authorization", "Bearer " + std::string(token->expose()), http::Sensitive::Yes});
    request.headers.push_back(http::Header{"Content-Type", "application/json"});
    request.body = body.dump();
    auto response = co_await client->send(std::move(request));
    // No response at all and a response outside 200 to 299 are separate cases: the first has an
    // error message to log, the second a status and reason.
    if (!response) {
        eval_log().warn("[eval] Failed to sync {} eval signals: {}", signals.size(), response.error().message);
    } else if (response->status < 200 || response->status > 299) {
        eval_log().warn("[eval] Gateway returned {} {} for eval sync ({} signals dropped from queue)", response->status,
                        response->reason, signals.size());
    } else {
        eval_log().info("[eval] Synced {} signals to Gateway", signals.size());
    }
}

Result<std::optional<EvalBatch>> submit_eval(database::Db& db, EvalState& state, std::string_view message_id,
                                             std::int32_t satisfaction, Clock const& clock) {
    // Checked before the database is touched, so a bad value neither stores nor queues anything.
    if (satisfaction != 0 && satisfaction != 1) return fail(ErrorKind::InvalidInput, "satisfaction must be 0 or 1");
    auto metadata = db.query_one<std::optional<std::string>>(kMessageMetadata, message_id);
    if (!metadata) return fail(ErrorKind::NotFound, "Message not found: " + metadata.error().message);

    std::string task_type = "general_chat";
    std::optional<std::string> model_id;
    std::optional<std::string> worker_type;
    std::optional<double> cost;
    // The column may be null, and parsing with exceptions turned off gives a non-object for broken
    // JSON. In both cases the defaults above stand and the rating is still recorded.
    if (*metadata) {
        auto parsed = nlohmann::json::parse(**metadata, nullptr, false);
        if (parsed.is_object()) {
            if (auto task = string_member(parsed, "task_type")) task_type = std::move(*task);
            model_id = string_member(parsed, "model_id");
            worker_type = string_member(parsed, "worker_type");
            // The cost goes into the database row but is not part of the signal that is sent.
            if (auto it = parsed.find("cost"); it != parsed.end() && it->is_number()) cost = it->get<double>();
        }
    }
    if (std::find(kRatedTaskTypes.begin(), kRatedTaskTypes.end(), task_type) == kRatedTaskTypes.end()) {
        task_type = "general_chat";
    }
    std::int64_t const now = database::database_now_ms(clock);
    // On failure the function returns here, so a rating that was not stored is not queued either.
    auto stored = db.execute(kStoreSignal, message_id, task_type, model_id, worker_type, satisfaction, cost, now);
    if (!stored) return fail("Failed to store eval signal: " + stored.error().message);

    // The owner decides the queue, so one account never receives another profile's ratings.
    auto owner = db.query_optional<std::optional<std::string>>(kMessageOwner, message_id);
    // The three dereferences pass through the query result, the row and the nullable column. If
    // one of them is empty, the rating goes to the queue of the empty profile name.
    std::string profile = owner && *owner && **owner ? ***owner : std::string();
    // enqueue needs `profile` as its key, so the name is moved into the EvalBatch only afterwards.
    // The queued signal has the same created_at as the stored row.
    auto batch = state.enqueue(profile, EvalSignal{.task_type = task_type,
                                                   .model_id = model_id,
                                                   .satisfaction = satisfaction,
                                                   .worker_type = worker_type,
                                                   .delegation_type = "in_loop",
                                                   .had_tool_errors = false,
                                                   .duration_ms = std::nullopt,
                                                   .created_at = now});
    if (batch.empty()) return std::optional<EvalBatch>();
    return std::optional<EvalBatch>(EvalBatch{std::move(profile), std::move(batch)});
}

namespace {

// Blocking: the owner's token comes from the credential store.
void send_with_owner_token(AppHandle const& app, EvalState& state, EvalBatch batch) {
    // The empty profile name stands for messages without an owner and maps to a
    // default-constructed scope.
    auto const scope = batch.profile_id.empty() ? auth::Scope() : auth::Scope(batch.profile_id);
    auto token = auth::get_scoped_access_token(app, scope);
    // The batch was already drained, so without a token its signals go unsent; the rows in
    // eval_signals remain.
    if (!token) {
        eval_log().warn("[eval] No access token for the ratings' profile ({} eval signals dropped from queue): {}",
                        batch.signals.size(), token.error().message);
        return;
    }
    state.send(std::move(batch.signals), *token);
}

}  // namespace

boost::asio::awaitable<Result<void>> submit_eval_signal(AppHandle& app, std::string message_id,
                                                        std::int32_t satisfaction, std::string auth_token) {
    // The page's token may be another profile's; each batch takes its owner's own.
    auth_token.assign(auth_token.size(), '\0');
    auto state = app.states().get<EvalState>();
    // A missing EvalState ends the call before anything is stored.
    if (!state) co_return fail(std::move(state).error());
    EvalState& eval = **state;
    Clock const& clock = *orchestrator_services(app).clock;
    auto options = database::job_detail::own_connection_options(app);
    if (!options) co_return fail(std::move(options).error());
    // The job borrows eval, message_id and clock by reference, which holds because this coroutine
    // stays suspended until the job returns.
    auto submitted = co_await database::run_db_on_own_connection(
        app.runtime().blocking_executor(), *options, [&](database::Db& db) -> Result<void> {
            auto batch = TRY(submit_eval(db, eval, message_id, satisfaction, clock));
            // Neither a missing token nor a failed request changes the result: the page gets
            // success as soon as the rating is stored and queued.
            if (batch) send_with_owner_token(app, eval, std::move(*batch));
            return {};
        });
    co_return submitted;
}

}  // namespace tavro::orchestrator
