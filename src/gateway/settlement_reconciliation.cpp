/*
 * Works through the gate's pending settlement receipts in a repeating background pass. For each
 * receipt it finds the owning profile, or adopts the receipt for a sole profile, then looks it up
 * with that profile's credentials, checks that the answer names the same receipt and passes it to
 * the gate. A step that fails skips that receipt, and the pass moves on to the next. Coroutines do
 * the waiting while the blocking steps are sent to an executor, so what those steps capture by
 * reference must live in the suspended coroutine's frame.
 */
#include "gateway/settlement_reconciliation.hpp"

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/refresh.hpp"
#include "core/app_handle.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "core/state_registry.hpp"
#include "core/uuid.hpp"
#include "database/connection.hpp"
#include "gate/tool_authorization.hpp"
#include "gateway/gateway_http.hpp"
#include "profiles/profiles.hpp"

namespace tavro {
namespace gateway_http {
namespace {

log::Logger& reconciliation_log() {
    static auto& instance = log::get("gateway-http");
    return instance;
}

// In milliseconds. It is atomic because it can be replaced while a lookup on another thread is
// reading it.
std::atomic<std::int64_t> g_lookup_limit_ms{kSettlementLookupTimeLimit.count()};

struct SettlementReceiptEnvelope {
    gate::GatewaySettlementReceipt data;
};

// The vendor's answer is applied to the receipt it was asked about, never to one it names instead.
bool reconciliation_names_asked_receipt(gate::GatewaySettlementReceipt const& answer, std::string const& asked) {
    // Only the answer's id is brought to canonical form; `asked` is compared as it stands and so
    // has to be canonical already. An upper-case spelling of the same UUID matches, and text that
    // is no UUID never does.
    auto named = canonical_uuid(answer.receipt_id);
    return named && *named == asked;
}

}  // namespace
}  // namespace gateway_http

// A specialisation must sit in the template's own namespace, which is why gateway_http is closed
// around it, and must be declared before read_settlement_envelope first uses it.
template <>
struct JsonRead<gateway_http::SettlementReceiptEnvelope> {
    static Result<gateway_http::SettlementReceiptEnvelope> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct SettlementReceiptEnvelope");
        gateway_http::SettlementReceiptEnvelope envelope{.data =
                                                             object.required<gate::GatewaySettlementReceipt>("data")};
        return object.finish(std::move(envelope));
    }
};

namespace gateway_http {

std::optional<std::string> adopt_orphan_settlement(AppHandle& app, std::string_view receipt_id) {
    // The lambda is there to give TRY a function that returns a Result; the outer function returns
    // an optional and could not pass the error on.
    auto listed = [&]() -> Result<std::vector<profiles::Profile>> {
        auto* pool = TRY(app.states().get<database::DbPool>());
        return pool->with_connection(profiles::list_profiles);
    }();
    if (!listed) {
        reconciliation_log().warn("[gateway-http] Could not list profiles for orphan settlement {}: {}", receipt_id,
                                  listed.error().message);
        return std::nullopt;
    }
    // With no profile, or with two or more, nothing here tells whose receipt it is, so it is left
    // without an owner and not guessed.
    if (listed->size() != 1) {
        reconciliation_log().warn("[gateway-http] Settlement receipt {} has no owning profile", receipt_id);
        return std::nullopt;
    }
    auto const& profile_id = listed->front().id;
    // The owner is recorded before it is returned, so the caller does not look the receipt up for
    // a profile the gate failed to accept.
    auto stamped = [&]() -> Result<void> {
        auto* gate_state = TRY(app.states().get<gate::ToolAuthorizationState>());
        return gate_state->assign_gateway_settlement_profile(receipt_id, profile_id);
    }();
    if (!stamped) {
        reconciliation_log().warn("[gateway-http] Could not stamp settlement receipt {} with its profile: {}",
                                  receipt_id, stamped.error().message);
        return std::nullopt;
    }
    return profile_id;
}

Result<gate::GatewaySettlementReceipt> read_settlement_envelope(std::string_view body) {
    auto envelope = read_text<SettlementReceiptEnvelope>(body);
    if (!envelope) return fail(std::move(envelope).error());
    return std::move(envelope->data);
}

// The strings are taken by value because the body can resume after the caller's own arguments are
// gone. `app` is a reference and must outlive the whole lookup.
boost::asio::awaitable<Result<gate::GatewaySettlementReceipt>> fetch_settlement_receipt(AppHandle& app,
                                                                                        std::string profile_id,
                                                                                        std::string receipt_id) {
    auto gateway = CO_TRY(app.states().shared<GatewayHttpState>());
    std::string const url = fmt::format("{}/wallet/settlements/{}", vendor_api_origin(), receipt_id);
    // A function and not a finished request, so that a retry can build a fresh one. It holds `url`
    // by reference, which stays valid because `url` lives in this coroutine's frame until the
    // co_return.
    auth::RequestBuilder build = [&url] {
        http::Request request;
        request.method = "GET";
        request.url = url;
        request.timeout_ms = g_lookup_limit_ms.load();
        return request;
    };
    auto sending = auth::authenticated_request(app, gateway->client(), std::move(profile_id), std::move(build));
    auto sent = co_await std::move(sending);
    auto response = CO_TRY(std::move(sent));
    // Any 2xx goes on to the body, so a 204 with an empty body fails below as an invalid receipt
    // response, not as an HTTP error.
    if (response.status < 200 || response.status > 299) {
        // The message reads "404 Not Found" with a reason phrase and just "404" without one.
        auto const status = response.reason.empty() ? fmt::format("{}", response.status)
                                                    : fmt::format("{} {}", response.status, response.reason);
        co_return fail(ErrorKind::Http, fmt::format("Settlement receipt lookup returned HTTP {}.", status));
    }
    auto receipt = read_settlement_envelope(response.body);
    if (!receipt) {
        co_return fail(ErrorKind::InvalidInput,
                       fmt::format("Invalid settlement receipt response: {}", receipt.error().message));
    }
    co_return std::move(*receipt);
}

boost::asio::awaitable<void> reconcile_pending_gateway_settlements(AppHandle& app) {
    // `found` stays in the frame for the whole pass and keeps the state behind `gate_state` alive
    // across every suspension.
    auto found = app.states().shared<gate::ToolAuthorizationState>();
    if (!found) co_return;
    gate::ToolAuthorizationState& gate_state = **found;
    auto pool = app.runtime().blocking_executor();

    // The list is taken once. A receipt that becomes pending during the pass is picked up by the
    // next one.
    auto listing = run_blocking(pool, [&] { return gate_state.pending_gateway_settlement_receipts(); });
    auto pending = co_await std::move(listing);
    if (!pending) {
        reconciliation_log().error("[gateway-http] Failed to list pending settlement receipts: {}",
                                   pending.error().message);
        co_return;
    }
    for (auto const& receipt_id : *pending) {
        auto owner_read = run_blocking(pool, [&] { return gate_state.gateway_settlement_profile_id(receipt_id); });
        auto owner = co_await std::move(owner_read);
        if (!owner) {
            // A failed owner read differs from having no owner: adopting here could give the
            // receipt to a profile although it already has one.
            reconciliation_log().warn("[gateway-http] Could not resolve settlement owner: {}", owner.error().message);
            continue;
        }
        std::optional<std::string> profile_id = std::move(*owner);
        if (!profile_id) {
            auto adopting = run_blocking(
                pool, [&]() -> Result<std::optional<std::string>> { return adopt_orphan_settlement(app, receipt_id); });
            auto adopted = co_await std::move(adopting);
            // Two layers are checked: the outer one fails if the blocking step itself failed, the
            // inner one is empty if adoption gave no profile, and adopt_orphan_settlement has
            // logged the reason for that.
            if (!adopted || !*adopted) continue;
            profile_id = std::move(**adopted);
        }
        // Lookups run one after another, so a slow one delays the receipts behind it by up to its
        // time limit, and a retry can add as much again.
        auto fetching = fetch_settlement_receipt(app, *profile_id, receipt_id);
        auto answer = co_await std::move(fetching);
        if (!answer) {
            reconciliation_log().warn("[gateway-http] Settlement receipt {} remains pending: {}", receipt_id,
                                      answer.error().message);
            continue;
        }
        if (!reconciliation_names_asked_receipt(*answer, receipt_id)) {
            reconciliation_log().warn(
                "[gateway-http] Settlement receipt {} remains pending: the lookup answered for "
                "receipt {}",
                receipt_id, debug_quoted(answer->receipt_id));
            continue;
        }
        // The gate gets the id exactly as it listed it, even if the vendor spelled the same UUID
        // in another form.
        answer->receipt_id = receipt_id;
        auto applying = run_blocking(pool, [&] { return gate_state.reconcile_gateway_settlement(*answer); });
        if (auto applied = co_await std::move(applying); !applied) {
            reconciliation_log().error("[gateway-http] Failed to reconcile settlement receipt {}: {}", receipt_id,
                                       applied.error().message);
        }
    }
}

boost::asio::awaitable<void> run_settlement_reconciliation(AppHandle& app, TimerSource& timers) {
    for (;;) {
        // The pass is awaited to its end before the sleep starts, so this loop never overlaps two
        // passes: after a pass of 50 s the next starts 80 s after the first began.
        co_await reconcile_pending_gateway_settlements(app);
        auto slept = co_await timers.sleep_for(kSettlementPassInterval);
        // A sleep that ends with an error is the one way out of this loop by return.
        if (!slept) co_return;
    }
}

void spawn_settlement_reconciliation(AppHandle& app) {
    // The task keeps a reference to `app`, which therefore has to outlive it.
    app.runtime().spawn(run_settlement_reconciliation(app), "gateway settlement reconciliation");
}

#ifdef TAVRO_TEST_BUILD
void set_settlement_lookup_time_limit_for_testing(std::optional<std::chrono::milliseconds> limit) {
    // Takes effect with the next request built; one already built keeps its old limit.
    g_lookup_limit_ms.store(limit.value_or(kSettlementLookupTimeLimit).count());
}
#endif

}  // namespace gateway_http
}  // namespace tavro
