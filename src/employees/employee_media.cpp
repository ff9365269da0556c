/*
 * Moves pictures and videos from the user's machine to remote storage, and tells the page how far
 * a video has got. A picture arrives in memory, is wrapped in a multipart form and posted under
 * the profile's token. A video is read from disk while it is sent: send_intro_video checks the
 * path and address, registers the id in Uploads, then races send_file against the CancelHandle it
 * got back. A cancel command reaches the same handle through the shared registry. The id has to be
 * released with end after begin succeeded, or later sends of it are refused as busy.
 */
#include "employees/employee_media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <span>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <sodium.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "auth/refresh.hpp"
#include "core/app_handle.hpp"
#include "core/asset_grants.hpp"
#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/event_emitter.hpp"
#include "core/http_client.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "core/unicode.hpp"

namespace asio = boost::asio;

namespace tavro::employees {

// What a send waits on beside the request: the first trigger wins, later ones do nothing.
class CancelHandle {
public:
    // Both ends of a one-shot reply are made together: the registry's side triggers the sender
    // while the sending coroutine waits on the receiver.
    CancelHandle() {
        auto [sender, receiver] = make_reply<bool>();
        m_sender = std::move(sender);
        m_receiver = std::move(receiver);
    }
    // The sender is dropped after its first use, which is what makes a second trigger harmless.
    // The lock is needed because a cancel may come from a different thread than another one for
    // the same id.
    void trigger() {
        std::lock_guard lock(m_mutex);
        if (m_sender) (void)m_sender->send(true);
        m_sender.reset();
    }
    asio::awaitable<Result<bool>> wait() { co_return co_await m_receiver.receive(); }

private:
    std::mutex m_mutex;
    std::optional<ReplySender<bool>> m_sender;
    ReplyReceiver<bool> m_receiver;
};

namespace {

constexpr std::string_view kCancelled = "The upload was cancelled.";
// Another file now stands at the chosen path.
constexpr std::string_view kSwapped = "The file changed after it was chosen. Choose it again.";
constexpr std::string_view kExpired =
    "The upload address expired before the video finished sending. Upload the video again.";

// Milliseconds of the steady clock: remembered cancels and progress spacing never jump with the
// wall clock.
class MonotonicClock final : public Clock {
public:
    std::int64_t now_ms() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

// A function-local static, so the clock outlives the reference that the process-wide registry
// keeps to it.
Clock const& monotonic_clock() {
    static MonotonicClock const clock;
    return clock;
}

Result<std::unique_ptr<http::HttpClient>> make_client(AppHandle& app) {
    return http::HttpClient::create(app.runtime().executor());
}

// An open file that closes with its last owner.
struct OpenFile {
    int fd = -1;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

std::string errno_text(int error) { return std::string(std::strerror(error)); }

// Looks at the path alone, before the file is touched. Callers must still compare device and inode
// with allows_same once they have them, because a different file can appear under an allowed path.
Result<void> refuse_unchosen(std::string const& path) {
    if (chosen_files().allows(std::filesystem::path(path))) return {};
    return fail(ErrorKind::Unauthorized, "Choose the file in Desktop's file dialog first.");
}

// What the progress events need to know of one send. Touched by the HTTP client's strand only,
// after the first event.
struct Progress {
    // Plain pointers that own nothing: the app and the clock must outlive the send, because the
    // body source keeps this object and calls consider during reads.
    AppHandle* app = nullptr;
    Clock const* clock = nullptr;
    std::string upload_id;
    std::uint64_t total = 0;
    std::uint64_t sent = 0;
    std::optional<std::int64_t> last_event_ms;

    void consider() {
        auto const now = clock->now_ms();
        // The first and the last event go out regardless of spacing, so the page sees both the
        // start and the full count. In between, with the last event at 1000 ms, a read at 1249 ms
        // is silent and one at 1250 ms reports.
        bool const due = !last_event_ms || sent == total || now - *last_event_ms >= kProgressSpacingMs;
        if (!due) return;
        last_event_ms = now;
        // A page that cannot be told changes nothing about the send.
        (void)app->events().emit(kUploadProgressEvent,
                                 nlohmann::json{{"uploadId", upload_id}, {"sentBytes", sent}, {"totalBytes", total}});
    }
};

// Runs the checks that need the open file, then streams it. Method, identity, size and headers are
// settled before the first progress event, so a send refused by any of them reports no progress.
asio::awaitable<Result<void>> send_file(AppHandle& app, http::HttpClient& client, std::shared_ptr<Progress> progress,
                                        VideoSend const& send, std::int64_t timeout_ms) {
    CO_TRY(check_upload_method(send.method));
    auto opening = run_blocking(app.runtime().blocking_executor(), [path = send.path]() -> Result<int> {
        int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail(ErrorKind::Io, fmt::format("The video could not be opened: {}", errno_text(errno)));
        return fd;
    });
    auto opened = co_await std::move(opening);
    auto file = std::make_shared<OpenFile>();
    file->fd = CO_TRY(std::move(opened));
    auto measuring =
        run_blocking(app.runtime().blocking_executor(), [file, path = send.path]() -> Result<std::uint64_t> {
            struct stat status{};
            // Measures the open descriptor and not the path, so the file that is checked is the
            // very one that is read later, even if the path is replaced in the meantime.
            if (::fstat(file->fd, &status) != 0) {
                return fail(ErrorKind::Io, fmt::format("The video could not be read: {}", errno_text(errno)));
            }
            if (!chosen_files().allows_same(std::filesystem::path(path), status.st_dev, status.st_ino))
                return fail(ErrorKind::InvalidInput, std::string(kSwapped));
            return static_cast<std::uint64_t>(status.st_size);
        });
    auto measured = co_await std::move(measuring);
    auto const length = CO_TRY(std::move(measured));
    // The size the page announced must match the file now. An edit in place keeps the inode, so
    // the identity check above does not notice it; a changed length does.
    if (length != send.size_bytes) {
        co_return fail(ErrorKind::InvalidInput, "The video changed after it was chosen. Choose it again.");
    }
    auto headers = CO_TRY(upload_headers(send.headers, length));

    // The total is set before the first event, which therefore says 0 of length. For an empty file
    // sent already equals total.
    progress->total = length;
    progress->consider();

    auto source = std::make_shared<http::BodySource>();
    source->length = length;
    // Called by the client whenever it wants more body. The closure shares ownership of the file
    // and the progress, so both live as long as the source does. A return of 0 means end of file.
    source->read = [file, progress](std::span<char> into) -> Result<std::size_t> {
        auto const room = std::min(into.size(), http::kBodySourceChunk);
        ssize_t got = 0;
        do {
            got = ::read(file->fd, into.data(), room);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return fail(ErrorKind::Io, errno_text(errno));
        // Counts bytes read from disk for the client, not bytes the storage host has confirmed, so
        // the last event can come before the answer does.
        progress->sent += static_cast<std::uint64_t>(got);
        if (got > 0) progress->consider();
        return static_cast<std::size_t>(got);
    };

    http::Request request;
    request.method = "PUT";
    request.url = send.upload_url;
    request.headers = std::move(headers);
    request.body_source = std::move(source);
    request.timeout_ms = timeout_ms;
    request.exact_relay = true;
    request.https_only = true;
    auto answered = co_await client.send(std::move(request));
    if (!answered) {
        // A timeout is told to the user as an expired address, and so is a 403 below; the error
        // kinds still differ, Timeout here and Http there.
        if (answered.error().kind == ErrorKind::Timeout) co_return fail(ErrorKind::Timeout, std::string(kExpired));
        co_return fail(ErrorKind::Network,
                       fmt::format("The video could not be sent: {}. Upload it again.", answered.error().message));
    }
    auto const status = answered->status;
    if (status == 403) co_return fail(ErrorKind::Http, std::string(kExpired));
    if (status >= 200 && status <= 299) co_return Result<void>{};
    co_return fail(ErrorKind::Http, fmt::format("Storage refused the video (HTTP {}). Upload it again.", status));
}

}  // namespace

void to_json(nlohmann::json& json, MediaFileInfo const& info) {
    json = nlohmann::json{{"fileName", info.file_name}, {"sizeBytes", info.size_bytes}};
}

asio::awaitable<Result<VornReply>> upload_picture(AppHandle& app, http::HttpClient& client, std::string api_base,
                                                  RawBody body) {
    // An absent body and a null byte pointer are both refused here, since the code below
    // dereferences the pointer.
    if (!body.present || !body.bytes) co_return fail(ErrorKind::InvalidInput, "The picture was not sent as a file.");
    auto upload = CO_TRY(picture_upload_from(body.headers));
    CO_TRY(check_picture(body.bytes->size(), upload.content_type));
    auto url = CO_TRY(template_avatar_url(api_base, upload.organization_id, upload.template_slug));

    // Every send builds its own body from the one shared copy of the bytes.
    auto build = [url = std::move(url), bytes = body.bytes, file_name = upload.file_name,
                  content_type = upload.content_type] {
        // A fresh boundary for every build: 16 random bytes become 32 hex digits, which makes a
        // clash with the picture's own bytes practically impossible. With the 17-character prefix
        // it has 49 characters, within the 70 that multipart allows.
        std::array<unsigned char, 16> random{};
        randombytes_buf(random.data(), random.size());
        auto const boundary = "----TavroBoundary" + hex_encode(std::span<std::uint8_t const>(random));
        auto form = picture_form(std::string_view(reinterpret_cast<char const*>(bytes->data()), bytes->size()),
                                 file_name, content_type, boundary);
        http::Request request;
        request.method = "POST";
        request.url = url;
        request.headers.push_back({"Content-Type", std::move(form.content_type)});
        request.body = std::move(form.body);
        return request;
    };
    auto sent = co_await auth::authenticated_request(app, client, upload.profile_id, std::move(build));
    auto response = CO_TRY(std::move(sent));
    // Invalid bytes are replaced because the reply is turned into JSON, and nlohmann's dump throws
    // on text that is not UTF-8.
    co_return VornReply{static_cast<std::uint16_t>(response.status), unicode::to_valid_utf8(response.body)};
}

Uploads::Uploads(Clock const& clock) : m_clock(clock) {}
Uploads::~Uploads() = default;

// Decides and registers under one lock, so two sends of the same id cannot both pass the check. A
// remembered cancel is erased when found, so it refuses one send at most: after a cancel at 10,000
// ms, a send at 69,999 ms is refused and one at 70,000 ms starts.
Result<std::shared_ptr<CancelHandle>> Uploads::begin(std::string const& upload_id) {
    auto guard = m_mutex.lock();
    if (!guard) return fail(ErrorKind::Internal, "The upload could not start.");
    if (m_in_flight.contains(upload_id)) return fail(ErrorKind::Busy, "This video is already uploading.");
    if (auto found = m_cancelled.find(upload_id); found != m_cancelled.end()) {
        bool const fresh = m_clock.now_ms() - found->second < kRememberedCancelMs;
        m_cancelled.erase(found);
        if (fresh) return fail(ErrorKind::Cancelled, std::string(kCancelled));
    }
    auto handle = std::make_shared<CancelHandle>();
    m_in_flight.emplace(upload_id, handle);
    return handle;
}

// Erasing an id that is not registered does nothing. The handle itself lives on while the sending
// coroutine still holds its share.
void Uploads::end(std::string const& upload_id) {
    auto guard = m_mutex.lock();
    if (!guard) return;
    m_in_flight.erase(upload_id);
}

void Uploads::cancel(std::string const& upload_id) {
    auto guard = m_mutex.lock();
    if (!guard) return;
    // The entry stays in the map after the trigger; the sending coroutine removes it through end.
    // Until then a new send of this id is still refused as busy.
    if (auto found = m_in_flight.find(upload_id); found != m_in_flight.end()) {
        found->second->trigger();
        return;
    }
    auto const now = m_clock.now_ms();
    // Swept on each remembered cancel, so ids whose send never came do not pile up. Cancelling the
    // same id again restarts its 60 seconds.
    std::erase_if(m_cancelled, [now](auto const& entry) { return now - entry.second >= kRememberedCancelMs; });
    m_cancelled[upload_id] = now;
}

// A registry whose lock cannot be taken reports that nothing is being sent.
bool Uploads::sending(std::string const& upload_id) const {
    auto guard = m_mutex.lock();
    return guard && m_in_flight.contains(upload_id);
}

Uploads& uploads() {
    static Uploads registry(monotonic_clock());
    return registry;
}

// The path and address checks and the client come before begin, so a send refused there leaves no
// entry and does not use up a remembered cancel. The clock given here only spaces the progress
// events; the registry keeps its own.
asio::awaitable<Result<void>> send_intro_video(AppHandle& app, Uploads& registry, Clock const& clock, VideoSend send,
                                               VideoSendOptions options) {
    CO_TRY(refuse_unchosen(send.path));
    CO_TRY(check_upload_address(send.upload_url));
    auto created = make_client(app);
    if (!created) {
        co_return fail(ErrorKind::Internal, fmt::format("The upload could not start: {}", created.error().message));
    }
    auto client = std::move(*created);
    // From here to the end call there must be no early return, or the id would stay registered.
    auto handle = CO_TRY(registry.begin(send.upload_id));

    auto progress = std::make_shared<Progress>();
    progress->app = &app;
    progress->clock = &clock;
    progress->upload_id = send.upload_id;

    using namespace asio::experimental::awaitable_operators;
    // The first to finish decides; a cancel abandons the send (the request stops, the file closes).
    auto raced = co_await (send_file(app, *client, progress, send, options.timeout_ms) || handle->wait());
    // Runs whichever side won, before the result is looked at. A send that failed also wins the
    // race, since its error is an ordinary result.
    registry.end(send.upload_id);
    // Index 1 is the right-hand operand, the cancel; index 0 holds the result of send_file.
    if (raced.index() == 1) co_return fail(ErrorKind::Cancelled, std::string(kCancelled));
    co_return std::get<0>(std::move(raced));
}

asio::awaitable<Result<MediaFileInfo>> media_file_info(AppHandle& app, std::string path) {
    CO_TRY(refuse_unchosen(path));
    auto reading = run_blocking(app.runtime().blocking_executor(), [path = std::move(path)]() -> Result<MediaFileInfo> {
        struct stat status{};
        if (::stat(path.c_str(), &status) != 0) {
            return fail(ErrorKind::Io, fmt::format("The file could not be read: {}", errno_text(errno)));
        }
        if (!S_ISREG(status.st_mode)) return fail(ErrorKind::InvalidInput, "Choose a file, not a folder.");
        // The path was allowed earlier by name; this confirms that the same file still stands
        // there, by device and inode, before its size is given out.
        if (!chosen_files().allows_same(std::filesystem::path(path), status.st_dev, status.st_ino))
            return fail(ErrorKind::InvalidInput, std::string(kSwapped));
        auto const name = std::filesystem::path(path).filename().string();
        // File names on disk are arbitrary bytes, so the name is made valid UTF-8 before it goes
        // into JSON.
        return MediaFileInfo{unicode::to_valid_utf8(name), static_cast<std::uint64_t>(status.st_size)};
    });
    co_return co_await std::move(reading);
}

asio::awaitable<Result<VornReply>> employee_media_upload_picture_command(AppHandle& app, RawBody body) {
    auto created = make_client(app);
    if (!created) co_return fail(std::move(created).error());
    auto client = std::move(*created);
    co_return co_await upload_picture(app, *client, vendor_api_origin(), std::move(body));
}

asio::awaitable<Result<MediaFileInfo>> employee_media_file_info_command(AppHandle& app, std::string path) {
    co_return co_await media_file_info(app, std::move(path));
}

asio::awaitable<Result<void>> employee_media_send_intro_video_command(AppHandle& app, std::string upload_id,
                                                                      std::string path, std::string upload_url,
                                                                      std::string method,
                                                                      std::map<std::string, std::string> headers,
                                                                      std::uint64_t size_bytes) {
    // No options are passed, so the send gets the default limit of 900,000 ms, which is 15 minutes
    // for the whole video. The registry is the one the cancel command uses; a different one would
    // leave cancels without effect.
    co_return co_await send_intro_video(app, uploads(), monotonic_clock(),
                                        VideoSend{std::move(upload_id), std::move(path), std::move(upload_url),
                                                  std::move(method), std::move(headers), size_bytes});
}

void employee_media_cancel_intro_video_command(std::string const& upload_id) { uploads().cancel(upload_id); }

}  // namespace tavro::employees
