#pragma once
// The build facts the About view shows and support reports and history sync read. Everything but
// the version is fixed when the executable is built.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tavro {

struct BuildInfo {
    std::string app_version;        // "unknown" when the build carries none
    std::string release_tag;        // "v" + the version
    std::string commit;             // 40 lower-case hex digits
    std::string build_date;         // RFC 3339 UTC, seconds, "Z"
    std::string build_type;         // the release channel word, "Alpha"
    std::string shell_version;      // dotted version of the desktop shell layer
    std::string webview;            // "WebKitGTK (Linux)"
    std::string toolchain_version;  // the compiler's version line
    std::string os;                 // "linux x86_64 ": family, architecture, OS version (empty on Linux)
};

// Cannot fail.
BuildInfo build_info();

// The snake_case keys in the order above.
nlohmann::ordered_json to_json(BuildInfo const& info);

}  // namespace tavro
