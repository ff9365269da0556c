#pragma once
// An employee's file (a run artifact, a chat file) saved to the path the user chose in the shell's
// save dialog. The backend asks the vendor for a download link under the profile's bearer token,
// checks it (http or https, not expired), fetches it with no credentials and no caching, and
// streams the body into a temporary file beside the destination, renamed into place at the end.
// At most kMaxEmployeeDownloadBytes are taken; a longer body leaves nothing behind.
//
// The destination must be one the save dialog returned in this process (saved_destinations() of
// core/asset_grants.hpp); a download consumes it, so every save is chosen again.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tavro {

class AppHandle;
class Clock;

namespace http {
class HttpClient;
}

namespace employees {

#ifdef TAVRO_TEST_BUILD
// Small in the test build, so a test can go past it quickly.
inline constexpr std::uint64_t kMaxEmployeeDownloadBytes = 256 * 1024;
#else
inline constexpr std::uint64_t kMaxEmployeeDownloadBytes = 512ull * 1024 * 1024;
#endif
inline constexpr std::int64_t kDownloadConnectTimeoutMs = 15'000;
inline constexpr std::int64_t kDownloadReadTimeoutMs = 60'000;
inline constexpr std::int64_t kDownloadLinkTimeoutMs = 30'000;
inline constexpr std::int64_t kDownloadTotalTimeoutMs = 1'800'000;

struct FileDownload {
    std::string profile_id;
    std::string deployment_id;
    std::string file_id;
    std::string destination;
};

// "saved"; "failed" with the status of the link request or of the storage host (0: no usable
// link); "expired" (the link's expiry has passed; nothing fetched); "too_large".
struct DownloadOutcome {
    std::string outcome;
    std::optional<int> status;
};
void to_json(nlohmann::json& json, DownloadOutcome const& outcome);

// Errors (nothing written, nothing fetched): "Choose where to save the file in Desktop's save
// dialog first." (a destination the dialog did not return, or a relative one), "The file to
// download is missing its id." (a blank deployment, file or profile id); a transport failure or a
// write that fails: "The file could not be saved: {reason}".
boost::asio::awaitable<Result<DownloadOutcome>> download_employee_file(AppHandle& app, http::HttpClient& client,
                                                                       std::string api_base, Clock const& clock,
                                                                       FileDownload download, std::uint64_t cap);

boost::asio::awaitable<Result<DownloadOutcome>> employee_file_download_command(AppHandle& app, std::string profile_id,
                                                                               std::string deployment_id,
                                                                               std::string file_id,
                                                                               std::string destination);

}  // namespace employees
}  // namespace tavro
