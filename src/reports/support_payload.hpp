#pragma once
// The support report record and the facts every backend report carries. A record written directly
// (crash sidecars, the "panic-report" event) keeps the member order below; every other form goes
// through a plain JSON value, whose members are in ascending key order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tavro::log {
class Logger;
}

namespace tavro::reports {

// The "support" module's logger, shared by this folder.
log::Logger& support_log();

// The largest report, in bytes of compact JSON; exactly this many is allowed.
inline constexpr std::size_t kMaxReportBytes = 5'242'880;

struct SupportError {
    std::string kind;
    std::string message;
    std::vector<std::string> stack;
};

struct SupportPayload {
    std::uint8_t schema_version = 1;
    std::string signature;
    std::string install_id;
    std::string session_id_hash;
    std::string app_version;
    std::string shell_version;
    std::string os;
    std::string arch;
    std::string timestamp;
    bool crash_recovery = false;
    bool truncated = false;
    SupportError error;
};

// The version facts start-up hands over (the build information); "unknown" until then.
struct BuildFacts {
    std::string app_version = "unknown";
    std::string shell_version = "unknown";
};
void set_build_facts(BuildFacts facts);
BuildFacts build_facts();

// A record with the fixed facts filled in: versions, "linux", the build's architecture and the
// current time (RFC 3339, fraction only when not zero).
SupportPayload new_payload(std::int64_t now_ms);

nlohmann::ordered_json to_ordered_json(SupportPayload const& payload);  // member order
nlohmann::json to_json(SupportPayload const& payload);                  // sorted keys

// Compact text; fails with the serializer's message (text that is not UTF-8).
Result<std::string> compact_text(nlohmann::json const& value);
Result<std::string> compact_text(nlohmann::ordered_json const& value);

}  // namespace tavro::reports
