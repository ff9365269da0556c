// The self-updater plug-in: check the feed, download with progress, install (signature first),
// and the web view's browsing-data clear that the page runs before its relaunch. The work is
// src/maintenance's; here are the calls, the pending updates by handle and the progress events,
// which go out as "updater://download-progress" {"progressId", "event", "data"} for the page that
// asked (it gives the id).
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/app_context.hpp"
#include "core/event_emitter.hpp"
#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "core/resource_dir.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "maintenance/updater.hpp"
#include "shell/gtk/desktop_shell.hpp"
#include "shell/gtk/plugins.hpp"

namespace tavro::shell {

namespace {

constexpr std::string_view kCheck = "plugin:updater|check";
constexpr std::string_view kDownload = "plugin:updater|download";
constexpr std::string_view kInstall = "plugin:updater|install";
constexpr std::string_view kDownloadAndInstall = "plugin:updater|download_and_install";
constexpr std::string_view kProgressEvent = "updater://download-progress";

log::Logger& updater_log() {
    static auto& logger = log::get("updater");
    return logger;
}

using maintenance::PendingUpdate;

// State shared by all updater calls. Settings and client can each be unusable on their own, which
// is why check_and_reply tests both before it uses them. The pending updates gain an entry only
// after a successful check, so an entry found there implies that both were usable.
struct UpdaterPlugin {
    Result<maintenance::UpdaterSettings> settings = fail("updater not started");
    std::unique_ptr<http::HttpClient> client;
    maintenance::PendingUpdates pending;
};

// Taken once, when the plug-in's commands are added: after an install /proc/self/exe names the
// removed staging folder, and a second install would stage there.
Result<maintenance::InstallLayout>& install_layout() {
    // Holds an error until add_updater_commands assigns it. That happens while the command table
    // is being built, before a handler can be looked up, so the blocking pool later only reads it.
    static Result<maintenance::InstallLayout> layout = fail("updater not started");
    return layout;
}

// Splits the running program's path: /opt/tavro/bin/app gives install_dir /opt/tavro/bin and
// executable_name app. A failed lookup is kept as the layout's error and surfaces at the first
// install, not at start-up.
Result<maintenance::InstallLayout> running_install_layout() {
    auto executable = TRY(current_executable_path());
    return maintenance::InstallLayout{.install_dir = executable.parent_path(),
                                      .executable_name = executable.filename().string()};
}

// Made at the first call, from the compiled-in settings; never destroyed (its client's transfers
// run on the run-time's threads, gone before static destructors).
UpdaterPlugin& plugin(PluginServices const& services) {
    // The static initialiser makes this safe to reach first from either the main thread or a
    // run-time thread; a second caller waits until the first has finished.
    static UpdaterPlugin* const made = [&] {
        auto* created = new UpdaterPlugin();
        auto const& config = services.shell->context().configuration;
        created->settings = maintenance::updater_settings(config.plugins.updater.endpoints,
                                                          config.plugins.updater.pubkey, config.version);
        if (!created->settings)
            updater_log().error("[Updater] Settings refused: {}", created->settings.error().message);
        // A failure here is not logged; client stays null and each check replies with its own
        // message.
        if (auto client = http::HttpClient::create(services.runtime->executor())) created->client = std::move(*client);
        return created;
    }();
    return *made;
}

// Turns the "rid" argument into a shared entry. Sharing matters: the coroutine keeps the update
// alive by itself while it downloads or installs.
Result<std::shared_ptr<PendingUpdate>> pending_for(PluginCall& call, std::string_view name) {
    auto const found = call.args.find("rid");
    if (found == call.args.end() || !found->is_number_integer()) return fail(invalid_plugin_args("rid", name));
    auto entry = plugin(call.services).pending.find(found->get<std::int64_t>());
    if (!entry) return fail(ErrorKind::NotFound, "no such update; check for updates again");
    return entry;
}

// A missing or non-string id is no error; the transfer goes ahead and its events carry an empty
// id.
std::string progress_id(PluginCall& call) {
    auto const found = call.args.find("progressId");
    return found != call.args.end() && found->is_string() ? found->get<std::string>() : std::string();
}

void emit_progress(EventEmitter& events, std::string const& id, maintenance::DownloadEvent const& event) {
    auto payload = maintenance::to_json(event);
    nlohmann::ordered_json message;
    message["progressId"] = id;
    message["event"] = payload["event"];
    // The key is left out, rather than sent as null, for events that have no data.
    if (payload.contains("data")) message["data"] = payload["data"];
    (void)events.emit(kProgressEvent, message);
}

// The services are copied in, since the coroutine may outlive the call that holds the reference.
boost::asio::awaitable<void> check_and_reply(PluginServices services, PluginReply reply) {
    auto& state = plugin(services);
    if (!state.settings) co_return reply(fail(state.settings.error()));
    if (!state.client) co_return reply(fail("the updater's HTTP client could not start"));
    auto checking = maintenance::check_for_update(*state.client, *state.settings);
    auto found = co_await std::move(checking);
    if (!found) co_return reply(fail(std::move(found).error()));
    if (!found->has_value()) co_return reply(std::string("null"));
    // The JSON must be built before the next line moves the update into the pending table. The
    // handle that add returns then joins the answer as "rid", which the page passes back to
    // download or install.
    auto answer = maintenance::to_json(**found);
    answer["rid"] = state.pending.add(std::move(**found));
    reply(answer.dump());
}

// Download, then (with `install`) verify and swap in on the blocking pool. Nothing is written
// before the signature and the signed version passed.
boost::asio::awaitable<void> download_and_reply(PluginServices services, std::shared_ptr<PendingUpdate> entry,
                                                std::string id, bool download, bool install, PluginReply reply) {
    auto& state = plugin(services);
    if (!state.settings) co_return reply(fail(state.settings.error()));
    // exchange gives the old value, so of two overlapping calls for one handle the first sees
    // false and goes on, while the second sees true and is refused.
    if (entry->busy.exchange(true)) co_return reply(fail(ErrorKind::Busy, "an install of this update is under way"));
    // Clears the flag on every way out, errors included. It is declared after the exchange so that
    // a refused call does not clear the flag the running one holds.
    struct Idle {
        PendingUpdate* entry;
        ~Idle() { entry->busy = false; }
    } idle{entry.get()};
    auto* events = services.events;
    if (download) {
        // The client needs no null test: entries are added only by check_and_reply, after it has
        // tested the client.
        auto downloading = maintenance::download_update(
            *state.client, entry->update,
            [events, id](maintenance::DownloadEvent const& event) { emit_progress(*events, id, event); });
        auto bytes = co_await std::move(downloading);
        if (!bytes) co_return reply(fail(std::move(bytes).error()));
        // The bytes stay with the entry, so a separate install call can pick up what an earlier
        // download call left.
        entry->bytes = std::move(*bytes);
    }
    if (!install) co_return reply(std::string("null"));
    if (!entry->bytes) co_return reply(fail(ErrorKind::InvalidInput, "the update has not been downloaded"));
    emit_progress(*events, id,
                  maintenance::DownloadEvent{
                      .kind = maintenance::DownloadEvent::Kind::Finished, .content_length = {}, .chunk_length = 0});
    // Capturing by reference works because this coroutine stays suspended, with its locals and
    // parameters alive, until the blocking task has finished.
    auto installing = run_blocking(*services.runtime, [&]() -> Result<void> {
        auto const& layout = install_layout();
        if (!layout) {
            // Without a layout the download is dropped too, so a repeated install call reports
            // that nothing has been downloaded.
            entry->bytes.reset();
            return fail(layout.error());
        }
        return maintenance::install_pending(*entry, *state.settings, *layout);
    });
    auto installed = co_await std::move(installing);
    if (!installed) {
        updater_log().warn("[Updater] Install refused: {}", installed.error().message);
        co_return reply(fail(std::move(installed).error()));
    }
    updater_log().info("[Updater] Installed version {}", entry->update.version);
    reply(std::string("null"));
}

void check(PluginCall& call) {
    call.services.runtime->spawn(check_and_reply(call.services, std::move(call.reply)), "updater check");
}

// The flags choose the steps: true, false only downloads; false, true installs bytes already held;
// true, true does both in one call. The handle and progress id are read here because call.args is
// only a reference and must not be read from the coroutine.
void transfer(PluginCall& call, std::string_view name, bool download, bool install) {
    auto entry = pending_for(call, name);
    if (!entry) return call.reply(fail(entry.error()));
    call.services.runtime->spawn(download_and_reply(call.services, std::move(*entry), progress_id(call), download,
                                                    install, std::move(call.reply)),
                                 "updater download");
}

void clear_all_browsing_data(PluginCall& call) {
    // The reply moves into the callback, so the page hears back only once the shell reports the
    // outcome.
    call.services.shell->clear_browsing_data([reply = std::move(call.reply)](Result<void> cleared) {
        if (!cleared) return reply(fail(cleared.error()));
        reply(std::string("null"));
    });
}

}  // namespace

void add_updater_commands(PluginTable& table) {
    // Must run only once per process; plugin_commands ensures this by filling the table inside a
    // static initialiser.
    install_layout() = running_install_layout();
    table.emplace(kCheck, &check);
    table.emplace(kDownload, [](PluginCall& call) { transfer(call, kDownload, true, false); });
    table.emplace(kInstall, [](PluginCall& call) { transfer(call, kInstall, false, true); });
    table.emplace(kDownloadAndInstall, [](PluginCall& call) { transfer(call, kDownloadAndInstall, true, true); });
    table.emplace("plugin:webview|clear_all_browsing_data", &clear_all_browsing_data);
}

}  // namespace tavro::shell
