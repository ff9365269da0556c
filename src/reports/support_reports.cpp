/*
 * Turns panics and runtime errors of the backend into support reports. init stores the version
 * facts and the app, then wraps the panic hook. A panic is written to a crash sidecar and emitted
 * as an event at once, and delivery is left to a later sweep. A runtime error is redacted, dropped
 * if its signature was seen before, and then either held as a pending sidecar or posted by a
 * detached coroutine, depending on the automatic reports setting. Both paths redact before they
 * hash, log or store a message.
 */
#include "reports/support_reports.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/event_emitter.hpp"
#include "core/hash.hpp"
#include "core/logging.hpp"
#include "core/panic.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "reports/automatic_reports.hpp"
#include "reports/delivery.hpp"
#include "reports/redaction.hpp"
#include "reports/sidecars.hpp"

namespace tavro::reports {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Lets the overload without an app find one; null until init has run.
std::atomic<AppHandle*> g_app{nullptr};

std::mutex g_seen_mutex;
std::unordered_set<std::string>& seen_signatures() {
    // Since the set is never destroyed, a report made while static objects are being torn down can
    // still use it.
    static auto* set = new std::unordered_set<std::string>();  // kept for the process
    return *set;
}

// What the crash handler captured at install.
struct CrashHandler {
    AppHandle* app = nullptr;
    PanicHook previous;
    std::mutex salt_mutex;
    std::optional<std::vector<std::uint8_t>> salt;

    // The lock is not held while the store is read. Two threads may then both read, but
    // support_salt gives racing callers the same value, so either may fill the cache. A failure is
    // not cached, and the next panic tries again.
    std::optional<std::vector<std::uint8_t>> cached_salt() {
        {
            std::lock_guard lock(salt_mutex);
            if (salt) return salt;
        }
        auto read = support_salt(*app);
        if (!read) return std::nullopt;
        std::lock_guard lock(salt_mutex);
        salt = *read;
        return salt;
    }
};

// Per thread, so a panic raised while this thread is making a report is not reported in turn,
// while panics on other threads still are.
thread_local bool t_in_crash_handler = false;

// Stands in for a record over the size limit: the stack is emptied, the message cut and
// "truncated" set. "crash_recovery" must stay true, or the sweep would delete the file as stray.
nlohmann::json reduced_record(SupportPayload const& full) {
    nlohmann::json error = {{"kind", full.error.kind},
                            {"message", unicode::cut_to_scalars(full.error.message, kReducedMessageCharacters)},
                            {"stack", nlohmann::json::array()}};
    return {{"schema_version", 1},
            {"signature", full.signature},
            {"install_id", full.install_id},
            {"session_id_hash", full.session_id_hash},
            {"app_version", full.app_version},
            {"shell_version", full.shell_version},
            {"os", full.os},
            {"arch", full.arch},
            {"timestamp", full.timestamp},
            {"crash_recovery", true},
            {"truncated", true},
            {"error", std::move(error)},
            {"log_slice", nlohmann::json::array()}};
}

void write_crash_sidecar(AppHandle& app, SupportPayload const& record, nlohmann::ordered_json const& full) {
    auto folder = crash_dir(app);
    if (!folder) return;
    std::error_code error;
    fs::create_directories(*folder, error);
    if (error) return;
    auto const path =
        *folder / fmt::format("crash-{}-{}.json", system_clock().now_seconds(), record.signature.substr(0, 12));
    auto text = compact_text(full);
    // A text of 5,242,881 bytes is the first to be replaced. The panic event is not affected:
    // handle_panic emits the full record.
    if (text && text->size() > kMaxReportBytes) text = compact_text(reduced_record(record));
    if (!text) return;
    if (write_sidecar(path, *text)) support_log().error("[support-report] wrote panic sidecar {}", path.string());
}

// Every path ends in the previous hook, if there is one: a nested panic, a salt that cannot be
// read, and a report that threw halfway.
void handle_panic(CrashHandler& handler, PanicInfo const& info) {
    if (t_in_crash_handler) {
        if (handler.previous) handler.previous(info);
        return;
    }
    t_in_crash_handler = true;
    try {
        if (auto salt = handler.cached_salt()) {
            auto const message =
                redact_string(info.has_message ? info.message : std::string_view("panic without a message"));
            auto const location = redact_string(fmt::format("{}:{}:{}", info.file, info.line, info.column));
            auto record = new_payload(system_clock().now_ms());
            // The signature is made from the redacted texts, so two panics that differ just in the
            // home folder named in the message share one.
            record.signature = crash_signature(message, location);
            record.install_id = hmac_hex_prefix(*salt, "install");
            // No page session is known here. The fixed word gives all panic reports of an
            // installation the same hash, different from that of runtime reports.
            record.session_id_hash = hmac_hex_prefix(*salt, "panic-session");
            record.crash_recovery = true;
            record.error = SupportError{.kind = "panic", .message = message, .stack = {location}};
            auto const full = to_ordered_json(record);
            write_crash_sidecar(*handler.app, record, full);
            (void)handler.app->events().emit(kPanicReportEvent, full);
        }
    } catch (...) {
        // A report that could not be made must not hide the panic from the previous hook.
        support_log().warn("[support-report] panic report not made: {}",
                           redact_string(detail::current_exception_error().message));
    }
    // Cleared before the previous hook runs, so the flag covers the making of the report and
    // nothing after it.
    t_in_crash_handler = false;
    if (handler.previous) handler.previous(info);
}

// Nobody waits for this coroutine, so each failure ends in a log line. The bundle and kind are
// taken by value because they must outlive the caller; app is a reference and has to outlive the
// delivery.
asio::awaitable<void> deliver_runtime_report(AppHandle& app, nlohmann::json bundle, std::string kind) {
    auto prepared = include_identity_audit(app, std::move(bundle));
    auto client = make_delivery_client(app);
    PostOutcome outcome = Retry{"could not start the HTTP client"};
    if (client) outcome = co_await post_with_client(*client, app, prepared);
    if (std::holds_alternative<Sent>(outcome)) co_return;
    if (auto const* permanent = std::get_if<Permanent>(&outcome)) {
        support_log().warn("[support-report] runtime report '{}' dropped (permanent): {}", kind, permanent->reason);
        co_return;
    }
    support_log().warn("[support-report] runtime report '{}' deferred for retry: {}", kind, outcome_reason(outcome));
    if (auto held = persist_pending_report(app, prepared); !held) {
        support_log().warn("[support-report] failed to persist pending runtime report: {}", held.error().message);
    }
}

}  // namespace

std::string crash_signature(std::string_view redacted_message, std::string_view redacted_location) {
    return sha256_hex(fmt::format("panic\n{}\n{}", redacted_message, redacted_location));
}

std::string runtime_signature(std::string_view kind, std::string_view redacted_message) {
    return sha256_hex(fmt::format("{}\n{}", kind, redacted_message));
}

// Answers true for a signature not in the set. Lookup and insertion share one lock, so of two
// threads reporting the same error at once just one goes on.
bool remember_runtime_signature(std::string const& signature) {
    std::lock_guard lock(g_seen_mutex);
    auto& seen = seen_signatures();
    if (seen.contains(signature)) return false;
    // Keeps the set bounded. A full set is emptied as a whole, after which an error reported
    // earlier counts as new again.
    if (seen.size() >= kRememberedRuntimeSignatures) seen.clear();
    seen.insert(signature);
    return true;
}

void forget_runtime_signatures_for_testing() {
    std::lock_guard lock(g_seen_mutex);
    seen_signatures().clear();
}

void init(AppHandle& app, BuildFacts facts) {
    set_build_facts(std::move(facts));
    g_app.store(&app);
    wrap_panic_hook([&app](PanicHook previous) -> PanicHook {
        // The handler holds a mutex and cannot be copied; the shared pointer lets the hook be
        // copied, with all copies using one cached salt.
        auto handler = std::make_shared<CrashHandler>();
        handler->app = &app;
        handler->previous = std::move(previous);
        return [handler](PanicInfo const& info) { handle_panic(*handler, info); };
    });
    install_terminate_hook();
}

void forget_app_for_testing() { g_app.store(nullptr); }

// Redaction covers the message alone: kind goes into the log lines, the signature and the record
// as given.
void report_runtime_error(AppHandle& app, std::string_view kind, std::string_view message) {
    auto const mode = automatic_reports();
    // Checked before the signature is remembered, so an error turned away here can still be
    // reported once the setting changes.
    if (mode == AutomaticReports::Off) {
        support_log().warn("[support-report] runtime report '{}' not sent: automatic error reports are off", kind);
        return;
    }
    auto const redacted = redact_string(message);
    auto signature = runtime_signature(kind, redacted);
    // A repeat is dropped before anything reads the salt's store.
    if (!remember_runtime_signature(signature)) return;
    auto salt = support_salt(app);
    if (!salt) return;
    auto record = new_payload(system_clock().now_ms());
    record.signature = std::move(signature);
    record.install_id = hmac_hex_prefix(*salt, "install");
    record.session_id_hash = hmac_hex_prefix(*salt, "runtime-session");
    record.error = SupportError{.kind = std::string(kind), .message = redacted, .stack = {}};
    auto bundle = to_json(record);
    // While the user has not chosen, the report waits on disk; a sweep posts it once automatic
    // reports are on.
    if (mode == AutomaticReports::Unset) {
        if (auto held = persist_pending_report(app, bundle); !held) {
            support_log().warn("[support-report] failed to hold runtime report '{}': {}", kind, held.error().message);
        }
        return;
    }
    // The coroutine may run after this call has returned, when the view behind kind may be gone,
    // hence the copy.
    spawn_detached(app.runtime().executor(), deliver_runtime_report(app, std::move(bundle), std::string(kind)),
                   "runtime support report");
}

// Without an app there is neither a salt nor a folder to use, so the redacted message goes to the
// log and no report is made.
void report_runtime_error(std::string_view kind, std::string_view message) {
    if (auto* app = g_app.load()) {
        report_runtime_error(*app, kind, message);
        return;
    }
    support_log().error("[support-report] runtime report '{}' before start-up: {}", kind, redact_string(message));
}

}  // namespace tavro::reports
