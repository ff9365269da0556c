#include "app/build_info.hpp"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

// The build passes these in; the fallbacks keep a build without them (a plain compile of this
// file) well-formed rather than failing.
#ifndef TAVRO_VERSION
#define TAVRO_VERSION ""
#endif
#ifndef TAVRO_GIT_COMMIT
#define TAVRO_GIT_COMMIT "0000000000000000000000000000000000000000"
#endif
#ifndef TAVRO_BUILD_CHANNEL
#define TAVRO_BUILD_CHANNEL "Alpha"
#endif
#ifndef TAVRO_SHELL_VERSION
// The shell layer is our own, so it carries the application's version unless the build names
// the WebKitGTK it was built against.
#define TAVRO_SHELL_VERSION TAVRO_VERSION
#endif

namespace tavro {

namespace {

#if defined(__clang__)
constexpr std::string_view kToolchain = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr std::string_view kToolchain = "g++ " __VERSION__;
#else
constexpr std::string_view kToolchain = "unknown compiler";
#endif

#if defined(__x86_64__)
constexpr std::string_view kArchitecture = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArchitecture = "aarch64";
#else
constexpr std::string_view kArchitecture = "unknown";
#endif

// The compiler's __DATE__ ("Dec  5 2026") and __TIME__ ("20:57:13") as RFC 3339. They are the
// build machine's local time; builds run in UTC.
std::string compiled_at() {
#ifdef TAVRO_BUILD_DATE
    return TAVRO_BUILD_DATE;
#else
    std::string_view const date = __DATE__;
    std::string_view const time = __TIME__;
    constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int month = 1;
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
        if (date.substr(0, 3) == kMonths[i]) month = static_cast<int>(i) + 1;
    }
    std::string day(date.substr(4, 2));
    if (day[0] == ' ') day[0] = '0';
    std::string out(date.substr(7, 4));
    out += '-';
    if (month < 10) out += '0';
    out += std::to_string(month);
    out += '-';
    out += day;
    out += 'T';
    out += time;
    out += 'Z';
    return out;
#endif
}

}  // namespace

BuildInfo build_info() {
    std::string_view const version = TAVRO_VERSION;
    std::string_view const shell_version = TAVRO_SHELL_VERSION;
    return BuildInfo{
        .app_version = version.empty() ? "unknown" : std::string(version),
        .release_tag = "v" + std::string(version.empty() ? "0.0.0" : version),
        .commit = TAVRO_GIT_COMMIT,
        .build_date = compiled_at(),
        .build_type = TAVRO_BUILD_CHANNEL,
        .shell_version = shell_version.empty() ? "0.0.0" : std::string(shell_version),
        .webview = "WebKitGTK (Linux)",
        .toolchain_version = std::string(kToolchain),
        // Linux has no OS version text here, so the value ends with a blank, as readers expect.
        .os = "linux " + std::string(kArchitecture) + " ",
    };
}

nlohmann::ordered_json to_json(BuildInfo const& info) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["app_version"] = info.app_version;
    json["release_tag"] = info.release_tag;
    json["commit"] = info.commit;
    json["build_date"] = info.build_date;
    json["build_type"] = info.build_type;
    json["shell_version"] = info.shell_version;
    json["webview"] = info.webview;
    json["toolchain_version"] = info.toolchain_version;
    json["os"] = info.os;
    return json;
}

}  // namespace tavro
