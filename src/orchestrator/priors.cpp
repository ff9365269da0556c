#include "orchestrator/priors.hpp"

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "auth/auth.hpp"
#include "auth/refresh.hpp"
#include "core/app_handle.hpp"
#include "core/http_client.hpp"
#include "core/joinable_task.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/service_urls.hpp"
#include "core/state_registry.hpp"
#include "orchestrator/eval_state.hpp"
#include "orchestrator/services.hpp"
#include "profiles/profile_ownership.hpp"

namespace tavro::orchestrator {

namespace {

log::Logger& priors_log() {
    static log::Logger& logger = log::get("orchestrator");
    return logger;
}

std::optional<CommunityPrior> read_prior(nlohmann::json const& value) {
    nlohmann::json const* alpha = nullptr;
    nlohmann::json const* beta = nullptr;
    nlohmann::json const* samples = nullptr;
    if (value.is_object()) {
        auto find = [&value](char const* key) -> nlohmann::json const* {
            auto it = value.find(key);
            return it == value.end() ? nullptr : &*it;
        };
        alpha = find("alpha");
        beta = find("beta");
        samples = find("sample_size");
    } else if (value.is_array() && value.size() == 3) {
        alpha = &value[0];
        beta = &value[1];
        samples = &value[2];
    } else {
        return std::nullopt;
    }
    if (alpha == nullptr || beta == nullptr || samples == nullptr) return std::nullopt;
    if (!alpha->is_number() || !beta->is_number() || !samples->is_number_unsigned()) return std::nullopt;
    return CommunityPrior{alpha->get<double>(), beta->get<double>(), samples->get<std::uint64_t>()};
}

// One prior, or none; every failure is quiet but a refusing status (debug).
boost::asio::awaitable<Result<std::optional<CommunityPrior>>> fetch_one_prior(http::HttpClient& client,
                                                                              std::string const& task_type,
                                                                              std::string const& model_id,
                                                                              std::string const& bearer) {
    http::Request request;
    request.method = "GET";
    request.url = vendor_api_origin() + "/eval/community-prior?task_type=" + auth::percent_encode(task_type) +
                  "&model_id=" + auth::percent_encode(model_id);
    request.headers.push_back(http::Header{"Authorization", bearer, http::Sensitive::Yes});
    auto response = co_await client.send(std::move(request));
    if (!response) co_return std::optional<CommunityPrior>{};
    int const status = response->status;
    if (status == 204 || status == 404) co_return std::optional<CommunityPrior>{};
    if (status < 200 || status > 299) {
        priors_log().debug("[eval] Community prior fetch returned {} {} for task_type={} model_id={}", status,
                           response->reason, task_type, model_id);
        co_return std::optional<CommunityPrior>{};
    }
    auto body = nlohmann::json::parse(response->body, nullptr, false);
    if (body.is_discarded()) co_return std::optional<CommunityPrior>{};
    auto prior = parse_community_prior(body);
    if (!prior || !is_usable_prior(*prior)) co_return std::optional<CommunityPrior>{};
    co_return prior;
}

boost::asio::awaitable<std::optional<CommunityPrior>> fetch_prior_within(http::HttpClient& client,
                                                                         std::string task_type, std::string model_id,
                                                                         std::shared_ptr<std::string const> bearer,
                                                                         std::chrono::milliseconds limit,
                                                                         TimerSource& timers) {
    auto fetched = co_await with_timeout(fetch_one_prior(client, task_type, model_id, *bearer), limit, timers);
    if (!fetched) {
        if (fetched.error().kind == ErrorKind::Timeout) {
            priors_log().debug("[eval] Community prior fetch timed out for task_type={} model_id={}", task_type,
                               model_id);
        }
        co_return std::nullopt;
    }
    co_return *fetched;
}

}  // namespace

std::optional<CommunityPrior> parse_community_prior(nlohmann::json const& value) {
    if (auto prior = read_prior(value)) return prior;
    if (value.is_object()) {
        if (auto data = value.find("data"); data != value.end()) return read_prior(*data);
    }
    return std::nullopt;
}

bool is_usable_prior(CommunityPrior const& prior) {
    return std::isfinite(prior.alpha) && std::isfinite(prior.beta) && prior.alpha > 0 && prior.beta > 0;
}

Result<Secret> resolve_community_priors_token(AppHandle& app, std::string_view conversation_id) {
    if (auto owner = profiles::profile_id_for_conversation(app, conversation_id)) {
        return auth::get_scoped_access_token(app, std::string_view(*owner));
    }
    auto active = TRY(profiles::active_profile_id(app));
    if (active) return auth::get_scoped_access_token(app, std::string_view(*active));
    return auth::get_scoped_access_token(app, std::nullopt);
}

boost::asio::awaitable<CommunityPriorMap> fetch_community_priors(http::HttpClient& client, std::string task_type,
                                                                 std::span<std::string const> model_ids,
                                                                 Secret const& token, std::chrono::milliseconds limit,
                                                                 TimerSource& timers) {
    CommunityPriorMap priors;
    if (model_ids.empty()) co_return priors;
    auto const bearer = std::make_shared<std::string const>("Bearer " + std::string(token.expose()));
    auto executor = co_await boost::asio::this_coro::executor;
    // Every task is joined below before the client or the timers can go away.
    std::vector<JoinableTask<std::optional<CommunityPrior>>> fetches;
    fetches.reserve(model_ids.size());
    for (auto const& model : model_ids) {
        fetches.push_back(JoinableTask<std::optional<CommunityPrior>>::spawn(
            executor, fetch_prior_within(client, task_type, model, bearer, limit, timers), "community prior"));
    }
    for (std::size_t i = 0; i < fetches.size(); ++i) {
        auto joined = co_await fetches[i].join();
        if (joined && *joined) priors[model_ids[i]] = **joined;  // a repeated id: the later one counts
    }
    co_return priors;
}

boost::asio::awaitable<CommunityPriorMap> fetch_community_priors_for_rankings(AppHandle& app,
                                                                              std::string conversation_id,
                                                                              std::string task_type,
                                                                              std::vector<std::string> candidates) {
    std::shared_ptr<EvalState> eval;
    if (app.has_states()) {
        if (auto found = app.states().shared<EvalState>()) eval = *found;
    }
    if (!eval || !eval->client()) co_return CommunityPriorMap{};
    auto resolve = [&app, &conversation_id] { return resolve_community_priors_token(app, conversation_id); };
    auto token = co_await run_blocking(app.runtime(), resolve);
    if (!token) {
        priors_log().warn("[Orchestrator] Skipping community prior fetch for task_type={}: {}", task_type,
                          token.error().message);
        co_return CommunityPriorMap{};
    }
    auto priors = co_await fetch_community_priors(*eval->client(), task_type, candidates, *token, kPriorFetchLimit,
                                                  *orchestrator_services(app).timers);
    co_return priors;
}

}  // namespace tavro::orchestrator
