/*
 * Assembles the built-in application context from constants and build macros, then runs that
 * assembly on a dedicated thread. build_application_context fills the configuration first and
 * derives the package facts from it, so the version text has to be set before it is parsed.
 * Failures travel up as Result values: the version parser and the icon check end the assembly
 * early, the thread wrapper adds a prefix to the routine's error, and build_context_or_exit turns
 * what is left into a message and an exit status.
 */
#include "app/app_context.hpp"

#include <pthread.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_paths.hpp"
#include "core/encoding.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"

// The window icon's bitmap, packed by the build (packaging/icon_packer.cpp).
extern "C" {
extern unsigned char const tavro_app_icon_rgba[];
extern std::uint32_t const tavro_app_icon_width;
extern std::uint32_t const tavro_app_icon_height;
// Has to equal width x height x 4; packed_window_icon checks this before the array is used.
extern std::size_t const tavro_app_icon_bytes;
}

namespace tavro {

namespace {

// Must satisfy parse_semantic_version, since build_application_context parses it and fails on a
// malformed text.
constexpr std::string_view kVersion = "3.122.1";

// Scheme and host of a URL ("https://releases.example/x.json" → "https://releases.example").
std::string origin_of(std::string_view url) {
    auto const scheme_end = url.find("://");
    // A text without "://" comes back whole.
    if (scheme_end == std::string_view::npos) return std::string(url);
    // The search starts behind "://" so that its own slashes do not end the origin. Without a
    // path, query or fragment the result is npos, and substr then takes the text to its end.
    auto const path = url.find_first_of("/?#", scheme_end + 3);
    return std::string(url.substr(0, path));
}

// The name is a view and must refer to a string literal; the sources own their text because some
// are computed at run time.
struct PolicyDirective {
    std::string_view name;
    std::vector<std::string> sources;
};

// Accepts "0" and "10" but refuses "", "01", "+1" and "1x". A number beyond 64 bits makes
// from_chars report an error, so it is refused rather than wrapped.
std::optional<std::uint64_t> parse_component(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Checks dot-separated identifiers of ASCII letters, digits and hyphens. An empty part fails, so
// "rc..1", ".rc" and "rc." are all refused.
bool valid_identifiers(std::string_view text) {
    if (text.empty()) return false;
    std::size_t start = 0;
    while (true) {
        auto const dot = text.find('.', start);
        // For the last part dot is npos, and the oversized length is cut to the end of the text by
        // substr.
        auto const part = text.substr(start, dot - start);
        if (part.empty()) return false;
        for (char c : part) {
            bool const ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// The window "main" as the shell builds it at start.
WindowSettings main_window() {
    WindowSettings window;
    window.label = "main";
    window.create = false;
    window.url = "index.html";
    window.title = "Tavro";
    window.width = 1200;
    window.height = 800;
    window.min_width = 800;
    window.min_height = 600;
    window.drag_drop_enabled = false;
#ifdef TAVRO_TEST_BUILD
    // Inspect Element is for the developers' builds, not the shipped one.
    window.devtools = true;
#endif
    window.hidden_title = true;
    return window;
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
    auto const invalid = [&] { return fail(ErrorKind::InvalidInput, fmt::format("invalid version: {}", text)); };
    SemanticVersion version;
    auto core = text;
    // The build part is cut off first because it may itself contain a hyphen: "1.2.3+a-b" has the
    // build "a-b" and no pre-release. Searching for the hyphen first would split it in the wrong
    // place.
    if (auto const plus = core.find('+'); plus != std::string_view::npos) {
        version.build = std::string(core.substr(plus + 1));
        if (!valid_identifiers(version.build)) return invalid();
        core = core.substr(0, plus);
    }
    if (auto const dash = core.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(core.substr(dash + 1));
        if (!valid_identifiers(version.pre_release)) return invalid();
        core = core.substr(0, dash);
    }
    auto const first = core.find('.');
    auto const second = first == std::string_view::npos ? first : core.find('.', first + 1);
    if (second == std::string_view::npos) return invalid();
    auto const major = parse_component(core.substr(0, first));
    auto const minor = parse_component(core.substr(first + 1, second - first - 1));
    auto const patch = parse_component(core.substr(second + 1));
    if (!major || !minor || !patch) return invalid();
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::string content_security_policy() {
    // Used in two directives, connect-src and media-src, so both name the same origin. The update
    // feed's origin is likewise derived from its URL, which keeps the policy in step when the feed
    // moves to another host.
    auto const vendor_api = vendor_api_origin();
    std::vector<PolicyDirective> const directives{
        {"default-src", {"'self'"}},
        {"connect-src",
         {"'self'",
          "ipc://localhost",
          "http://ipc.localhost",
          "ws://127.0.0.1:*",
          "http://127.0.0.1:*",
          "https://tavro.ai",
          vendor_api,
          "https://api.github.com",
          "https://raw.githubusercontent.com",
          "https://api.openai.com",
          "https://auth.openai.com",
          "https://accounts.google.com",
          "https://oauth2.googleapis.com",
          "https://generativelanguage.googleapis.com",
          "https://*.thirdweb.com",
          "https://*.walletconnect.com",
          "https://*.walletconnect.org",
          "wss://*.walletconnect.com",
          "wss://*.walletconnect.org",
          "https://*.base.org",
          origin_of(update_feed_url())}},
        {"script-src", {"'self'"}},
        {"worker-src", {"'self'", "blob:"}},
        {"style-src", {"'self'", "'unsafe-inline'", "https://fonts.googleapis.com"}},
        {"img-src", {"'self'", "asset:", "http://asset.localhost", "https:", "data:"}},
        {"font-src", {"'self'", "data:", "https://fonts.gstatic.com"}},
        {"media-src", {"'self'", "blob:", "asset:", "http://asset.localhost", "https:", vendor_api}},
        {"frame-src", {"http://127.0.0.1:*", "http://localhost:*"}},
    };
    std::string policy;
    for (auto const& directive : directives) {
        if (!policy.empty()) policy += "; ";
        policy += directive.name;
        for (auto const& source : directive.sources) {
            policy += ' ';
            policy += source;
        }
    }
    return policy;
}

// The shell entry carries only the "open" flag; open_pattern stays in the C++ settings and does
// not appear in the JSON.
nlohmann::json plugin_settings_json(PluginSettings const& settings) {
    return nlohmann::json{
        {"deep-link", {{"desktop", {{"schemes", settings.deep_link.desktop_schemes}}}}},
        {"shell", {{"open", settings.shell.open}}},
        {"updater", {{"endpoints", settings.updater.endpoints}, {"pubkey", settings.updater.pubkey}}},
    };
}

namespace {

// The window icon as the build packed it (packaging/icon_packer.cpp).
Result<WindowIcon> packed_window_icon() {
    // The span refers to the linked-in array, so no pixels are copied and the icon stays valid for
    // the life of the process.
    WindowIcon icon{tavro_app_icon_width, tavro_app_icon_height,
                    std::span<std::uint8_t const>(tavro_app_icon_rgba, tavro_app_icon_bytes)};
    // At 512 x 512 pixels the array must hold 512 * 512 * 4 = 1048576 bytes. A mismatch is an
    // error here, before other code indexes the pixels by these sizes.
    if (icon.width != kWindowIconSize || icon.height != kWindowIconSize ||
        icon.rgba.size() != std::size_t{kWindowIconSize} * kWindowIconSize * 4) {
        return fail(fmt::format("the packed window icon is {} x {} pixels in {} bytes, not {} x {} RGBA", icon.width,
                                icon.height, icon.rgba.size(), kWindowIconSize, kWindowIconSize));
    }
    return icon;
}

}  // namespace

std::string update_signing_key() {
#ifdef TAVRO_TEST_BUILD
    // The tests sign their packages with a key of their own, never with the release key.
    if (char const* key = std::getenv("TAVRO_TEST_UPDATE_PUBKEY"); key != nullptr && *key != '\0') return key;
#endif
    // packaging/update-signing.pub, as the configuration carries it: Base64 of the whole key file.
    return base64_encode(std::string_view(TAVRO_UPDATE_KEY_COMMENT "\n" TAVRO_UPDATE_KEY "\n"));
}

Result<ApplicationContext> build_application_context(shell::FrontEndFiles const& front_end) {
    ApplicationContext context;
    auto& config = context.configuration;
    config.product_name = std::string(kProductName);
    config.executable_name = "Tavro";
    config.version = std::string(kVersion);
    config.identifier = std::string(kAppIdentifier);
    config.development_server = "http://localhost:1420/";
    config.front_end_dist = "../dist";
    config.windows.push_back(main_window());
    config.security.content_security_policy = content_security_policy();
    config.security.asset_scope_allow = {"**"};
    config.bundle_icons = {"icons/icon.png",       "icons/32x32.png", "icons/128x128.png",
                           "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
    config.plugins.deep_link.desktop_schemes = {"tavro"};
    config.plugins.shell.open = true;
    config.plugins.shell.open_pattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
    config.plugins.updater.endpoints = {update_feed_url()};
    config.plugins.updater.pubkey = update_signing_key();

    context.package.name = config.product_name;
    // TRY leaves the function with the parser's error, so a half-filled context never reaches the
    // caller.
    auto version = TRY(parse_semantic_version(config.version));
    context.package.version = std::move(version);
    context.package.authors = "Tavro <support@tavro.ai>";
    context.package.description =
        "Open source AI-powered desktop IDE with integrated chat, code completion, and MCP integration";
    context.package.package_name = "tavro-desktop";
    auto icon = TRY(packed_window_icon());
    context.default_window_icon = icon;
    // Kept as a pointer, so the front end must outlive the context and its copies.
    context.front_end = &front_end;
    // FIXME: the command-access catalogue and tables join the context with the access authority.
    return context;
}

namespace {

// Shared between the waiting caller and the new thread. The outcome is optional because it has no
// value until the routine has finished.
struct ContextJob {
    ContextRoutine routine;
    std::optional<Result<ApplicationContext>> outcome;
};

// Catches everything because an exception that left a thread's start function would end the
// process. The result goes through the job, so the thread's own return value is unused.
void* run_context_job(void* argument) {
    auto& job = *static_cast<ContextJob*>(argument);
    try {
        job.outcome.emplace(job.routine());
    } catch (...) {
        job.outcome.emplace(fail(detail::current_exception_error()));
    }
    return nullptr;
}

// Also the mark by which build_context_or_exit tells a missing thread from a failed routine, so
// both places must use this constant.
constexpr std::string_view kThreadFailure = "unable to create thread with 8MiB stack";

}  // namespace

Result<ApplicationContext> build_on_context_thread(ContextRoutine routine) {
    // Lives on this function's stack while the thread writes to it, so no path may return between
    // a successful pthread_create and the join.
    ContextJob job{std::move(routine), std::nullopt};
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return fail(ErrorKind::Unavailable, std::string(kThreadFailure));
    pthread_t thread{};
    // The stack size comes first; if it is refused, the && skips the creation and no thread runs
    // on a default stack.
    bool const made = pthread_attr_setstacksize(&attributes, kContextThreadStackBytes) == 0 &&
                      pthread_create(&thread, &attributes, &run_context_job, &job) == 0;
    // Done on success and failure alike; a thread already created no longer depends on its
    // attributes.
    pthread_attr_destroy(&attributes);
    if (!made) return fail(ErrorKind::Unavailable, std::string(kThreadFailure));
    // Named for its task, as the process list shows it (15 characters at most).
    pthread_setname_np(thread, "create-context");
    // Joining orders the thread's writes before the reads below, so the outcome needs no lock.
    pthread_join(thread, nullptr);
    if (!job.outcome) return fail("the context routine returned nothing");
    // The first star opens the optional, the "!" then tests the Result inside it.
    if (!*job.outcome) {
        auto error = job.outcome->error();
        error.message = fmt::format("the generated application context failed during its creation: {}", error.message);
        return fail(std::move(error));
    }
    return std::move(*job.outcome);
}

ApplicationContext build_context_or_exit(ContextRoutine routine) {
    auto context = build_on_context_thread(std::move(routine));
    if (!context) {
        // Printed through "%s" so that a percent sign in the message is not taken for a format.
        std::fprintf(stderr, "%s\n", context.error().message.c_str());
        std::fflush(stderr);
        // _Exit runs no static destructors or exit handlers and need not flush streams, hence the
        // explicit flush above. Comparing the text is unambiguous: an error from the routine
        // always carries the added prefix, so even one worded like kThreadFailure ends with
        // kContextFailureStatus.
        std::_Exit(context.error().message == kThreadFailure ? 1 : kContextFailureStatus);
    }
    return std::move(*context);
}

}  // namespace tavro
