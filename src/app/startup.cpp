#include "app/startup.hpp"

#include <glib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <boost/asio/post.hpp>

#include "auth/oauth.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/clock.hpp"
#include "core/event_emitter.hpp"
#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/legacy_credentials.hpp"
#include "database/active_profile.hpp"
#include "database/checkpoint.hpp"
#include "database/connection.hpp"
#include "gate/tool_authorization.hpp"
#include "gateway/gateway_http.hpp"
#include "orchestrator/eval_state.hpp"
#include "profiles/profile_owner_steps.hpp"
#include "profiles/profile_ownership.hpp"

namespace tavro {

namespace {
auto& startup_log() {
    static auto& log = log::get("startup");
    return log;
}
struct LinkUrl {
    std::string text;
    std::string scheme;
    std::string path;
};

// Strict parsing, as a URL type would do it: a relative or malformed text is no URL.
std::optional<LinkUrl> parse_link_url(std::string const& text) {
    GError* error = nullptr;
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
    if (uri == nullptr) {
        g_clear_error(&error);
        return std::nullopt;
    }
    LinkUrl parsed{text, g_uri_get_scheme(uri), g_uri_get_path(uri)};
    g_uri_unref(uri);
    return parsed;
}

std::optional<std::vector<LinkUrl>> read_url_list(nlohmann::json const& payload) {
    if (!payload.is_array()) return std::nullopt;
    std::vector<LinkUrl> urls;
    for (auto const& element : payload) {
        if (!element.is_string()) return std::nullopt;
        auto url = parse_link_url(element.get<std::string>());
        if (!url) return std::nullopt;
        urls.push_back(std::move(*url));
    }
    return urls;
}

}  // namespace

std::string database_failure_text(std::string_view error) {
    return fmt::format(
        "Tavro couldn't open its local database.\n\n{}\n\nAnother copy of Tavro may still be shutting "
        "down, or another program may be holding the database. Quit any other Tavro windows, wait a "
        "moment, and open Tavro again. Your data has not been changed.",
        error);
}

void handle_open_urls(nlohmann::json const& payload, EventEmitter& events, std::function<void()> const& focus_main) {
    auto const urls = read_url_list(payload);
    if (!urls) return;
    std::vector<std::string> shown;
    for (auto const& url : *urls)
        shown.push_back(log::redact_url(url.text));
    startup_log().info("[Deep Link] Received open URL event with {} URLs: [{}]", urls->size(), fmt::join(shown, ", "));
    for (std::size_t index = 0; index < urls->size(); ++index) {
        auto const& url = (*urls)[index];
        startup_log().debug("[Deep Link] Processing URL: {}", shown[index]);
        startup_log().debug("[Deep Link] - scheme: {}", url.scheme);
        startup_log().debug("[Deep Link] - path: {}", url.path);
        if (url.scheme != "tavro" || url.path != "/callback") {
            startup_log().debug("[Deep Link] No match - scheme: {}, path: {}", url.scheme, url.path);
            continue;
        }
        startup_log().info("[Deep Link] Match! Emitting oauth-callback event");
        if (auto sent = events.emit(kOAuthCallbackEvent, url.text); !sent) {
            startup_log().error("[Deep Link] Failed to emit oauth-callback event: {}", sent.error().message);
        } else {
            startup_log().info("[Deep Link] Successfully emitted oauth-callback event");
        }
        if (focus_main) {
            focus_main();
            startup_log().info("[Deep Link] Focused main window after OAuth callback");
        }
    }
}

void handle_menu_item(std::string_view id, EventEmitter& events) {
    if (id == kAboutMenuItem) (void)events.emit(kOpenAboutEvent, nullptr);
}

Result<void> register_startup_state(AppHandle& app) {
    auto& states = app.states();
    TRY(states.put(CredentialStoreState::with_system_keyring()));
    auto gateway = TRY(gateway_http::GatewayHttpState::create(app.runtime().executor()));
    TRY(states.put(std::move(gateway)));
    TRY(states.put(std::make_shared<database::WalCheckpointTask>()));
    // Owners of account-wide state fill their slots as they are set up; none of them exists yet.
    TRY(states.put(std::make_shared<profiles::ProfileOwnerSteps>()));
    // The path only: the gate opens its file at its first operation.
    TRY(states.put(gate::ToolAuthorizationState::for_data_dir(app.paths().data_dir())));
    // One client for the rating batches and the community priors, for the life of the process.
    std::shared_ptr<http::HttpClient> eval_client = TRY(http::HttpClient::create(app.runtime().executor()));
    TRY(states.put(std::make_shared<orchestrator::EvalState>(std::move(eval_client), app.runtime().executor())));
    return {};
}

Result<void> open_database(AppHandle& app) {
    auto path = TRY(database::get_db_path(app.paths().data_dir()));
    database::DbOpenOptions options;
    options.path = path;
    options.active_profile = database::active_profile_source(app.stores());
    auto pool = TRY(database::open_pool_with_retry(options));
    std::shared_ptr<database::DbPool> shared(std::move(pool));
    TRY(app.states().put(shared));
    // A profile switch cut off between its settings save and its database update is finished
    // before anything reads the profile list; a failure here must not keep the app from starting.
    if (auto finished = profiles::reconcile_active_profile(app, *shared, system_clock().now_seconds()); !finished) {
        startup_log().warn("[Profiles] Could not finish an interrupted profile switch: {}", finished.error().message);
    } else if (*finished) {
        startup_log().info("[Profiles] Finished a profile switch interrupted at the last run");
    }
    auto task = TRY(app.states().get<database::WalCheckpointTask>());
    task->start(app.runtime().executor(), app.runtime().blocking_executor(), *shared);
    return {};
}

void start_background_setup(AppHandle& app) {
    boost::asio::post(app.runtime().blocking_executor(), [&app] {
        if (auto moved = credential_store::migrate_legacy_credentials(app); !moved) {
            startup_log().error("[credential-store] Legacy migration deferred: {}", moved.error().message);
        }
    });
}

void checkpoint_on_focus_loss(AppHandle& app) {
    auto pool = app.states().get<database::DbPool>();
    if (!pool) return;
    // The pool lives in the registry until after the blocking pool has been joined at exit.
    database::checkpoint_managed_db_soon(app.runtime().blocking_executor(), *pool, database::kCheckpointWindowBlur);
}

void stop_sign_ins_for_exit() { (void)oauth::cancel_browser_flows_for_exit(); }

void shut_down_database(AppHandle& app) {
    if (auto task = app.states().get<database::WalCheckpointTask>()) (*task)->stop();
    auto pool = app.states().get<database::DbPool>();
    if (pool) (void)database::checkpoint_managed_db(*pool, database::kCheckpointAppExit);
    startup_log().info("[App] Exit event — cleaning up child processes");
    // FIXME: the lease revocation, MCP servers, terminals, agent runtime, phone bridge and
    // recorder are stopped here once their subsystems land.
}

}  // namespace tavro
