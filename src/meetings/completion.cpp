/*
 * Answers one prompt with a local agent or, failing that, the vendor's model service. The agent
 * list and the requested model name decide the route, and one lambda serves the three places that
 * turn to the vendor. An agent error leads to the vendor only when is_provider_fallback_error
 * recognises its text, so a prompt goes to at most one agent and once to the vendor.
 * ModelCompleter offers the same call behind the Completer interface, with options it keeps.
 */
#include "meetings/completion.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "meetings/completion_route.hpp"
#include "meetings/meeting_log.hpp"
#include "meetings/models_completion.hpp"
#include "meetings/notes_output.hpp"

namespace tavro::meetings {

// A local agent's answer is never longer than what the notes reader reads of it.
static_assert(agents::kOneshotAnswerLimit == kNotesOutputLimit);

boost::asio::awaitable<Result<std::string>> complete(AppHandle& app, CompletionRequest request, std::string profile_id,
                                                     CompletionOptions const& options) {
    if (unicode::is_blank(request.prompt)) co_return fail(ErrorKind::InvalidInput, "completion prompt is empty");
    // The requested model name plays no part here: the vendor is asked for
    // kFallbackCompletionModel even when the request named another model.
    auto const vendor = [&]() {
        return complete_via_tavro_models(app, std::string(kFallbackCompletionModel), request.prompt,
                                         request.system_prompt, profile_id, options.vendor_api_base,
                                         options.vendor_limits);
    };

    // Failing to list the agents is no error for the caller; it counts as having no agent.
    auto listed = co_await agents::list_provider_agents(app);
    if (!listed) {
        meeting_log().debug("[audio-llm] provider agent status unavailable; using TavroModels fallback: {}",
                            listed.error().message);
        co_return co_await vendor();
    }
    auto const route = resolve_completion_route_from_agents(*listed, request.model);
    auto const* agent = std::get_if<ProviderAgentRoute>(&route);
    if (agent == nullptr) co_return co_await vendor();

    // The prompts are copied, not moved, because vendor() reads them again if the agent fails.
    auto answer = co_await agents::complete_oneshot(app,
                                                    agents::OneshotRequest{.agent_type = agent->agent_type,
                                                                           .model_id = agent->model,
                                                                           .system_prompt = request.system_prompt,
                                                                           .prompt = request.prompt},
                                                    options.timings);
    // An error such as "429 too many requests" goes on to the vendor, while one that matches no
    // fallback text, such as "context too long", is returned to the caller.
    if (answer || !is_provider_fallback_error(answer.error().message)) co_return answer;
    meeting_log().warn(
        "[audio-llm] provider one-shot unavailable (auth/capacity/transport); retrying via TavroModels fallback: {}",
        answer.error().message);
    co_return co_await vendor();
}

boost::asio::awaitable<Result<std::string>> ModelCompleter::complete(AppHandle& app, CompletionRequest request,
                                                                     std::string profile_id) {
    // The namespace is needed: a plain complete would find this member, which takes no options.
    // m_options is passed by reference, so the completer must outlive the awaited call.
    co_return co_await meetings::complete(app, std::move(request), std::move(profile_id), m_options);
}

}  // namespace tavro::meetings
