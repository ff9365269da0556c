#pragma once
// The page's support commands. The sweep and the submit run on the asynchronous run-time (several
// may run at once, each with its own HTTP client); the identifiers are answered directly.
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::reports {

inline constexpr std::size_t kSidecarsPerSweep = 5;

// Prunes the sidecar folder and, while automatic reports are on, delivers up to five sidecars,
// oldest first: sent or permanently refused ones are deleted, the others kept; a crash file whose
// "crash_recovery" is not true is deleted as stray. A missing folder answers null. Errors: the
// listing's ("failed to read crash reports: {}"), the pruning's, and "failed to read crash report
// {}: {}" / "failed to parse crash report {}: {}", which stop the sweep at that file.
boost::asio::awaitable<Result<void>> sweep_support_crash_reports(AppHandle& app);

// Delivers the page's bundle after scrubbing every text of it but the signature and identifiers
// with redact_string (the page's own scrub is not trusted to be the only one). On a transient
// failure the bundle is kept as a pending sidecar; every failure answers its reason text.
boost::asio::awaitable<Result<void>> submit_support_report(AppHandle& app, nlohmann::json bundle);

// {"install_id", "session_id_hash"}: keyed hashes of "install" and of `session_id`. Errors: the
// salt's.
Result<nlohmann::ordered_json> get_support_report_ids(AppHandle& app, std::string const& session_id);

// The scrub submit applies, kept apart for its test.
nlohmann::json scrub_submitted_bundle(nlohmann::json bundle);

}  // namespace tavro::reports
