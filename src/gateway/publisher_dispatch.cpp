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

int escape_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Strict: a '%' without two hex digits is no encoding at all, so nothing.
std::optional<std::string> decode_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int const high = escape_digit(text[i + 1]);
        int const low = escape_digit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

// The way a forgiving router may read the path: valid escapes decoded, letters lower-cased,
// empty segments gone, and "." and ".." resolved as a normalising router would.
std::vector<std::string> router_segments(std::string_view path) {
    std::string decoded;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size() && escape_digit(path[i + 1]) >= 0 && escape_digit(path[i + 2]) >= 0) {
            decoded.push_back(static_cast<char>(escape_digit(path[i + 1]) * 16 + escape_digit(path[i + 2])));
            i += 2;
        } else {
            decoded.push_back(path[i]);
        }
    }
    decoded = ascii_lower(decoded);
    std::vector<std::string> segments;
    std::string_view rest = decoded;
    while (!rest.empty()) {
        auto const slash = rest.find('/');
        auto const segment = rest.substr(0, slash);
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.emplace_back(segment);
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return segments;
}

// A slug or tool name as the gate compares it: decoded, UTF-8, not empty, no "/" of its own.
std::optional<std::string> tool_path_name(std::string_view segment) {
    auto decoded = decode_escapes(segment);
    if (!decoded || decoded->empty() || !unicode::is_valid_utf8(*decoded)) return std::nullopt;
    if (decoded->find('/') != std::string::npos) return std::nullopt;
    return decoded;
}

bool is_blank_body(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

Error dispatch_refusal_error() {
    return Error{std::string(gate::kDispatchRefused), ErrorKind::Unauthorized, std::nullopt};
}

}  // namespace

PublisherPath classify_publisher_path(std::string_view path) {
    if (!path.starts_with('/')) return {};
    std::vector<std::string_view> raw;
    std::string_view rest = path.substr(1);
    for (;;) {
        auto const slash = rest.find('/');
        raw.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    bool const tool_shape = raw.size() >= 4 && raw[0] == "publishers" && raw[2] == "_mcp" && raw[3] == "tools";
    if (tool_shape && raw.size() == 5) {
        auto slug = tool_path_name(raw[1]);
        auto tool = tool_path_name(raw[4]);
        if (slug && tool) {
            return PublisherPath{PublisherPathKind::Tool, PublisherTarget{std::move(*slug), std::move(*tool)}};
        }
        return PublisherPath{PublisherPathKind::NearMiss, std::nullopt};
    }
    // The tool listing of one publisher.
    if (tool_shape && raw.size() == 4 && tool_path_name(raw[1])) return {};

    auto const loose = router_segments(path);
    if (loose.empty() || loose.front() != "publishers") return {};
    for (std::size_t i = 1; i < loose.size(); ++i) {
        if (loose[i] == "_mcp") return PublisherPath{PublisherPathKind::NearMiss, std::nullopt};
    }
    return {};
}

std::optional<PublisherTarget> publisher_dispatch_target(ParsedUrl const& url) {
    return classify_publisher_path(url.path()).target;
}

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
    if (path.kind == PublisherPathKind::NearMiss) co_return fail(dispatch_refusal_error());

    nlohmann::json args = nlohmann::json::object();
    if (body && !is_blank_body(*body)) {
        // A repeated key would bind one value here while the vendor may read the other.
        auto parsed = parse_strict(*body);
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
    std::string const handle_id = handle.value_or(std::string());
    std::string const conversation = conversation_id.value_or(std::string());
    auto redeeming = run_blocking(app.runtime().blocking_executor(), [&] {
        return gate_state->consume_dispatch_handle(handle_id, gate::ToolRoute::Gateway, target.publisher_slug,
                                                   target.tool_name, binding, conversation);
    });
    auto redeemed = co_await std::move(redeeming);
    auto redemption = CO_TRY(std::move(redeemed));
    co_return PublisherDispatch{handle_id, std::move(redemption)};
}

asio::awaitable<void> complete_publisher_dispatch(AppHandle& app, std::optional<std::string> profile_id,
                                                  PublisherDispatch dispatch, HeaderMap response_headers) {
    auto const charge = settled_gateway_charge(response_headers);
    auto const receipt = settlement_receipt_id(response_headers);
    auto gate_state = app.states().shared<gate::ToolAuthorizationState>();
    if (!gate_state) {
        dispatch_log().error("[gateway-http] Failed to complete gateway dispatch: {}", gate_state.error().message);
        co_return;
    }
    auto completing = run_blocking(app.runtime().blocking_executor(), [&] {
        auto const profile = profile_id ? std::optional<std::string_view>(*profile_id) : std::nullopt;
        auto const receipt_view = receipt ? std::optional<std::string_view>(*receipt) : std::nullopt;
        return (*gate_state)
            ->complete_gateway_dispatch_for_profile(profile, dispatch.handle_id, receipt_view, charge,
                                                    dispatch.redemption);
    });
    auto completed = co_await std::move(completing);
    if (!completed) {
        dispatch_log().error("[gateway-http] Failed to complete gateway dispatch: {}", completed.error().message);
    }
}

}  // namespace tavro::gateway_http
