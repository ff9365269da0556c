#include "reports/delivery.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <map>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "auth/refresh.hpp"
#include "core/app_handle.hpp"
#include "core/http_status.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "core/store_file.hpp"
#include "core/timeout.hpp"
#include "core/unicode.hpp"
#include "credentials/identity_audit.hpp"
#include "database/active_profile.hpp"
#include "reports/redaction.hpp"
#include "reports/support_payload.hpp"

namespace tavro::reports {

namespace asio = boost::asio;

namespace {

std::atomic<TimerSource*> g_timers_for_testing{nullptr};

bool holds_identity_audit(nlohmann::json const& log_slice) {
    return std::any_of(log_slice.begin(), log_slice.end(), [](nlohmann::json const& entry) {
        if (!entry.is_object()) return false;
        auto const module = entry.find("module");
        return module != entry.end() && module->is_string() && module->get<std::string>() == "identity-audit";
    });
}

nlohmann::json audit_log_entries(AppHandle const& app) {
    auto entries = identity_audit::read_recent(app);
    nlohmann::json out = nlohmann::json::array();
    if (!entries) return out;
    auto const first = entries->size() > kIdentityAuditEntries ? entries->size() - kIdentityAuditEntries : 0;
    // Numbers in order of first appearance, so the profile id itself never leaves the machine.
    std::map<std::string, std::size_t> numbers;
    for (auto i = first; i < entries->size(); ++i) {
        auto const& entry = (*entries)[i];
        auto const [it, added] = numbers.emplace(entry.profile_id, numbers.size() + 1);
        out.push_back(
            {{"level", "INFO"},
             {"message", redact_string(fmt::format("profile-{} {}: {}", it->second, entry.event, entry.detail))},
             {"module", "identity-audit"},
             {"ts", entry.ts}});
    }
    return out;
}

PostOutcome status_outcome(int status) {
    auto reason = "HTTP " + http::status_text(status);
    if (status >= 500 && status <= 599) return Retry{std::move(reason)};
    if (status == 401 || status == 403) return Unauthorized{std::move(reason)};
    return Permanent{std::move(reason)};
}

asio::awaitable<PostOutcome> post_attempt(http::HttpClient& client, AppHandle& app, std::string const& body) {
    auto const url = support_report_url();
    auto const profile = database::active_profile_id(app.stores());
    if (!profile) co_return Retry{profile.error().message};
    if (!*profile) co_return Retry{"No active account profile"};
    auto build = [&url, &body] {
        http::Request request;
        request.method = "POST";
        request.url = url;
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = body;
        request.timeout_ms = std::chrono::milliseconds(kRequestTimeout).count();
        return request;
    };
    auto sending = auth::authenticated_request(app, client, **profile, build);
    auto response = co_await std::move(sending);
    if (!response) co_return Retry{"request failed: " + response.error().message};
    auto const status = response->status;
    if (http::is_success(status)) co_return Sent{};
    if (status == 429) {
        auto const delay = parse_retry_after(response->headers);
        auto const seconds = delay ? std::min<std::uint64_t>(*delay, kMaxRetryAfter.count())
                                   : static_cast<std::uint64_t>(kDefaultRetryAfter.count());
        if (seconds > 0) {
            auto slept = co_await delivery_timers().sleep_for(std::chrono::seconds(seconds));
            (void)slept;
        }
        co_return Retry{fmt::format("rate limited (retry-after {}s)", seconds)};
    }
    co_return status_outcome(status);
}

}  // namespace

std::string outcome_reason(PostOutcome const& outcome) {
    return std::visit(
        [](auto const& value) -> std::string {
            if constexpr (requires { value.reason; }) {
                return value.reason;
            } else {
                return {};
            }
        },
        outcome);
}

nlohmann::json include_identity_audit(AppHandle const& app, nlohmann::json bundle) {
    if (bundle.is_object()) {
        auto slice = bundle.find("log_slice");
        bool const usable = slice != bundle.end() && slice->is_array();
        if (!usable || !holds_identity_audit(*slice)) {
            auto entries = audit_log_entries(app);
            if (usable) {
                for (auto& entry : entries)
                    slice->push_back(std::move(entry));
            }
        }
    }
    auto text = compact_text(bundle);
    if (!text) return bundle;
    bool removed = false;
    // The oldest entries that must go are found from their own sizes (each takes its comma with it), so a
    // large slice is written out twice rather than once per entry removed.
    if (text->size() > kMaxReportBytes && bundle.is_object()) {
        auto slice = bundle.find("log_slice");
        if (slice != bundle.end() && slice->is_array()) {
            std::size_t size = text->size();
            std::size_t cut = 0;
            for (; cut < slice->size() && size > kMaxReportBytes; ++cut) {
                auto const entry = compact_text((*slice)[cut]);
                if (!entry) break;
                size -= entry->size() + (cut + 1 < slice->size() ? 1 : 0);
            }
            if (cut > 0) {
                slice->erase(slice->begin(), slice->begin() + static_cast<std::ptrdiff_t>(cut));
                removed = true;
                text = compact_text(bundle);
            }
        }
    }
    // Whatever is still too large goes one entry at a time.
    while (text && text->size() > kMaxReportBytes) {
        if (!bundle.is_object()) break;
        auto slice = bundle.find("log_slice");
        if (slice == bundle.end() || !slice->is_array() || slice->empty()) break;
        slice->erase(slice->begin());
        removed = true;
        text = compact_text(bundle);
        if (!text) break;
    }
    if (removed && bundle.is_object()) bundle["truncated"] = true;
    return bundle;
}

std::string support_report_url() {
    std::optional<std::string> chosen;
    for (char const* name : {"TAVRO_API_BASE", "VITE_TAVRO_API_URL", "VITE_API_BASE"}) {
        char const* value = std::getenv(name);
        if (value == nullptr || !unicode::is_valid_utf8(value)) continue;
        chosen = value;
        break;
    }
    std::string base = chosen.value_or("");
    if (unicode::is_blank(base)) base = vendor_api_origin();
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + "/support/report";
}

std::optional<std::uint64_t> parse_retry_after(http::Headers const& headers) {
    auto const value = http::find_header(headers, "retry-after");
    if (!value || value->empty()) return std::nullopt;
    for (char const c : *value) {
        auto const byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return std::nullopt;
    }
    std::string_view digits = *value;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t seconds = 0;
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return seconds;
}

TimerSource& delivery_timers() {
    auto* timers = g_timers_for_testing.load();
    return timers != nullptr ? *timers : steady_timers();
}

void set_delivery_timers_for_testing(TimerSource* timers) { g_timers_for_testing.store(timers); }

std::unique_ptr<http::HttpClient> make_delivery_client(AppHandle& app) {
    auto made = http::HttpClient::create(app.runtime().executor());
    return made ? std::move(*made) : nullptr;
}

asio::awaitable<PostOutcome> post_with_client(http::HttpClient& client, AppHandle& app, nlohmann::json const& bundle) {
    PostOutcome outcome = Retry{"no attempts made"};
    auto const body = bundle.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (attempt > 1) {
            auto const wait = attempt == 2 ? std::chrono::seconds(1) : std::chrono::seconds(4);
            auto slept = co_await delivery_timers().sleep_for(wait);
            (void)slept;
        }
        outcome = co_await post_attempt(client, app, body);
        if (!std::holds_alternative<Retry>(outcome)) break;
    }
    co_return outcome;
}

}  // namespace tavro::reports
