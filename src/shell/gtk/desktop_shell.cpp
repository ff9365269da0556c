#include "shell/gtk/desktop_shell.hpp"

#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "app/app_context.hpp"
#include "commands/command_dispatcher.hpp"
#include "core/app_paths.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "shell/asset_protocol.hpp"
#include "shell/deep_links.hpp"
#include "shell/front_end.hpp"
#include "shell/gtk/app_menu.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/plugins.hpp"
#include "shell/media_grant.hpp"
#include "shell/permissions.hpp"
#include "shell/plugin_args.hpp"
#include "shell/raw_call.hpp"
#ifdef TAVRO_TEST_BUILD
#include "core/service_urls.hpp"
#endif

namespace tavro::shell {

namespace {

auto& shell_log() {
    static auto& log = log::get("shell");
    return log;
}

auto& page_logger() {
    static auto& log = log::get("webview");
    return log;
}

// Past this many undelivered events (a main loop stuck for a long time) new ones are dropped, so
// a chatty emitter cannot grow the queue without bound.
constexpr std::size_t kMaxQueuedEvents = 100'000;

constexpr std::string_view kPluginPrefix = "plugin:";

// Sent instead of closing the main window while its page listens to it; the page then answers
// with "plugin:window|destroy", or keeps the window open.
constexpr std::string_view kCloseRequestedEvent = "window://close-requested";
// How long a held close waits for the page to close the window or ask the user.
constexpr guint kCloseHoldLimitMs = 5000;
// A page whose web process died is loaded again after a moment, at most this many times a window
// in this long.
constexpr guint kCrashReloadDelayMs = 500;
constexpr std::size_t kCrashReloadsPerWindow = 3;
constexpr std::int64_t kCrashReloadWindowMs = 5 * 60 * 1000;

std::int64_t monotonic_ms() { return g_get_monotonic_time() / 1000; }

// The same rule as the page's bridge module.
bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
               c == ':' || c == '_';
    });
}

// Whether `uri` is a page of the application's own origin.
bool is_app_page(char const* uri) {
    if (uri == nullptr) return false;
    std::string_view const text = uri;
    return text.starts_with(kAppOrigin) && (text.size() == kAppOrigin.size() || text[kAppOrigin.size()] == '/');
}

// Where a frame may go besides the application's page: the loopback frames the policy allows,
// the asset scheme and the browser's own inert documents.
bool is_allowed_frame_target(std::string_view uri) {
    for (std::string_view prefix :
         {"http://127.0.0.1:", "http://localhost:", "asset://localhost/", "about:", "data:", "blob:"}) {
        if (uri.starts_with(prefix)) return true;
    }
    return false;
}

bool opens_externally(std::string_view uri) {
    return uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:");
}

// Every window of the application takes it, and the tray. The pixels stay where the build put
// them: GTK holds the one pixbuf for the life of the process.
void set_default_window_icon(WindowIcon const& icon) {
    if (icon.rgba.empty()) return;
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                 static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
}

void open_externally(std::string const& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        shell_log().warn("[shell] Could not open {} outside the app: {}", log::redact_url(uri),
                         error != nullptr ? error->message : "unknown error");
        g_clear_error(&error);
    }
}

std::string js_string_literal(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

GInputStream* memory_stream(std::string body) {
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    return stream;
}

void finish_request(WebKitURISchemeRequest* request, GInputStream* stream, std::int64_t length, int status,
                    std::string const& content_type, Headers const& headers) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (auto const& [name, value] : headers) {
        // WebKit takes the type from the response itself.
        if (name == "Content-Type") continue;
        soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, soup_headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// The reply side of one page call. WebKit's reply objects belong to the main thread: a channel
// that dies unanswered elsewhere (the process is ending with a task still running) leaks its
// reply rather than touching it there.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::thread::id main_thread;

    PendingReply(WebKitScriptMessageReply* r, JSCContext* c, std::thread::id main)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))), main_thread(main) {}
    PendingReply(PendingReply const&) = delete;
    PendingReply& operator=(PendingReply const&) = delete;
    ~PendingReply() {
        if (reply == nullptr || std::this_thread::get_id() != main_thread) return;
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }

    void answer(CommandAnswer const& outcome) {
        std::string text;
        text.reserve(outcome.json.size() + 1);
        text += outcome.resolved() ? 'R' : 'E';
        text += outcome.json;
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
};

CommandAnswer reject_with(std::string const& message) {
    return CommandAnswer{AnswerKind::Reject,
                         nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

std::optional<log::Level> page_log_level(std::string_view name) {
    if (name == "trace") return log::Level::Trace;
    if (name == "debug") return log::Level::Debug;
    if (name == "info") return log::Level::Info;
    if (name == "warn") return log::Level::Warn;
    if (name == "error") return log::Level::Error;
    return std::nullopt;
}

struct Window {
    DesktopShell::Impl* shell = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    // Event names the current page listens to; a new page starts with none.
    std::set<std::string, std::less<>> listened;
    // A close held for the page: the limit's timer, and the page's dialog count when it was queued.
    guint close_limit = 0;
    std::size_t dialogs_at_close = 0;
    // The page loaded again after its web process died: the pending reload, and when the last ones
    // were made (a page that dies at every load is not loaded for ever).
    guint reload_after_crash = 0;
    bool reloading_after_crash = false;
    std::deque<std::int64_t> crash_reloads_ms;
};

}  // namespace

// Whether the shell is still there, for answers that can outlive it: the run-time destroys a command's
// coroutine, and the reply it holds, after the shell at exit. Written on the main thread under the
// lock; another thread posts an answer only while holding it.
struct ShellLife {
    std::mutex mutex;
    std::atomic<bool> alive{true};
};

struct DesktopShell::Impl {
    ShellSetup setup;
    ShellEvents* events = nullptr;
    std::thread::id main_thread = std::this_thread::get_id();
    FrontEndPolicy policy;
    AssetScope asset_scope;
    WebKitWebContext* web_context = nullptr;
    std::vector<std::unique_ptr<Window>> windows;
    int exit_status = 0;
    bool running = false;
    bool restart_requested = false;
    PluginServices plugin_services;
    std::function<void()> focus_lost;
    std::function<void()> main_load_started;
    std::function<void(std::string_view)> menu_item;

    // Work for the main loop, drained by one idle source at a time.
    std::mutex queue_mutex;
    std::vector<std::function<void()>> tasks;
    guint drain_source = 0;

    std::mutex event_mutex;
    struct QueuedEvent {
        std::string name;
        std::string message;
        std::string window;  // empty: every window
    };
    std::vector<QueuedEvent> queued_events;
    bool flush_scheduled = false;
    std::size_t dropped_events = 0;
    // Main thread, like the listened sets it is checked against.
    HeldLinkEvents held_links;

    std::shared_ptr<ShellLife> life = std::make_shared<ShellLife>();

    ~Impl() {
        {
            std::lock_guard lock(life->mutex);
            life->alive = false;
        }
        if (drain_source != 0) g_source_remove(drain_source);
        for (auto& window : windows) {
            if (window->window != nullptr) {
                g_signal_handlers_disconnect_by_data(window->window, window.get());
                gtk_widget_destroy(window->window);
            }
            if (window->content != nullptr) g_object_unref(window->content);
        }
        if (web_context != nullptr) g_object_unref(web_context);
    }

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

    void post(std::function<void()> task) {
        std::lock_guard lock(queue_mutex);
        tasks.push_back(std::move(task));
        if (drain_source == 0) {
            // Default priority: answers and events should not wait behind redraws.
            drain_source = g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
        }
    }

    static gboolean drain(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard lock(self->queue_mutex);
            batch.swap(self->tasks);
            self->drain_source = 0;
        }
        for (auto& task : batch)
            task();
        return G_SOURCE_REMOVE;
    }

    Window* find_window(std::string_view label) const {
        for (auto const& window : windows) {
            if (window->label == label && window->window != nullptr) return window.get();
        }
        return nullptr;
    }

    // ---- Events to the pages ----

    void queue_event(std::string name, std::string message, std::string window = {}) {
        std::lock_guard lock(event_mutex);
        if (queued_events.size() >= kMaxQueuedEvents) {
            ++dropped_events;
            return;
        }
        queued_events.push_back({std::move(name), std::move(message), std::move(window)});
        if (!flush_scheduled) {
            flush_scheduled = true;
            post([this] { flush_events(); });
        }
    }

    // Everything emitted since the last turn goes to each page as one batch, in emit order.
    void flush_events() {
        std::vector<QueuedEvent> batch;
        std::size_t dropped = 0;
        {
            std::lock_guard lock(event_mutex);
            batch.swap(queued_events);
            flush_scheduled = false;
            dropped = std::exchange(dropped_events, 0);
        }
        if (dropped > 0) shell_log().warn("[shell] Dropped {} events the page could not take in time", dropped);
        // A link that arrives before any page listens (a launch while the page still loads) waits
        // for the first page that does.
        for (auto& [name, message, target] : batch) {
            if (!HeldLinkEvents::holds(name) || !target.empty()) continue;
            bool const listened = std::any_of(windows.begin(), windows.end(), [&name](auto const& window) {
                return window->view != nullptr && window->listened.contains(name);
            });
            if (!listened) held_links.hold(name, std::move(message));
        }
        for (auto const& window : windows) {
            if (window->view == nullptr || window->listened.empty()) continue;
            std::vector<std::string_view> messages;
            for (auto const& [name, message, target] : batch) {
                if (!target.empty() && target != window->label) continue;
                if (window->listened.contains(name)) messages.push_back(message);
            }
            deliver(*window, messages);
        }
    }

    // Hands a batch of events ({"event", "payload"} texts) to the page of `window`, in order.
    static void deliver(Window const& window, std::span<std::string_view const> messages) {
        if (window.view == nullptr || messages.empty()) return;
        std::string list;
        for (auto const message : messages) {
            list += list.empty() ? '[' : ',';
            list += message;
        }
        list += ']';
        auto const script = fmt::format("__tavroDeliver({})", js_string_literal(list));
        webkit_web_view_evaluate_javascript(window.view, script.data(), static_cast<gssize>(script.size()),
                                            kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
    }

    // The page of `window` now listens to `event`: what was held for it follows the listen answer.
    void deliver_held(Window& window, std::string_view event) {
        if (!HeldLinkEvents::holds(event)) return;
        auto held = held_links.take(event);
        if (held.empty()) return;
        auto const label = window.label;
        post([this, label, held = std::move(held)] {
            Window* target = find_window(label);
            if (target == nullptr) return;
            std::vector<std::string_view> messages(held.begin(), held.end());
            deliver(*target, messages);
        });
    }

    // ---- The application's scheme and the asset scheme ----

    static void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        g_object_ref(request);
        std::string uri = webkit_uri_scheme_request_get_uri(request);
        // Decoding a large module takes milliseconds; the main loop only hands the answer over.
        boost::asio::post(self->setup.runtime->executor(), [self, request, uri = std::move(uri)] {
            auto response =
                std::make_shared<SchemeResponse>(serve_front_end(*self->setup.context->front_end, uri, self->policy));
            self->post([request, response] {
                auto const length = static_cast<std::int64_t>(response->body.size());
                finish_request(request, memory_stream(std::move(response->body)), length, response->status,
                               response->content_type, response->headers);
                g_object_unref(request);
            });
        });
    }

    static void on_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        g_object_ref(request);
        std::string uri = webkit_uri_scheme_request_get_uri(request);
        std::optional<std::string> range;
        if (auto* headers = webkit_uri_scheme_request_get_http_headers(request)) {
            if (char const* value = soup_message_headers_get_one(headers, "Range")) range = value;
        }
        boost::asio::post(
            self->setup.runtime->blocking_executor(), [self, request, uri = std::move(uri), range = std::move(range)] {
                auto response = std::make_shared<AssetResponse>(answer_asset_request(
                    self->asset_scope, uri, range ? std::optional<std::string_view>(*range) : std::nullopt));
                self->post([request, response] {
                    GInputStream* stream = nullptr;
                    if (auto* file = std::get_if<OpenFile>(&response->body)) {
                        stream = g_unix_input_stream_new(file->release(), TRUE);
                    } else {
                        stream = memory_stream(std::move(std::get<std::string>(response->body)));
                    }
                    finish_request(request, stream, static_cast<std::int64_t>(response->length), response->status,
                                   response->content_type, response->headers);
                    g_object_unref(request);
                });
            });
    }

    // ---- Commands from the page ----

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                      gpointer data) {
        auto* window = static_cast<Window*>(data);
        window->shell->handle_call(*window, message, reply);
        return TRUE;
    }

    void handle_call(Window& window, JSCValue* message, WebKitScriptMessageReply* reply) {
        auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message), main_thread);
        // The origin comes from the view itself, never from what the page sent.
        if (window.view == nullptr || !is_app_page(webkit_web_view_get_uri(window.view))) {
            shell_log().warn("[shell] Refused a command call from a page outside the application in window '{}'",
                             window.label);
            pending->answer(reject_with("commands are only available to the application's own page"));
            return;
        }
        if (!jsc_value_is_array(message)) {
            pending->answer(reject_with("the desktop bridge received a malformed call"));
            return;
        }
        auto text_at = [&](guint index) -> std::optional<std::string> {
            JSCValue* item = jsc_value_object_get_property_at_index(message, index);
            std::optional<std::string> out;
            if (item != nullptr && jsc_value_is_string(item)) {
                char* text = jsc_value_to_string(item);
                out = text;
                g_free(text);
            }
            if (item != nullptr) g_object_unref(item);
            return out;
        };
        auto name = text_at(0);
        auto arguments = text_at(1);
        if (!name || !arguments) {
            pending->answer(reject_with("the desktop bridge received a malformed call"));
            return;
        }
        // A third member is a raw body: the second then holds its request headers. The body may be
        // megabytes of Base64, so it is read and decoded off the main loop (bounded before decoding),
        // and the call is dispatched back on it.
        JSCValue* third = jsc_value_object_get_property_at_index(message, 2);
        bool const raw_body = third != nullptr && !jsc_value_is_undefined(third);
        if (third != nullptr) g_object_unref(third);
        if (raw_body) {
            auto body = text_at(2);
            if (!body || name->starts_with(kPluginPrefix)) {
                pending->answer(reject_with("the desktop bridge received a malformed call"));
                return;
            }
            boost::asio::post(
                setup.runtime->blocking_executor(), [this, name = std::move(*name), headers = std::move(*arguments),
                                                     body = std::move(*body), pending = std::move(pending)]() mutable {
                    auto raw = std::make_shared<Result<RawCall>>(read_raw_call(headers, body));
                    body = std::string();
                    post([this, name = std::move(name), raw, pending = std::move(pending)]() mutable {
                        if (!*raw) return pending->answer(reject_with(raw->error().message));
                        dispatch_call(std::move(name),
                                      CommandPayload::from_bytes(std::move((*raw)->bytes), std::move((*raw)->headers)),
                                      std::move(pending));
                    });
                });
            return;
        }
        if (name->starts_with(kPluginPrefix)) {
            plugin_command(window, *name, *arguments, std::move(pending));
            return;
        }
        dispatch_call(std::move(*name), CommandPayload::from_text(std::move(*arguments)), std::move(pending));
    }

    // Hands a call to the dispatcher; on the main thread.
    void dispatch_call(std::string name, CommandPayload payload, std::shared_ptr<PendingReply> pending) {
        CommandCall call{
            std::move(name), std::move(payload), AnswerChannel([this, pending](CommandAnswer answer) mutable {
                // The last reference must die on the main thread, so it moves along.
                if (on_main_thread()) {
                    pending->answer(answer);
                    pending.reset();
                    return;
                }
                post([pending = std::move(pending), answer = std::move(answer)] { pending->answer(answer); });
            })};
        if (setup.dispatcher->dispatch(call) == DispatchResult::UnknownCommand) {
            pending->answer(reject_with(unknown_command_message(call.name)));
        }
    }

    // The shell's own commands that the page bridge needs. The rest of the plug-ins join here
    // with the command-access check.
    void plugin_command(Window& window, std::string_view name, std::string const& arguments,
                        std::shared_ptr<PendingReply> pending) {
        // handle_call has already refused pages outside the application, so the caller is local.
        auto const access = command_access().check(name, CallSite{window.label, window.label, PageOrigin::Local});
        if (!access) return pending->answer(reject_with(access.error().message));
        auto read = read_plugin_args(name, arguments);
        if (!read) return pending->answer(reject_with(read.error().message));
        auto const args = std::move(*read);
        auto const& table = plugin_commands();
        if (auto const handler = table.find(name); handler != table.end()) {
            PluginCall call{name,
                            args,
                            *access,
                            window.label,
                            GTK_WINDOW(window.window),
                            plugin_services,
                            plugin_reply(std::move(pending))};
            handler->second(call);
            return;
        }
        pending->answer(builtin_plugin_command(window, name, args));
    }

    // Answers on the main thread whichever thread replies; a reply dropped unanswered rejects.
    PluginReply plugin_reply(std::shared_ptr<PendingReply> pending) {
        struct Once {
            Impl* shell;
            std::shared_ptr<ShellLife> life;
            std::thread::id main_thread;
            std::shared_ptr<PendingReply> pending;
            std::atomic<bool> answered{false};
            // Once the shell is gone, so is the page that asked: the answer is dropped.
            void answer(CommandAnswer outcome) {
                if (answered.exchange(true)) return;
                if (std::this_thread::get_id() == main_thread) {
                    // The shell goes only on this thread, so it cannot go while this runs.
                    if (!life->alive) return;
                    pending->answer(outcome);
                    pending.reset();
                    return;
                }
                std::lock_guard lock(life->mutex);
                if (!life->alive) return;
                shell->post([pending = std::move(pending), outcome = std::move(outcome)] { pending->answer(outcome); });
            }
            ~Once() {
                if (!answered) answer(reject_with("the command ended without an answer"));
            }
        };
        auto once = std::make_shared<Once>(this, life, main_thread, std::move(pending));
        return [once](Result<std::string> outcome) {
            once->answer(outcome ? CommandAnswer{AnswerKind::Resolve, std::move(*outcome)}
                                 : reject_with(outcome.error().message));
        };
    }

    CommandAnswer builtin_plugin_command(Window& window, std::string_view name, nlohmann::json const& args) {
        auto text = [&](char const* key) -> std::optional<std::string> {
            auto const found = args.find(key);
            if (found == args.end() || !found->is_string()) return std::nullopt;
            return found->get<std::string>();
        };
        if (name == "plugin:event|listen" || name == "plugin:event|unlisten" || name == "plugin:event|emit") {
            auto event = text("event");
            if (!event || !valid_event_name(*event)) {
                return reject_with("invalid args `event` for command " + std::string(name) +
                                   ": the name may hold letters, digits, \"-\", \"/\", \":\" and \"_\"");
            }
            if (name == "plugin:event|listen") {
                window.listened.insert(*event);
                deliver_held(window, *event);
            } else if (name == "plugin:event|unlisten") {
                window.listened.erase(*event);
            } else {
                auto const payload = args.find("payload");
                auto emitted = events->emit(*event, payload == args.end() ? nlohmann::json() : *payload);
                if (!emitted) return reject_with(emitted.error().message);
            }
            return CommandAnswer{};
        }
        if (name == "plugin:window|destroy") {
            // The calling page's own window, after the main loop's turn so the answer still goes out.
            auto const label = window.label;
            post([this, label] {
                if (Window* target = find_window(label); target != nullptr) gtk_widget_destroy(target->window);
            });
            return CommandAnswer{};
        }
        if (name == "plugin:bridge|echo") {
            // The bridge's own round trip without the dispatcher: the baseline that the
            // command path is measured against, and a quick check from the inspector.
            auto const value = args.find("value");
            return CommandAnswer{
                AnswerKind::Resolve,
                value == args.end() ? "null" : value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
        }
        if (name == "plugin:log|log") {
            auto const level = page_log_level(text("level").value_or(""));
            auto message = text("message");
            if (!level || !message) return reject_with("invalid args for command plugin:log|log");
            page_logger().write(*level, *message);
            return CommandAnswer{};
        }
        return reject_with(fmt::format("plugin command {} is not available", name));
    }

    // ---- Navigation ----

    // The page's own load: the shell's or the automation's, and reloads. Whatever the user set
    // off inside the page (a link, a form, history, a script run by a click) is not.
    static bool is_page_load(WebKitNavigationAction* action) {
        switch (webkit_navigation_action_get_navigation_type(action)) {
            case WEBKIT_NAVIGATION_TYPE_RELOAD:
                return true;
            case WEBKIT_NAVIGATION_TYPE_OTHER:
                return webkit_navigation_action_is_user_gesture(action) == FALSE;
            default:
                return false;
        }
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* window = static_cast<Window*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        char const* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string const uri = raw != nullptr ? raw : "";
        bool const new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
        if (!new_window && is_app_page(uri.c_str())) {
            if (is_page_load(action)) return FALSE;
            // A link or form inside the page would load the app again and lose everything the
            // page holds; the page handles its own links.
            webkit_policy_decision_ignore(decision);
            shell_log().info("[shell] Refused in-app navigation of window '{}' to {}", window->label,
                             log::redact_url(uri));
            return TRUE;
        }
        if (!new_window && is_allowed_frame_target(uri)) return FALSE;
        // Another origin never replaces the application's page or opens a window of the app: a
        // link the user followed opens in the desktop's browser instead.
        webkit_policy_decision_ignore(decision);
        bool const followed =
            new_window || webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        if (followed && opens_externally(uri)) {
            open_externally(uri);
        } else {
            shell_log().info("[shell] Blocked navigation of window '{}' to {}", window->label, log::redact_url(uri));
        }
        return TRUE;
    }

    // Dictation records the microphone in the page itself; every other capture or permission the
    // web content asks for (camera, screen, notifications, locations, other pages) is refused.
    // The view's own menu keeps what works on the page: the text entries (Cut, Copy, Paste, the
    // spelling ones) and, where developer extras are on, Inspect Element. Going back, reloading or
    // opening a link inside the app window would leave the page.
    static gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) {
        bool const inspector = webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view)) != 0;
        std::vector<WebKitContextMenuItem*> dropped;
        for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
            auto* item = static_cast<WebKitContextMenuItem*>(node->data);
            switch (webkit_context_menu_item_get_stock_action(item)) {
                case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
                case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
                case WEBKIT_CONTEXT_MENU_ACTION_STOP:
                case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
                case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
                case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
                case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
                case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
                case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
                case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
                case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
                case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
                case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
                case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
                    dropped.push_back(item);
                    break;
                case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
                    if (!inspector) dropped.push_back(item);
                    break;
                default:
                    break;
            }
        }
        for (auto* item : dropped)
            webkit_context_menu_remove(menu, item);
        // Separators left at an end or next to each other go too.
        WebKitContextMenuItem* previous = nullptr;
        dropped.clear();
        for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
            auto* item = static_cast<WebKitContextMenuItem*>(node->data);
            bool const separator = webkit_context_menu_item_is_separator(item) != 0;
            if (separator && (previous == nullptr || webkit_context_menu_item_is_separator(previous) != 0)) {
                dropped.push_back(item);
            } else {
                previous = item;
            }
        }
        if (previous != nullptr && webkit_context_menu_item_is_separator(previous) != 0) dropped.push_back(previous);
        for (auto* item : dropped)
            webkit_context_menu_remove(menu, item);
        // Nothing left: no menu at all.
        return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
    }

    static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
        bool granted = false;
        if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
            auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
            char const* uri = webkit_web_view_get_uri(view);
            granted = grant_media_request(MediaRequest{
                .page_uri = uri == nullptr ? std::string_view{} : std::string_view{uri},
                .audio = webkit_user_media_permission_is_for_audio_device(media) != FALSE,
                .video = webkit_user_media_permission_is_for_video_device(media) != FALSE,
                .display = webkit_user_media_permission_is_for_display_device(media) != FALSE,
            });
        }
        if (granted) {
            webkit_permission_request_allow(request);
            return TRUE;
        }
        shell_log().info("[shell] denied a permission request of the page ({})", G_OBJECT_TYPE_NAME(request));
        webkit_permission_request_deny(request);
        return TRUE;
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* window = static_cast<Window*>(data);
        if (event == WEBKIT_LOAD_STARTED) {
            if (window->label == "main" && window->shell->main_load_started) window->shell->main_load_started();
            // Loopback pages may fill a frame but never the window itself.
            char const* uri = webkit_web_view_get_uri(view);
            if (uri != nullptr && !is_app_page(uri)) {
                std::string const target = uri;
                webkit_web_view_stop_loading(view);
                if (opens_externally(target)) {
                    open_externally(target);
                } else {
                    shell_log().info("[shell] Stopped window '{}' from leaving the application for {}", window->label,
                                     log::redact_url(target));
                }
            }
        }
        if (event == WEBKIT_LOAD_FINISHED && window->reloading_after_crash) {
            window->reloading_after_crash = false;
            shell_log().info("[shell] The page of window '{}' is loaded again", window->label);
        }
        if (event == WEBKIT_LOAD_COMMITTED) {
            // A new page: nothing of the last one's listens or fetches any more.
            window->listened.clear();
            if (auto const released = release_page_http_handles(window->label); released > 0) {
                shell_log().info("[shell] Freed {} HTTP handle(s) of the previous page of window '{}'", released,
                                 window->label);
            }
        }
    }

    static gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* window = static_cast<Window*>(data);
        shell_log().error("[shell] The page of window '{}' stopped ({})", window->label,
                          reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ran out of memory");
        // A page that is gone answers no close: the next one goes ahead.
        window->listened.clear();
        end_close_hold(*window);
        // What the user had is in the backend; a blank window until the next start would show nothing
        // of it.
        if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) schedule_reload_after_crash(*window);
        return FALSE;
    }

    static void schedule_reload_after_crash(Window& window) {
        auto const now = monotonic_ms();
        while (!window.crash_reloads_ms.empty() && now - window.crash_reloads_ms.front() > kCrashReloadWindowMs)
            window.crash_reloads_ms.pop_front();
        if (window.crash_reloads_ms.size() >= kCrashReloadsPerWindow) {
            shell_log().error("[shell] The page of window '{}' stopped {} times in {} s; it is not loaded again",
                              window.label, window.crash_reloads_ms.size() + 1, kCrashReloadWindowMs / 1000);
            return;
        }
        window.crash_reloads_ms.push_back(now);
        if (window.reload_after_crash != 0) g_source_remove(window.reload_after_crash);
        window.reload_after_crash = g_timeout_add(kCrashReloadDelayMs, &Impl::on_reload_after_crash, &window);
    }

    static gboolean on_reload_after_crash(gpointer data) {
        auto* window = static_cast<Window*>(data);
        window->reload_after_crash = 0;
        if (window->view == nullptr) return G_SOURCE_REMOVE;
        shell_log().info("[shell] Loading the page of window '{}' again", window->label);
        window->reloading_after_crash = true;
        webkit_web_view_reload(window->view);
        return G_SOURCE_REMOVE;
    }

    static void end_reload_after_crash(Window& window) {
        if (window.reload_after_crash != 0) g_source_remove(window.reload_after_crash);
        window.reload_after_crash = 0;
    }

    static std::size_t message_dialogs_opened(GtkWidget* window) {
        return GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(window), kMessageDialogsOpenedKey));
    }

    // A message dialog of the page's over this window is on screen.
    static bool message_dialog_shown(GtkWidget* window) {
        GList* toplevels = gtk_window_list_toplevels();
        bool shown = false;
        for (GList* item = toplevels; item != nullptr && !shown; item = item->next) {
            auto* candidate = GTK_WINDOW(item->data);
            shown = GTK_IS_MESSAGE_DIALOG(candidate) && gtk_window_get_transient_for(candidate) == GTK_WINDOW(window) &&
                    gtk_widget_get_visible(GTK_WIDGET(candidate));
        }
        g_list_free(toplevels);
        return shown;
    }

    static void end_close_hold(Window& window) {
        if (window.close_limit != 0) g_source_remove(window.close_limit);
        window.close_limit = 0;
    }

    // The page gave no sign within the limit (neither closed the window nor asked the user): it is
    // hung or has lost the close, and the window closes as if nothing listened.
    static gboolean on_close_limit(gpointer data) {
        auto* window = static_cast<Window*>(data);
        window->close_limit = 0;
        if (window->window == nullptr) return G_SOURCE_REMOVE;
        if (message_dialogs_opened(window->window) != window->dialogs_at_close) return G_SOURCE_REMOVE;
        shell_log().warn("[shell] The page of window '{}' did not answer its close within {} ms; closing it",
                         window->label, kCloseHoldLimitMs);
        gtk_widget_destroy(window->window);
        return G_SOURCE_REMOVE;
    }

    // Asks the main page before its window closes; false when nothing there listens, so the caller
    // closes at once. A request while the page's dialog is up is left to the dialog.
    bool hold_close(Window& window) {
        if (window.label != "main" || window.view == nullptr || !window.listened.contains(kCloseRequestedEvent)) {
            return false;
        }
        if (message_dialog_shown(window.window)) return true;
        // A press while the page has yet to give a sign waits with the first; once it has asked
        // (and been answered), a new press is a new question.
        bool const unanswered = message_dialogs_opened(window.window) == window.dialogs_at_close;
        if (window.close_limit != 0 && unanswered) return true;
        end_close_hold(window);
        window.dialogs_at_close = message_dialogs_opened(window.window);
        queue_event(std::string(kCloseRequestedEvent),
                    fmt::format(R"({{"event":"{}","payload":null}})", kCloseRequestedEvent), window.label);
        window.close_limit = g_timeout_add(kCloseHoldLimitMs, &Impl::on_close_limit, &window);
        return true;
    }

    // The window manager's close (the title bar's button, Alt+F4): held while the main page listens
    // for it, so the page can ask first.
    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
        auto* window = static_cast<Window*>(data);
        return window->shell->hold_close(*window) ? TRUE : FALSE;
    }

    // "Quit Tavro" from the menu or the tray: through the main window's close, so a page that
    // guards its work asks first; the loop ends once the last window is gone.
    void request_quit() {
        Window* main = find_window("main");
        if (main != nullptr && main->window != nullptr && hold_close(*main)) return;
        if (running) gtk_main_quit();
    }

    // window.close() from the page, or WebDriver closing its browsing context.
    static void on_view_close(WebKitWebView*, gpointer data) {
        auto* window = static_cast<Window*>(data);
        if (window->window != nullptr) gtk_widget_destroy(window->window);
    }

    static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
        auto* window = static_cast<Window*>(data);
        if (window->shell->focus_lost) window->shell->focus_lost();
        return FALSE;
    }

    static void on_window_destroyed(GtkWidget*, gpointer data) {
        auto* window = static_cast<Window*>(data);
        auto* self = window->shell;
        window->window = nullptr;
        window->view = nullptr;
        window->listened.clear();
        end_close_hold(*window);
        end_reload_after_crash(*window);
        release_page_http_handles(window->label);
        bool const any_left =
            std::any_of(self->windows.begin(), self->windows.end(), [](auto const& w) { return w->window != nullptr; });
        if (!any_left && self->running) gtk_main_quit();
    }

    // ---- Automation (end-to-end tests) ----

    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        Window* main = self->find_window("main");
        return main != nullptr ? main->view : nullptr;
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        auto const& package = self->setup.context->package;
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, package.name.c_str());
        webkit_application_info_set_version(info, static_cast<guint64>(package.version.major),
                                            static_cast<guint64>(package.version.minor),
                                            static_cast<guint64>(package.version.patch));
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_automation_create_view), self);
        shell_log().info("[e2e] Automation session started");
    }
};

void DesktopShell::post(std::function<void()> task) { m_impl->post(std::move(task)); }

ApplicationContext const& DesktopShell::context() const { return *m_impl->setup.context; }

void DesktopShell::clear_browsing_data(std::function<void(Result<void>)> done) {
    auto* manager = webkit_web_context_get_website_data_manager(m_impl->web_context);
    auto* holder = new std::function<void(Result<void>)>(std::move(done));
    webkit_website_data_manager_clear(
        manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(Result<void>)>> callback(
                static_cast<std::function<void(Result<void>)>*>(data));
            GError* error = nullptr;
            if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error)) {
                (*callback)(Result<void>{});
                return;
            }
            std::string message = error != nullptr ? error->message : "clearing the browsing data failed";
            if (error != nullptr) g_error_free(error);
            (*callback)(fail(std::move(message)));
        },
        holder);
}

void DesktopShell::queue_event(std::string name, std::string message, std::string window) {
    m_impl->queue_event(std::move(name), std::move(message), std::move(window));
}

namespace {

// {"event":…,"payload":…} around a payload already written, rather than a copy of the payload
// inside a new value: some payloads are megabytes.
std::string event_message(std::string_view event, std::string_view payload_text) {
    std::string message = R"({"event":)";
    message.reserve(message.size() + event.size() + payload_text.size() + 16);
    message.append(nlohmann::json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    message.append(R"(,"payload":)");
    message.append(payload_text);
    message.push_back('}');
    return message;
}

}  // namespace

ShellEvents::ShellEvents() = default;
ShellEvents::~ShellEvents() = default;

void ShellEvents::attach(DesktopShell* shell) { m_shell.store(shell, std::memory_order_release); }

Result<void> ShellEvents::send_to_windows(std::string_view event, nlohmann::json const& payload) {
    auto* shell = m_shell.load(std::memory_order_acquire);
    if (shell == nullptr) return {};
    // Serialised here, on the emitting thread, so the main loop only forwards text.
    shell->queue_event(std::string(event),
                       event_message(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    return {};
}

Result<void> ShellEvents::send_ordered_to_windows(std::string_view event, nlohmann::ordered_json const& payload) {
    auto* shell = m_shell.load(std::memory_order_acquire);
    if (shell == nullptr) return {};
    shell->queue_event(std::string(event),
                       event_message(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    return {};
}

Result<void> ShellEvents::send_ordered_to_window(std::string_view window, std::string_view event,
                                                 nlohmann::ordered_json const& payload) {
    auto* shell = m_shell.load(std::memory_order_acquire);
    if (shell == nullptr) return {};
    shell->queue_event(std::string(event),
                       event_message(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
                       std::string(window));
    return {};
}

Result<void> ShellEvents::send_text_to_windows(std::string_view event, std::string const& payload_text) {
    auto* shell = m_shell.load(std::memory_order_acquire);
    if (shell == nullptr) return {};
    shell->queue_event(std::string(event), event_message(event, payload_text));
    return {};
}

DesktopShell::DesktopShell(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

DesktopShell::~DesktopShell() {
    log::attach_page({});
    m_impl->events->attach(nullptr);
}

Result<std::unique_ptr<DesktopShell>> DesktopShell::create(ShellSetup setup, ShellEvents& events) {
    if (setup.context == nullptr || setup.context->front_end == nullptr || setup.paths == nullptr ||
        setup.runtime == nullptr || setup.dispatcher == nullptr) {
        return fail(ErrorKind::InvalidInput,
                    "the shell needs the context, its page, the paths, the run-time and the "
                    "dispatcher");
    }
    set_default_window_icon(setup.context->default_window_icon);
    auto impl = std::make_unique<Impl>();
    impl->setup = setup;
    impl->events = &events;
    auto const& security = setup.context->configuration.security;
    impl->policy.content_security_policy = security.content_security_policy;
    impl->policy.additions = PolicyAdditions{security.policy_additions, security.policy_additions};
    impl->asset_scope = AssetScope{security.asset_scope_allow, security.asset_scope_deny};

    // The page's local storage, caches and the like live with the application's data.
    auto data = setup.paths->ensure_data_dir();
    if (!data) return fail(data.error());
    auto cache = setup.paths->ensure_cache_dir();
    if (!cache) return fail(cache.error());
    auto const web_data = (*data / "webkit").string();
    auto const web_cache = (*cache / "webkit").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr);
    impl->web_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
#ifdef TAVRO_TEST_BUILD
    // The tests' HTTPS storage host is signed by their own CA, which a web view cannot be given: a test
    // build takes that host's one certificate for 127.0.0.1. A release build has no such override.
    if (auto const file = test_server_certificate_file()) {
        GError* error = nullptr;
        GTlsCertificate* certificate = g_tls_certificate_new_from_file(file->c_str(), &error);
        if (certificate != nullptr) {
            webkit_web_context_allow_tls_certificate_for_host(impl->web_context, certificate, "127.0.0.1");
            g_object_unref(certificate);
        } else {
            shell_log().warn("[shell] The test server certificate {} did not load: {}", *file,
                             error != nullptr ? error->message : "no reason given");
            g_clear_error(&error);
        }
    }
#endif

    std::string const app_scheme(kAppScheme);
    std::string const asset_scheme(kAssetScheme);
    webkit_web_context_register_uri_scheme(impl->web_context, app_scheme.c_str(), &Impl::on_app_scheme, impl.get(),
                                           nullptr);
    webkit_web_context_register_uri_scheme(impl->web_context, asset_scheme.c_str(), &Impl::on_asset_scheme, impl.get(),
                                           nullptr);
    WebKitSecurityManager* security_manager = webkit_web_context_get_security_manager(impl->web_context);
    // Secure: WebCrypto and the clipboard need a secure context. CORS-enabled: module scripts,
    // workers and fetch across the two schemes.
    for (auto const* scheme : {app_scheme.c_str(), asset_scheme.c_str()}) {
        webkit_security_manager_register_uri_scheme_as_secure(security_manager, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security_manager, scheme);
    }

    if (setup.automation == Automation::On) {
        webkit_web_context_set_automation_allowed(impl->web_context, TRUE);
        g_signal_connect(impl->web_context, "automation-started", G_CALLBACK(&Impl::on_automation_started), impl.get());
    }

    auto* self = impl.get();
    std::unique_ptr<DesktopShell> shell(new DesktopShell(std::move(impl)));
    self->plugin_services = PluginServices{shell.get(), setup.runtime, setup.paths, &events};
    events.attach(shell.get());
    // The log's page target: records are only queued here (the logging thread holds its lock).
    log::attach_page([self](log::PageRecord const& record) {
        nlohmann::json message{{"event", "log://log"},
                               {"payload",
                                {{"level", log::level_name(record.level)},
                                 {"module", record.module},
                                 {"message", record.message},
                                 {"timeMs", record.time_ms}}}};
        self->queue_event("log://log", message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    });
    return shell;
}

Result<void> DesktopShell::create_window(WindowSettings const& settings) {
    auto& impl = *m_impl;
    if (impl.find_window(settings.label) != nullptr) {
        return fail(ErrorKind::AlreadyExists,
                    fmt::format("a window with the label `{}` already exists", settings.label));
    }
    auto window = std::make_unique<Window>();
    window->shell = &impl;
    window->label = settings.label;

    // One content manager per view, so each call tells which window it came from.
    window->content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(window->content, kBridgeHandler,
                                                                           kBridgeWorld);
    auto const signal = fmt::format("script-message-with-reply-received::{}", kBridgeHandler);
    g_signal_connect(window->content, signal.c_str(), G_CALLBACK(&Impl::on_script_message), window.get());
    auto const page_pattern = fmt::format("{}/*", kAppOrigin);
    char const* const allow_list[] = {page_pattern.c_str(), nullptr};
    std::string const script(bridge_script());
    WebKitUserScript* user_script = webkit_user_script_new_for_world(
        script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld,
        allow_list, nullptr);
    webkit_user_content_manager_add_script(window->content, user_script);
    webkit_user_script_unref(user_script);

    WebKitSettings* web_settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(web_settings, settings.devtools ? TRUE : FALSE);
    webkit_settings_set_javascript_can_access_clipboard(web_settings, TRUE);
    webkit_settings_set_enable_back_forward_navigation_gestures(web_settings, FALSE);
    // getUserMedia for dictation; the permission handler below decides each request.
    webkit_settings_set_enable_media_stream(web_settings, TRUE);

    bool const automated = impl.setup.automation == Automation::On;
    window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web_context,
                                                "user-content-manager", window->content, "settings", web_settings,
                                                "is-controlled-by-automation", automated ? TRUE : FALSE, nullptr));
    g_object_unref(web_settings);
    if (automated) shell_log().info("[e2e] WebView2 remote debugging enabled on window '{}'", settings.label);

    g_signal_connect(window->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), window.get());
    g_signal_connect(window->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), window.get());
    g_signal_connect(window->view, "permission-request", G_CALLBACK(&Impl::on_permission_request), nullptr);
    g_signal_connect(window->view, "context-menu", G_CALLBACK(&Impl::on_context_menu), nullptr);
    g_signal_connect(window->view, "close", G_CALLBACK(&Impl::on_view_close), window.get());
    g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated),
                     window.get());

    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = GTK_WINDOW(window->window);
    gtk_window_set_title(gtk_window, settings.title.c_str());
    gtk_window_set_default_size(gtk_window, static_cast<gint>(settings.width), static_cast<gint>(settings.height));
    // Only the size hints are passed: GTK reads the gravity for GDK_HINT_WIN_GRAVITY alone.
    GdkGeometry limits{};  // NOLINT(bugprone-invalid-enum-default-initialization)
    int hints = 0;
    if (settings.min_width || settings.min_height) {
        limits.min_width = static_cast<gint>(settings.min_width.value_or(0));
        limits.min_height = static_cast<gint>(settings.min_height.value_or(0));
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (settings.max_width || settings.max_height) {
        limits.max_width = static_cast<gint>(settings.max_width.value_or(G_MAXSHORT));
        limits.max_height = static_cast<gint>(settings.max_height.value_or(G_MAXSHORT));
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints != 0) gtk_window_set_geometry_hints(gtk_window, nullptr, &limits, static_cast<GdkWindowHints>(hints));
    Impl* self = &impl;
    MenuActions menu{
        .custom_item =
            [self](std::string_view id) {
                if (self->menu_item) self->menu_item(id);
            },
        .quit = [self] { self->request_quit(); },
    };
    GtkWidget* layout = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(layout), build_app_menu(window->window, window->view, menu), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(layout), GTK_WIDGET(window->view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window->window), layout);
    g_signal_connect(window->window, "destroy", G_CALLBACK(&Impl::on_window_destroyed), window.get());
    g_signal_connect(window->window, "delete-event", G_CALLBACK(&Impl::on_delete_event), window.get());
    g_signal_connect(window->window, "focus-out-event", G_CALLBACK(&Impl::on_focus_out), window.get());

    auto const url = fmt::format("{}/{}", kAppOrigin, settings.url);
    webkit_web_view_load_uri(window->view, url.c_str());
    gtk_widget_show_all(window->window);
    impl.windows.push_back(std::move(window));
    return {};
}

void DesktopShell::focus_window(std::string_view label) {
    Window* window = m_impl->find_window(label);
    if (window == nullptr) return;
    GtkWindow* gtk_window = GTK_WINDOW(window->window);
    gtk_window_deiconify(gtk_window);
    gtk_widget_show(window->window);
    gtk_window_present(gtk_window);
}

void DesktopShell::toggle_window(std::string_view label) {
    Window* window = m_impl->find_window(label);
    if (window == nullptr || window->window == nullptr) return;
    if (gtk_widget_is_visible(window->window)) {
        gtk_widget_hide(window->window);
        return;
    }
    focus_window(label);
}

bool DesktopShell::has_window(std::string_view label) const { return m_impl->find_window(label) != nullptr; }

Result<void> DesktopShell::set_window_title(std::string_view label, std::string const& title) {
    Window* window = m_impl->find_window(label);
    if (window == nullptr || window->view == nullptr) {
        return fail(fmt::format("no window '{}' with a web view", label), ErrorKind::NotFound);
    }
    gtk_window_set_title(GTK_WINDOW(window->window), title.c_str());
    return {};
}

void DesktopShell::on_focus_lost(std::function<void()> handler) { m_impl->focus_lost = std::move(handler); }

void DesktopShell::on_main_load_started(std::function<void()> handler) {
    m_impl->main_load_started = std::move(handler);
}

void DesktopShell::on_menu_item(std::function<void(std::string_view id)> handler) {
    m_impl->menu_item = std::move(handler);
}

void DesktopShell::show_error_dialog(std::string const& title, std::string const& text) {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

int DesktopShell::run() {
    m_impl->running = true;
    gtk_main();
    m_impl->running = false;
    return m_impl->exit_status;
}

void DesktopShell::request_quit() { m_impl->request_quit(); }

void DesktopShell::exit(int status) {
    m_impl->exit_status = status;
    if (m_impl->running) gtk_main_quit();
}

void DesktopShell::restart() {
    m_impl->restart_requested = true;
    exit(0);
}

bool DesktopShell::restart_requested() const { return m_impl->restart_requested; }

}  // namespace tavro::shell
