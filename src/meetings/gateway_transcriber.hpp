#pragma once
// The one speech-to-text transcriber: a chunk as a WAV file inside the JSON envelope of the
// speech-to-text publisher, sent with the profile's bearer token (refreshed once on 401), its
// reply read into segments. The profile is fixed when the transcriber is made, so a profile switch
// during a capture does not change whose credentials its requests use.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "meetings/audio_transcribe.hpp"

namespace tavro {
class AppHandle;
namespace http {
class HttpClient;
}
}  // namespace tavro

namespace tavro::meetings {

inline constexpr char kTranscriptionPath[] = "/publishers/tavro-whisper/audio/transcriptions";

// A vendor reply's body as an error text quotes it: at most this many bytes, cut on a character
// boundary, with "…" when cut. The text goes to logs, stored diagnostics and support reports.
inline constexpr std::size_t kQuotedBodyLimit = 512;
std::string quoted_body(std::string_view body);

struct TranscriberOptions {
    std::string api_base;  // empty: the vendor API origin
    // The service sets no limit of its own; these keep a hung request from holding a stream
    // for ever: it becomes a transport failure.
    std::int64_t connect_timeout_ms = 10'000;
    std::int64_t read_timeout_ms = 60'000;
    // A post-call diarization window holds up to 12 minutes of audio, not one chunk's seconds.
    std::int64_t window_read_timeout_ms = 300'000;
};

// The longest one chunk's transcription can take under `policy`: every attempt at its connect
// and read limits, and the waits between them.
std::chrono::milliseconds chunk_transcription_limit(TranscriberOptions const& options,
                                                    TranscribeRetryPolicy const& policy);

class GatewayTranscriber final : public ChunkTranscriber {
public:
    // The active profile now (none when there is none or the lookup fails) and one HTTP client.
    static std::shared_ptr<GatewayTranscriber> with_mode(AppHandle& app, TranscriptionMode mode,
                                                         TranscriberOptions options = {});
    ~GatewayTranscriber() override;

    boost::asio::awaitable<SegmentsResult> transcribe(Chunk const& chunk) override;
    std::optional<std::string> const& profile_id() const { return m_profile_id; }

private:
    GatewayTranscriber(AppHandle& app, TranscriptionMode mode, TranscriberOptions options,
                       std::optional<std::string> profile_id);
    AppHandle& m_app;
    TranscriptionMode m_mode;
    TranscriberOptions m_options;
    std::optional<std::string> m_profile_id;
    std::unique_ptr<http::HttpClient> m_client;
    std::optional<std::string> m_client_error;
};

// One envelope for one profile: the reply payload, or the transport message ("No active account
// profile", the refresh's text, "Request failed: {}", "Retry request failed: {}", "whisper http
// {status} {reason}: {body}", the decoding error, "whisper upstream {status}: {message}").
boost::asio::awaitable<Result<nlohmann::json>> post_transcription(AppHandle& app, http::HttpClient& client,
                                                                  std::optional<std::string> profile_id,
                                                                  std::string url, std::string envelope,
                                                                  TranscriberOptions const& options);

}  // namespace tavro::meetings
