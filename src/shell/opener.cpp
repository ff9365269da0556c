/*
 * Reads the opener plug-in's arguments, finds an installed application and hands it a URL, and
 * shows files in the file manager over D-Bus. Both lookups collect candidates with borrowed GIO
 * references and share one set of matching rules. Revealing is a chain of asynchronous steps:
 * check the paths, connect to a bus, call ShowItems, and open the folders through the fallback
 * when the connection or the call fails. One heap object carries the state along that chain; each
 * step takes ownership of it and either passes it on or answers and frees it.
 */
#include "shell/opener.hpp"
#include "shell/plugin_args.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/url_opener.hpp"

namespace tavro::shell {

namespace {

constexpr std::string_view kOpenUrl = "plugin:opener|open_url";
constexpr std::string_view kReveal = "plugin:opener|reveal_item_in_dir";

// A candidate of the lookup: the id it answers to and its GIO reference (borrowed).
struct Candidate {
    std::string id;
    // Valid only while the list or vector holding the reference lives, so a candidate must not
    // outlast its lookup.
    GAppInfo* info;
};

// The suffix is added to `with` alone and case matters: "firefox" matches the id
// "firefox.desktop", while "Firefox" does not.
bool names(std::string_view with, Candidate const& candidate) {
    return candidate.id == with || candidate.id == fmt::format("{}.desktop", with);
}

// A `with` that contains a slash must equal the executable exactly as the entry writes it:
// "/usr/bin/firefox" does not match an entry that says just "firefox".
bool runs(std::string_view with, Candidate const& candidate) {
    char const* executable = g_app_info_get_executable(candidate.info);
    // An entry without a program can match nothing here; otherwise an empty `with` would equal an
    // empty executable.
    if (executable == nullptr || *executable == '\0') return false;
    std::string_view const program(executable);
    if (program == with) return true;
    // "firefox" names "/usr/bin/firefox"; a bare name never matches another folder's program by path.
    return with.find('/') == std::string_view::npos && std::filesystem::path(program).filename() == with;
}

// Only ASCII letters are folded, so an accented letter has to come in the same case. The copy
// supplies the terminating NUL that a string_view does not promise.
bool is_called(std::string_view with, Candidate const& candidate) {
    char const* name = g_app_info_get_name(candidate.info);
    return name != nullptr && g_ascii_strcasecmp(name, std::string(with).c_str()) == 0;
}

// The rules in order of precedence, so an id always wins over an executable of the same name.
Result<Application> pick(std::string_view with, std::vector<Candidate> const& candidates) {
    // Each rule goes through the whole list before the next one is tried: if the first entry runs
    // "foo" and the fifth has the id "foo.desktop", "foo" picks the fifth. Within one rule the
    // earliest candidate wins.
    for (auto const rule : {&names, &runs, &is_called}) {
        auto const found = std::ranges::find_if(candidates, [&](Candidate const& c) { return rule(with, c); });
        // The extra reference lets the result outlive the caller's list, which drops its own
        // references on return.
        if (found != candidates.end()) return Application(G_APP_INFO(g_object_ref(found->info)));
    }
    return fail(ErrorKind::NotFound, fmt::format("Unknown application {}", with));
}

// Frees the nodes and drops one reference per entry on every way out of the lookup; a null list is
// an empty one to GLib.
struct AppList {
    GList* list = nullptr;
    ~AppList() { g_list_free_full(list, g_object_unref); }
};

}  // namespace

Result<OpenUrlRequest> read_open_url_args(nlohmann::json const& args) {
    if (!args.is_object()) return fail(invalid_plugin_args("url", kOpenUrl));
    auto const url = args.find("url");
    if (url == args.end() || !url->is_string()) return fail(invalid_plugin_args("url", kOpenUrl));
    OpenUrlRequest request{url->get<std::string>(), std::nullopt};
    // JSON null counts as absent, but an empty text is an error and does not fall back to the
    // default handler.
    if (auto const with = args.find("with"); with != args.end() && !with->is_null()) {
        if (!with->is_string() || with->get_ref<std::string const&>().empty())
            return fail(invalid_plugin_args("with", kOpenUrl));
        request.with = with->get<std::string>();
    }
    return request;
}

// An array under "paths" wins over "path" even when it is empty, so {"paths": [], "path": "/a"}
// fails. A "paths" of another type is passed over and "path" is read.
Result<std::vector<std::string>> read_reveal_args(nlohmann::json const& args) {
    std::vector<std::string> paths;
    if (args.is_object()) {
        if (auto const many = args.find("paths"); many != args.end() && many->is_array()) {
            for (auto const& path : *many) {
                // One entry that is not text rejects the whole list.
                if (!path.is_string()) return fail(invalid_plugin_args("paths", kReveal));
                paths.push_back(path.get<std::string>());
            }
        } else if (auto const one = args.find("path"); one != args.end() && one->is_string()) {
            paths.push_back(one->get<std::string>());
        }
    }
    // A relative path would be read against whatever folder the program started in.
    if (paths.empty() || std::ranges::any_of(paths, [](std::string const& p) { return !p.starts_with('/'); }))
        return fail(invalid_plugin_args("paths", kReveal));
    return paths;
}

// Takes over the caller's reference without adding one, so a caller with a borrowed pointer must
// call g_object_ref first, as pick does.
Application::Application(GAppInfo* adopted) : m_info(adopted) {}

Application::~Application() {
    if (m_info != nullptr) g_object_unref(m_info);
}

// The source is left holding null, which its destructor accepts; it must not be asked for its id
// or name, or launched, after that.
Application::Application(Application&& other) noexcept : m_info(std::exchange(other.m_info, nullptr)) {}

Application& Application::operator=(Application&& other) noexcept {
    // Without this test a self-move would release the reference and then store the same pointer
    // again.
    if (this != &other) {
        if (m_info != nullptr) g_object_unref(m_info);
        m_info = std::exchange(other.m_info, nullptr);
    }
    return *this;
}

std::string Application::id() const {
    char const* id = g_app_info_get_id(m_info);
    return id != nullptr ? id : "";
}

std::string Application::name() const {
    char const* name = g_app_info_get_name(m_info);
    return name != nullptr ? name : "";
}

Result<void> Application::launch_with(std::string const& url) const {
    // An entry that takes only files would be started without the URL, which looks like success.
    if (!g_app_info_supports_uris(m_info))
        return fail(ErrorKind::Unavailable, fmt::format("{} cannot open URLs", name()));
    // A one-node list on the stack: GIO only reads it during the call, so neither the node nor the
    // text is freed here. The cast is there because GList data is not const.
    GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch_uris(m_info, &uris, nullptr, &error)) {
        return fail(ErrorKind::Unavailable,
                    error != nullptr ? error->message : fmt::format("{} could not be started", name()));
    }
    return {};
}

Result<Application> find_application(std::string_view with) {
    // An exact desktop id needs no scan of every entry.
    for (auto const& id : {std::string(with), fmt::format("{}.desktop", with)}) {
        // GIO hands back a new reference, which Application adopts as it is.
        if (auto* info = g_desktop_app_info_new(id.c_str()); info != nullptr) return Application(G_APP_INFO(info));
    }
    AppList installed{g_app_info_get_all()};
    std::vector<Candidate> candidates;
    for (GList* item = installed.list; item != nullptr; item = item->next) {
        auto* info = G_APP_INFO(item->data);
        char const* id = g_app_info_get_id(info);
        candidates.push_back({id != nullptr ? id : "", info});
    }
    return pick(with, candidates);
}

Result<Application> find_application(std::string_view with, std::span<std::filesystem::path const> entries) {
    // Owns the references that `candidates` borrows until pick has taken its own. Growth of the
    // vector moves the wrappers, not the GIO objects, so the borrowed pointers stay valid.
    std::vector<Application> loaded;
    std::vector<Candidate> candidates;
    for (auto const& entry : entries) {
        auto* info = g_desktop_app_info_new_from_filename(entry.c_str());
        // A file that does not load as a desktop entry is skipped, and the lookup goes on with the
        // others.
        if (info == nullptr) continue;
        loaded.emplace_back(G_APP_INFO(info));
        candidates.push_back({entry.filename().string(), G_APP_INFO(info)});
    }
    return pick(with, candidates);
}

Result<std::string> file_uri(std::string const& path) {
    g_autoptr(GError) error = nullptr;
    g_autofree char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (uri == nullptr)
        return fail(ErrorKind::InvalidInput, error != nullptr ? error->message : "not an absolute path");
    return std::string(uri);
}

namespace {

constexpr char const* kFileManagerName = "org.freedesktop.FileManager1";
constexpr char const* kFileManagerPath = "/org/freedesktop/FileManager1";
// A file manager that never answers would hold the caller; past this the folders open instead.
constexpr int kShowItemsTimeoutMs = 5000;

// State of one reveal, owned by one step at a time. `paths` serves the folder fallback and `uris`
// the ShowItems call, with the same items in the same order.
struct PendingReveal {
    std::vector<std::string> paths;
    std::vector<std::string> uris;
    std::shared_ptr<UrlOpener> fallback;
    std::function<void(Result<void>)> done;
    std::string bus_address;
    // A bus that takes the connection and never speaks: the connect is cancelled at the limit too.
    GCancellable* connecting = nullptr;
    // Set together with `connecting`, and both are null again once the connection attempt has
    // ended.
    GSource* limit = nullptr;

    ~PendingReveal() { stop_limit(); }
    // Can be called repeatedly. Destroying the source keeps the timer from firing later and drops
    // the reference its callback holds on the cancellable.
    void stop_limit() {
        if (limit != nullptr) {
            g_source_destroy(limit);
            g_source_unref(limit);
            limit = nullptr;
        }
        if (connecting != nullptr) {
            g_object_unref(connecting);
            connecting = nullptr;
        }
    }
};

// Each folder once, in the order the items came.
void open_folders(PendingReveal& reveal) {
    // "/a/x" and "/a/y" open "/a" once.
    std::set<std::string> opened;
    for (auto const& path : reveal.paths) {
        // "/a/b/" is the folder b itself, so its folder is "/a".
        auto item = std::filesystem::path(path);
        if (!item.has_filename()) item = item.parent_path();
        auto const folder = item.parent_path().string();
        if (!opened.insert(folder).second) continue;
        auto uri = file_uri(folder);
        // The first failure ends the run, so `done` is called a single time; folders opened before
        // it stay open.
        if (!uri) return reveal.done(fail(uri.error()));
        if (auto shown = reveal.fallback->open_url(*uri); !shown) return reveal.done(fail(shown.error()));
    }
    reveal.done({});
}

void on_shown(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back what on_reveal_bus released, so the state is freed on either return.
    std::unique_ptr<PendingReveal> reveal(static_cast<PendingReveal*>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // A missing file manager, an error answer and a timeout all land here; `done` then reports how
    // the fallback went, not the bus error.
    if (reply == nullptr) return open_folders(*reveal);
    reveal->done({});
}

void on_reveal_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingReveal> reveal(static_cast<PendingReveal*>(data));
    reveal->stop_limit();
    g_autoptr(GError) error = nullptr;
    // The finish function has to belong to the call that was started, so this repeats the test on
    // bus_address made in reveal_items.
    g_autoptr(GDBusConnection) bus = reveal->bus_address.empty()
                                         ? g_bus_get_finish(result, &error)
                                         : g_dbus_connection_new_for_address_finish(result, &error);
    if (bus == nullptr) return open_folders(*reveal);
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (auto const& uri : reveal->uris)
        g_variant_builder_add(&uris, "s", uri.c_str());
    // The "as" part of the format consumes the builder, so it needs no clearing. GIO keeps the
    // connection alive for the pending call after the local reference goes, and on_shown becomes
    // the owner of the state.
    g_dbus_connection_call(bus, kFileManagerName, kFileManagerPath, kFileManagerName, "ShowItems",
                           g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs,
                           nullptr, &on_shown, reveal.release());
}

}  // namespace

void reveal_items(std::vector<std::string> paths, std::shared_ptr<UrlOpener> fallback,
                  std::function<void(Result<void>)> done, std::string bus_address) {
    auto reveal = std::make_unique<PendingReveal>(
        PendingReveal{std::move(paths), {}, std::move(fallback), std::move(done), std::move(bus_address)});
    // Every path is checked before the bus is touched, so one missing item means none is shown. On
    // these failures `done` runs before reveal_items returns.
    for (auto const& path : reveal->paths) {
        std::error_code error;
        // With the error_code overload, a path that cannot be examined counts as missing and
        // nothing is thrown.
        if (!std::filesystem::exists(path, error))
            return reveal->done(fail(ErrorKind::NotFound, fmt::format("Path {} does not exist", path)));
        auto uri = file_uri(path);
        if (!uri) return reveal->done(fail(uri.error()));
        reveal->uris.push_back(std::move(*uri));
    }
    reveal->connecting = g_cancellable_new();
    reveal->limit = g_timeout_source_new(kShowItemsTimeoutMs);
    g_source_set_callback(
        reveal->limit,
        [](gpointer cancellable) -> gboolean {
            g_cancellable_cancel(G_CANCELLABLE(cancellable));
            return G_SOURCE_REMOVE;
        },
        g_object_ref(reveal->connecting), g_object_unref);
    // The context in which GIO will also run on_reveal_bus, so the timer and that callback follow
    // one another and need no lock.
    g_source_attach(reveal->limit, g_main_context_get_thread_default());
    // on_reveal_bus owns the state from here on, whether the connection succeeds, fails or is
    // cancelled by the timer.
    auto* pending = reveal.release();
    if (pending->bus_address.empty())
        return g_bus_get(G_BUS_TYPE_SESSION, pending->connecting, &on_reveal_bus, pending);
    g_dbus_connection_new_for_address(pending->bus_address.c_str(),
                                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                      nullptr, pending->connecting, &on_reveal_bus, pending);
}

}  // namespace tavro::shell
