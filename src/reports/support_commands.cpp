/*
 * Moves support reports from the page and from the sidecar folder to the delivery client. A
 * submitted bundle is scrubbed, passed through include_identity_audit and posted; after a
 * transient failure it becomes a pending sidecar, which a later sweep picks up. The sweep prunes
 * first, then posts one file at a time, and the outcome of each post decides whether its file is
 * deleted or stays. The identifiers come from the stored salt and involve no delivery.
 */
#include "reports/support_commands.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/logging.hpp"
#include "reports/automatic_reports.hpp"
#include "reports/delivery.hpp"
#include "reports/redaction.hpp"
#include "reports/sidecars.hpp"
#include "reports/support_payload.hpp"

namespace tavro::reports {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// An empty file gives empty text and no error; the sweep's JSON parse then refuses it.
Result<std::string> read_text(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(ErrorKind::Io, std::strerror(errno));
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return fail(ErrorKind::Io, std::strerror(errno));
    return std::move(out).str();
}

// A missing flag, or one of another type such as the text "true", counts as false.
bool is_crash_recovery(nlohmann::json const& bundle) {
    if (!bundle.is_object()) return false;
    auto const flag = bundle.find("crash_recovery");
    return flag != bundle.end() && flag->is_boolean() && flag->get<bool>();
}

void delete_sidecar(fs::path const& path, std::string_view warning) {
    std::error_code error;
    if (!fs::remove(path, error) || error) {
        support_log().warn(fmt::runtime(warning), path.string(),
                           error ? error.message() : std::string("No such file or directory"));
    }
}

// Walks the value recursively: texts are redacted, arrays are changed in place, and numbers,
// booleans and null come back as they were.
nlohmann::json scrub_value(nlohmann::json value) {
    if (value.is_string()) return redact_string(value.get<std::string>());
    if (value.is_array()) {
        for (auto& item : value)
            item = scrub_value(std::move(item));
        return value;
    }
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        // Keys are redacted too, and a key cannot be changed in place, so a new object is filled.
        // If two keys become the same text, the later one's value stays.
        for (auto& [key, item] : value.items())
            out[redact_string(key)] = scrub_value(std::move(item));
        return out;
    }
    return value;
}

}  // namespace

// The exemption reaches top-level members alone: a "signature" nested in another object goes
// through scrub_value like any text.
nlohmann::json scrub_submitted_bundle(nlohmann::json bundle) {
    if (!bundle.is_object()) return scrub_value(std::move(bundle));
    nlohmann::json out = nlohmann::json::object();
    for (auto& [key, item] : bundle.items()) {
        // Only an identifier's text is left alone: anything else under its key is scrubbed.
        bool const identifier =
            item.is_string() && (key == "signature" || key == "install_id" || key == "session_id_hash");
        out[redact_string(key)] = identifier ? std::move(item) : scrub_value(std::move(item));
    }
    return out;
}

asio::awaitable<Result<void>> sweep_support_crash_reports(AppHandle& app) {
    auto folder = crash_dir(app);
    if (!folder) co_return fail(folder.error());
    std::error_code error;
    bool const exists = fs::is_directory(*folder, error);
    // A folder that does not exist may also set the error, but it just means that there is nothing
    // to sweep, which counts as success below.
    if (error && error != std::errc::no_such_file_or_directory) {
        co_return fail(ErrorKind::Io, fmt::format("failed to read crash reports: {}", error.message()));
    }
    if (!exists) co_return Result<void>{};
    // Pruning comes before the check of the setting, so old files are cleared even while automatic
    // reports are off or not yet chosen.
    auto pruned = prune_sidecars(*folder);
    if (!pruned) co_return fail(pruned.error());
    if (automatic_reports() != AutomaticReports::On) co_return Result<void>{};

    auto client = make_delivery_client(app);
    std::size_t handled = 0;
    for (auto const& path : *pruned) {
        if (handled >= kSidecarsPerSweep) break;
        bool const pending = path.filename().string().starts_with("pending-");
        auto text = read_text(path);
        if (!text) {
            co_return fail(ErrorKind::Io,
                           fmt::format("failed to read crash report {}: {}", path.string(), text.error().message));
        }
        auto parsed = nlohmann::json::parse(*text, nullptr, false);
        if (parsed.is_discarded()) {
            // nlohmann's non-throwing parse gives no message; parse again for it.
            std::string reason = "invalid JSON";
            try {
                auto const again = nlohmann::json::parse(*text);
                (void)again;
            } catch (nlohmann::json::exception const& e) {
                reason = e.what();
            }
            co_return fail(ErrorKind::Corrupt,
                           fmt::format("failed to parse crash report {}: {}", path.string(), reason));
        }
        auto bundle = include_identity_audit(app, std::move(parsed));
        // Strays count towards the limit as well as posted files. With eight sidecars the five
        // oldest are handled and three wait for another sweep.
        ++handled;
        // Runtime reports are held with "crash_recovery" false, so it is the name, not the flag,
        // that saves them from being deleted here.
        if (!pending && !is_crash_recovery(bundle)) {
            support_log().warn("[support-report] deleting stray sidecar {}", path.string());
            delete_sidecar(path, "[support-report] failed to delete stray sidecar {}: {}");
            continue;
        }
        // Starting from Retry makes a client that could not be built count as a transient failure,
        // so the sidecar stays on disk.
        PostOutcome outcome = Retry{"could not start the HTTP client"};
        if (client) outcome = co_await post_with_client(*client, app, bundle);
        // A permanently refused report is deleted like a sent one; otherwise it would take up a
        // place in later sweeps until pruned.
        if (std::holds_alternative<Sent>(outcome) || std::holds_alternative<Permanent>(outcome)) {
            delete_sidecar(path, "[support-report] failed to delete sidecar {}: {}");
        } else {
            support_log().warn("[support-report] sidecar {} kept for retry: {}", path.string(),
                               outcome_reason(outcome));
        }
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> submit_support_report(AppHandle& app, nlohmann::json bundle) {
    // The same prepared value is posted and, if need be, held, so a pending sidecar contains the
    // scrubbed texts.
    auto prepared = include_identity_audit(app, scrub_submitted_bundle(std::move(bundle)));
    auto client = make_delivery_client(app);
    PostOutcome outcome = Retry{"could not start the HTTP client"};
    if (client) outcome = co_await post_with_client(*client, app, prepared);
    if (std::holds_alternative<Sent>(outcome)) co_return Result<void>{};
    // A failure to hold the bundle is just logged: the caller gets the delivery's reason either
    // way, and gets an error even when the bundle was held.
    if (!std::holds_alternative<Permanent>(outcome)) {
        if (auto held = persist_pending_report(app, prepared); !held) {
            support_log().warn("[support-report] failed to persist pending report: {}", held.error().message);
        }
    }
    co_return fail(ErrorKind::Network, outcome_reason(outcome));
}

Result<nlohmann::ordered_json> get_support_report_ids(AppHandle& app, std::string const& session_id) {
    auto const salt = TRY(support_salt(app));
    nlohmann::ordered_json ids = nlohmann::ordered_json::object();
    // The panic and runtime reports hash the same word "install" with the same salt, which is what
    // makes their install_id equal to this one. Changing the word in one place would break that
    // match.
    ids["install_id"] = hmac_hex_prefix(salt, "install");
    ids["session_id_hash"] = hmac_hex_prefix(salt, session_id);
    return ids;
}

}  // namespace tavro::reports
