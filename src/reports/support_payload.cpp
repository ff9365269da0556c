/*
 * Builds the report record and turns it into JSON and then into compact text. Start-up stores the
 * version facts once through set_build_facts; new_payload copies them into each record, and the
 * caller fills in signature, identifiers and error. One template writes the members for both JSON
 * types, so the two forms differ in key order alone.
 */
#include "reports/support_payload.hpp"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "core/time_format.hpp"

namespace tavro::reports {

namespace {

#if defined(__x86_64__)
constexpr char kArch[] = "x86_64";
#elif defined(__aarch64__)
constexpr char kArch[] = "aarch64";
#else
constexpr char kArch[] = "unknown";
#endif

// Guards g_facts, which start-up writes and reports on other threads may read.
std::mutex g_facts_mutex;
BuildFacts g_facts;

template <class Json>
Json payload_json(SupportPayload const& p) {
    Json error = Json::object();
    error["kind"] = p.error.kind;
    error["message"] = p.error.message;
    error["stack"] = p.error.stack;
    Json out = Json::object();
    out["schema_version"] = p.schema_version;
    out["signature"] = p.signature;
    out["install_id"] = p.install_id;
    out["session_id_hash"] = p.session_id_hash;
    out["app_version"] = p.app_version;
    out["shell_version"] = p.shell_version;
    out["os"] = p.os;
    out["arch"] = p.arch;
    out["timestamp"] = p.timestamp;
    out["crash_recovery"] = p.crash_recovery;
    out["truncated"] = p.truncated;
    out["error"] = std::move(error);
    // The record has no field for this member; reports built here carry an empty array.
    out["log_slice"] = Json::array();
    return out;
}

template <class Json>
Result<std::string> compact(Json const& value) {
    try {
        // dump() throws on text that is not valid UTF-8. Catching it here lets callers handle it
        // as an ordinary error result.
        return value.dump();
    } catch (nlohmann::json::exception const& e) {
        return fail(ErrorKind::InvalidInput, e.what());
    }
}

}  // namespace

log::Logger& support_log() {
    static auto& logger = log::get("support");
    return logger;
}

void set_build_facts(BuildFacts facts) {
    std::lock_guard lock(g_facts_mutex);
    g_facts = std::move(facts);
}

// Answers a copy made under the lock, so new_payload can move the strings out of it without
// touching the shared facts.
BuildFacts build_facts() {
    std::lock_guard lock(g_facts_mutex);
    return g_facts;
}

SupportPayload new_payload(std::int64_t now_ms) {
    auto facts = build_facts();
    SupportPayload payload;
    // Facts that were set but left empty also become "unknown", so neither version is ever an
    // empty text.
    payload.app_version = facts.app_version.empty() ? "unknown" : std::move(facts.app_version);
    payload.shell_version = facts.shell_version.empty() ? "unknown" : std::move(facts.shell_version);
    payload.os = "linux";
    payload.arch = kArch;
    payload.timestamp = format_rfc3339_ms(now_ms, SubSecond::Trimmed);
    return payload;
}

nlohmann::ordered_json to_ordered_json(SupportPayload const& payload) {
    return payload_json<nlohmann::ordered_json>(payload);
}

nlohmann::json to_json(SupportPayload const& payload) { return payload_json<nlohmann::json>(payload); }

Result<std::string> compact_text(nlohmann::json const& value) { return compact(value); }
Result<std::string> compact_text(nlohmann::ordered_json const& value) { return compact(value); }

}  // namespace tavro::reports
