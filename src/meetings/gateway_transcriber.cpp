/*
 * Sends one audio chunk as an authenticated request and reads the reply into segments. with_mode
 * fixes the profile and makes the HTTP client; problems found there are stored and come out of
 * transcribe as errors. transcribe builds the envelope, post_transcription sends it and checks
 * both the HTTP status and the publisher's own status, and the payload then goes to the segment
 * parser. Retrying a failed chunk is left to the caller, and chunk_transcription_limit works out
 * how long that can take.
 */
#include "meetings/gateway_transcriber.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "auth/refresh.hpp"
#include "core/app_handle.hpp"
#include "core/http_client.hpp"
#include "core/http_status.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "core/unicode.hpp"
#include "gateway/vendor_envelope.hpp"
#include "profiles/profile_ownership.hpp"

namespace tavro::meetings {

namespace {

// Reads the text at error.message. Each level's type is checked, since get throws on a value that
// is not a string.
std::optional<std::string> error_message(nlohmann::json const& value) {
    if (!value.is_object()) return std::nullopt;
    auto const error = value.find("error");
    if (error == value.end() || !error->is_object()) return std::nullopt;
    auto const message = error->find("message");
    if (message == error->end() || !message->is_string()) return std::nullopt;
    return message->get<std::string>();
}

}  // namespace

std::string quoted_body(std::string_view body) {
    if (body.size() <= kQuotedBodyLimit) return std::string(body);
    // The mark is added after the cut, so the result can pass the limit by the three bytes of "…":
    // a 600-byte body gives at most 515.
    return unicode::cut_to_bytes(body, kQuotedBodyLimit) + "…";
}

std::chrono::milliseconds chunk_transcription_limit(TranscriberOptions const& options,
                                                    TranscribeRetryPolicy const& policy) {
    // No attempts count as one, and negative limits as zero.
    std::int64_t const attempts = static_cast<std::int64_t>(std::max<std::uint64_t>(policy.max_attempts, 1));
    std::int64_t total = attempts * (std::max<std::int64_t>(options.connect_timeout_ms, 0) +
                                     std::max<std::int64_t>(options.read_timeout_ms, 0));
    std::uint64_t delay = policy.initial_delay_ms;
    // There is one wait fewer than attempts, each double the last up to the maximum. With 3
    // attempts, limits of 10,000 and 60,000 ms, a first wait of 500 and a maximum of 800, the
    // total is 210,000 + 500 + 800 = 211,300 ms. A maximum of 0 leaves only the first wait.
    for (std::int64_t i = 1; i < attempts && delay > 0; ++i) {
        total += static_cast<std::int64_t>(delay);
        delay = policy.max_delay_ms == 0 ? 0 : std::min(policy.max_delay_ms, delay * 2);
    }
    return std::chrono::milliseconds(total);
}

GatewayTranscriber::GatewayTranscriber(AppHandle& app, TranscriptionMode mode, TranscriberOptions options,
                                       std::optional<std::string> profile_id)
    : m_app(app), m_mode(mode), m_options(std::move(options)), m_profile_id(std::move(profile_id)) {
    if (m_options.api_base.empty()) m_options.api_base = vendor_api_origin();
    auto client = http::HttpClient::create(app.runtime().executor());
    // A constructor cannot return an error, so the message is kept until transcribe finds that
    // there is no client.
    if (client) {
        m_client = std::move(*client);
    } else {
        m_client_error = client.error().message;
    }
}

// Defined here because the header only declares HttpClient, and destroying the unique_ptr needs
// the full type.
GatewayTranscriber::~GatewayTranscriber() = default;

std::shared_ptr<GatewayTranscriber> GatewayTranscriber::with_mode(AppHandle& app, TranscriptionMode mode,
                                                                  TranscriberOptions options) {
    // A failed lookup is treated like having no active profile: transcribe then answers signed_out
    // without sending anything.
    auto active = profiles::active_profile_id(app);
    std::optional<std::string> profile = active ? *active : std::nullopt;
    // The constructor is private, which std::make_shared could not reach.
    return std::shared_ptr<GatewayTranscriber>(
        new GatewayTranscriber(app, mode, std::move(options), std::move(profile)));
}

boost::asio::awaitable<SegmentsResult> GatewayTranscriber::transcribe(Chunk const& chunk) {
    if (!m_profile_id) co_return std::unexpected(TranscribeError::signed_out());
    auto const wav = pcm16_to_wav(chunk.samples, 16'000);
    auto const envelope = m_mode == TranscriptionMode::Text ? build_text_envelope(wav) : build_diarized_envelope(wav);
    if (!m_client) co_return std::unexpected(TranscribeError::transport(m_client_error.value_or("no HTTP client")));
    auto payload = co_await post_transcription(m_app, *m_client, m_profile_id, m_options.api_base + kTranscriptionPath,
                                               write_json(envelope), m_options);
    if (!payload) co_return std::unexpected(TranscribeError::transport(payload.error().message));
    // An end before the start gives 0 rather than a negative or wrapped duration.
    std::int64_t const duration =
        chunk.end_ms >= chunk.start_ms ? static_cast<std::int64_t>(chunk.end_ms - chunk.start_ms) : 0;
    // The same parser reads the replies of both modes, text as well as diarized.
    co_return parse_diarized_body(*payload, duration);
}

boost::asio::awaitable<Result<nlohmann::json>> post_transcription(AppHandle& app, http::HttpClient& client,
                                                                  std::optional<std::string> profile_id,
                                                                  std::string url, std::string envelope,
                                                                  TranscriberOptions const& options) {
    if (!profile_id) co_return fail(ErrorKind::Unauthorized, "No active account profile");
    // The request is built anew, with url and envelope copied, each time the callback runs. Moving
    // them would leave a repeat after a token refresh with an empty address and body.
    auto sent = co_await auth::authenticated_request(app, client, *profile_id, [&] {
        http::Request request;
        request.method = "POST";
        request.url = url;
        request.headers.push_back(http::Header{"Content-Type", "application/json"});
        request.body = envelope;
        request.connect_timeout_ms = options.connect_timeout_ms;
        request.read_timeout_ms = options.read_timeout_ms;
        return request;
    });
    auto response = CO_TRY(std::move(sent));
    if (!http::is_success(response.status)) {
        co_return fail(ErrorKind::Http, fmt::format("whisper http {}: {}", http::status_text(response.status),
                                                    quoted_body(response.body)));
    }
    auto document = parse_strict(response.body);
    if (!document) co_return fail(std::move(document).error());
    nlohmann::json const& payload = gateway_envelope::unwrap_publisher_body(document->root());
    // A successful HTTP reply can still wrap a failure of the publisher, so its status is checked
    // too; a reply without one counts as successful.
    if (auto status = gateway_envelope::publisher_status(document->root()); status && *status != 200) {
        auto message = error_message(payload);
        co_return fail(ErrorKind::Http,
                       fmt::format("whisper upstream {}: {}", *status, message.value_or("upstream error")));
    }
    // payload refers into the local document, so it is copied into the result before the document
    // goes away.
    co_return payload;
}

}  // namespace tavro::meetings
