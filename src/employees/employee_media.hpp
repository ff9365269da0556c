#pragma once
// An employee's picture and intro videos on their way to the vendor.
//
// The picture comes from the page as a command's raw body with its metadata in request headers
// (media_checks.hpp), and goes to the vendor's template avatar endpoint under the profile's
// bearer token (auth::authenticated_request: one refresh and one resend on 401). Every status is
// the caller's to judge.
//
// An intro video is streamed from the file the user chose in the shell's open dialog to the
// storage address the vendor gave, with exactly the vendor's headers: never read whole, never with
// a token. Sends are registered by upload id in one process-wide registry, so a second send of an
// id that runs is refused and a cancel that arrives before its send refuses that send for 60 s.
// Only paths the open dialog returned in this process are read (chosen_files()); any other is
// refused unread.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/breakable_mutex.hpp"
#include "core/raw_body.hpp"
#include "core/result.hpp"
#include "employees/media_checks.hpp"

namespace tavro {

class AppHandle;
class Clock;

namespace http {
class HttpClient;
}

namespace employees {

inline constexpr std::string_view kUploadProgressEvent = "employee-media://upload-progress";
inline constexpr std::int64_t kVideoSendTimeoutMs = 900'000;
inline constexpr std::int64_t kProgressSpacingMs = 250;
inline constexpr std::int64_t kRememberedCancelMs = 60'000;

struct MediaFileInfo {
    std::string file_name;
    std::uint64_t size_bytes = 0;
};
void to_json(nlohmann::json& json, MediaFileInfo const& info);

// Posts the picture (a raw body) to the template's avatar endpoint under `api_base`.
boost::asio::awaitable<Result<VornReply>> upload_picture(AppHandle& app, http::HttpClient& client, std::string api_base,
                                                         RawBody body);

class CancelHandle;

// The sends running by upload id, and the cancels that came before their send. Thread-safe; the
// mutex is held only for the map operations. `clock` is monotonic (milliseconds).
class Uploads {
public:
    explicit Uploads(Clock const& clock);
    ~Uploads();
    Uploads(Uploads const&) = delete;
    Uploads& operator=(Uploads const&) = delete;

    // Registers a send: "The upload could not start." (the registry broke), "This video is already
    // uploading.", "The upload was cancelled." (a cancel younger than 60 s, consumed either way).
    Result<std::shared_ptr<CancelHandle>> begin(std::string const& upload_id);
    void end(std::string const& upload_id);
    // Stops the send of that id, or remembers the cancel for the next send.
    void cancel(std::string const& upload_id);
    bool sending(std::string const& upload_id) const;

private:
    Clock const& m_clock;
    mutable BreakableMutex m_mutex;
    std::map<std::string, std::shared_ptr<CancelHandle>> m_in_flight;
    std::map<std::string, std::int64_t> m_cancelled;
};

// UPLOADS: made on first use, on a monotonic clock.
Uploads& uploads();

struct VideoSend {
    std::string upload_id;
    std::string path;
    std::string upload_url;
    std::string method;
    std::map<std::string, std::string> headers;
    std::uint64_t size_bytes = 0;
};

struct VideoSendOptions {
    std::int64_t timeout_ms = kVideoSendTimeoutMs;
};

// The send, registered in `registry`; progress events go to every window. Null on success.
boost::asio::awaitable<Result<void>> send_intro_video(AppHandle& app, Uploads& registry, Clock const& clock,
                                                      VideoSend send, VideoSendOptions options = {});

// The name and size of a chosen file.
boost::asio::awaitable<Result<MediaFileInfo>> media_file_info(AppHandle& app, std::string path);

// The handlers of the command table.
boost::asio::awaitable<Result<VornReply>> employee_media_upload_picture_command(AppHandle& app, RawBody body);
boost::asio::awaitable<Result<MediaFileInfo>> employee_media_file_info_command(AppHandle& app, std::string path);
boost::asio::awaitable<Result<void>> employee_media_send_intro_video_command(AppHandle& app, std::string upload_id,
                                                                             std::string path, std::string upload_url,
                                                                             std::string method,
                                                                             std::map<std::string, std::string> headers,
                                                                             std::uint64_t size_bytes);
void employee_media_cancel_intro_video_command(std::string const& upload_id);

}  // namespace employees
}  // namespace tavro
