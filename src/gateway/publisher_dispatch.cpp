/*
 * Ties a publisher tool call to the gate on both sides of the HTTP exchange. Before sending, the
 * path is classified, the JSON body is reduced to a binding, and the gate consumes the handle
 * against route, slug, tool, binding and conversation. The resulting redemption travels in a
 * PublisherDispatch to the completion step, which adds the charge and receipt read from the
 * reply's headers. Both steps look up the same gate state in the registry and call it on the
 * blocking executor.
 */
#include "gateway/publisher_dispatch.hpp"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/ascii.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/unicode.hpp"
#include "gate/classification.hpp"
#include "gate/tool_authorization.hpp"
#include "gateway/settlement_headers.hpp"

namespace asio = boost::asio;

namespace tavro::gateway_http {
namespace {

log::Logger& dispatch_log() {
    static auto& instance = log::get("gateway-http");
    return instance;
}

bool is_blank_body(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

Error dispatch_refusal_error() {
    return Error{std::string(gate::kDispatchRefused), ErrorKind::Unauthorized, std::nullopt};
}

}  // namespace

std::optional<PublisherTarget> publisher_dispatch_target(ParsedUrl const& url) {
    return classify_publisher_path(url.path()).target;
}

// Takes the page's own header map, because build_header_map() drops this header. With several
// spellings the first in byte order wins, so "X-Tavro-Auth-Handle" comes before the all-lower-case
// form.
std::optional<std::string> dispatch_handle_of(std::map<std::string, std::string> const& headers) {
    for (auto const& [name, value] : headers) {
        if (ascii_lower(name) == kAuthHandleHeader) return value;
    }
    return std::nullopt;
}

asio::awaitable<Result<std::optional<PublisherDispatch>>> enforce_publisher_dispatch(
    AppHandle& app, ParsedUrl const& url, std::optional<std::string> body, std::optional<std::string> handle,
    std::optional<std::string> conversation_id) {
    auto path = classify_publisher_path(url.path());
    if (path.kind == PublisherPathKind::NotPublisherTool) co_return std::nullopt;
    // Refused before the body is looked at, so a near miss gets the same answer whatever it
    // carries.
    if (path.kind == PublisherPathKind::NearMiss) co_return fail(dispatch_refusal_error());

    // A missing or whitespace-only body is bound as {}, the same as a call with an empty argument
    // object.
    nlohmann::json args = nlohmann::json::object();
    if (body && !is_blank_body(*body)) {
        // A repeated key would bind one value here while the vendor may read the other.
        auto parsed = parse_strict(*body);
        // Text such as {"a":1,"a":2} is refused along with malformed JSON, before the gate is
        // called.
        if (!parsed || !parsed->duplicate_keys().empty()) {
            co_return fail(ErrorKind::InvalidInput, std::string(kBodyNotJson));
        }
        args = std::move(*parsed).take_root();
    }
    auto const binding = gate::binding_for_publisher_args(args);
    // Without a gate nothing can vouch for the call.
    auto found = app.states().shared<gate::ToolAuthorizationState>();
    if (!found) co_return fail(dispatch_refusal_error());
    auto gate_state = std::move(*found);
    auto const& target = *path.target;
    // A missing handle or conversation id goes to the gate as an empty string, leaving the
    // decision to the gate.
    std::string const handle_id = handle.value_or(std::string());
    std::string const conversation = conversation_id.value_or(std::string());
    // The lambda captures by reference: `url`-derived target, binding and ids live in this
    // coroutine's frame, which stays alive while the await below is pending. Do not let the work
    // outlive that await.
    auto redeeming = run_blocking(app.runtime().blocking_executor(), [&] {
        return gate_state->consume_dispatch_handle(handle_id, gate::ToolRoute::Gateway, target.publisher_slug,
                                                   target.tool_name, binding, conversation);
    });
    auto redeemed = co_await std::move(redeeming);
    // A refusal or failure from the gate returns here, so a PublisherDispatch exists only for a
    // redeemed handle.
    auto redemption = CO_TRY(std::move(redeemed));
    co_return PublisherDispatch{handle_id, std::move(redemption)};
}

// Parameters are taken by value so that the frame owns them across the suspension; the blocking
// lambda refers to them.
asio::awaitable<void> complete_publisher_dispatch(AppHandle& app, std::optional<std::string> profile_id,
                                                  PublisherDispatch dispatch, HeaderMap response_headers) {
    auto const charge = settled_gateway_charge(response_headers);
    auto const receipt = settlement_receipt_id(response_headers);
    auto gate_state = app.states().shared<gate::ToolAuthorizationState>();
    if (!gate_state) {
        dispatch_log().error("[gateway-http] Failed to complete gateway dispatch: {}", gate_state.error().message);
        co_return;
    }
    // The optional views made inside point into `profile_id` and `receipt`, both held by the frame
    // until the gate call is done. An absent one is passed as nullopt, not as an empty string.
    auto completing = run_blocking(app.runtime().blocking_executor(), [&] {
        auto const profile = profile_id ? std::optional<std::string_view>(*profile_id) : std::nullopt;
        auto const receipt_view = receipt ? std::optional<std::string_view>(*receipt) : std::nullopt;
        return (*gate_state)
            ->complete_gateway_dispatch_for_profile(profile, dispatch.handle_id, receipt_view, charge,
                                                    dispatch.redemption);
    });
    auto completed = co_await std::move(completing);
    // The reply has already arrived, so a failure here is only logged and the caller carries on.
    if (!completed) {
        dispatch_log().error("[gateway-http] Failed to complete gateway dispatch: {}", completed.error().message);
    }
}

}  // namespace tavro::gateway_http
