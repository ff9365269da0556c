/*
 * Saves one remote file to disk in two HTTP steps: a POST under the profile's token asks for a
 * link, then a plain GET streams the body. The command builds the client and passes it to
 * download_employee_file, which validates input, uses up the save grant, checks the link and
 * counts bytes against the cap. Disk work goes through open_part, write_all and finish_part in
 * that order, on the blocking executor, sharing one PartFile whose destructor removes an
 * unfinished file. Refusals by status, expiry or size come back as a DownloadOutcome, while bad
 * input, transport and disk failures come back as errors.
 */
#include "employees/employee_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/refresh.hpp"
#include "core/app_handle.hpp"
#include "core/asset_grants.hpp"
#include "core/clock.hpp"
#include "core/file_url.hpp"
#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "core/time_format.hpp"
#include "employees/download_link.hpp"

namespace tavro::employees {

namespace {

log::Logger& downloads_log() {
    static auto& instance = log::get("employee-files");
    return instance;
}

constexpr std::string_view kUnchosen = "Choose where to save the file in Desktop's save dialog first.";
constexpr std::string_view kMissingId = "The file to download is missing its id.";
// The link request's answer is a small JSON object; anything longer is no link.
constexpr std::uint64_t kMaxLinkReplyBytes = 64 * 1024;

// An empty string counts as blank too: the search finds nothing and returns npos, just as it does
// for spaces alone.
bool id_blank(std::string const& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

std::string download_errno_text(int error) { return std::string(std::strerror(error)); }

DownloadOutcome refused_with(int status) { return DownloadOutcome{"failed", status}; }

// The temporary file beside the destination, removed unless it was renamed into place.
struct PartFile {
    std::string path;
    int fd = -1;
    bool kept = false;
    ~PartFile() {
        // The descriptor is -1 once finish_part is done with it, so the destructor closes it only
        // when the download stopped earlier.
        if (fd >= 0) ::close(fd);
        if (!kept && !path.empty()) ::unlink(path.c_str());
    }
};

// The temporary file must share the destination's directory, because rename cannot move a file
// across filesystems. For /home/u/report.pdf the template is
// /home/u/.report.pdf.tavro-part-XXXXXX, and mkostemp overwrites the six X characters in place
// with a unique ending.
Result<std::shared_ptr<PartFile>> open_part(std::filesystem::path const& destination) {
    auto part = std::make_shared<PartFile>();
    auto name = (destination.parent_path() / ("." + destination.filename().string() + ".tavro-part-XXXXXX")).string();
    int const fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return fail(ErrorKind::Io, fmt::format("The file could not be saved: {}", download_errno_text(errno)));
    // The path is set only after creation succeeded, so a failed mkostemp leaves it empty and the
    // destructor has nothing to unlink.
    part->path = std::move(name);
    part->fd = fd;
    return part;
}

Result<void> write_all(int fd, std::string_view bytes) {
    // One write may take fewer bytes than offered: with 10 bytes left and 4 taken, the prefix is
    // dropped and the loop offers the other 6. An interrupted call wrote nothing, so the same
    // bytes are offered again.
    while (!bytes.empty()) {
        ssize_t const wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return fail(ErrorKind::Io, fmt::format("The file could not be saved: {}", download_errno_text(errno)));
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return {};
}

// The order matters: fsync puts the data on disk before rename gives it the final name, so a crash
// in between does not leave the chosen name on a half-written file. If rename fails, kept stays
// false, the temporary file is unlinked and whatever stood at the destination is untouched.
Result<void> finish_part(PartFile& part, std::string const& destination) {
    if (::fsync(part.fd) != 0 || ::close(part.fd) != 0) {
        part.fd = -1;
        return fail(ErrorKind::Io, fmt::format("The file could not be saved: {}", download_errno_text(errno)));
    }
    // Already closed, and the number may be reused by another thread at once, so the destructor
    // must not close it again.
    part.fd = -1;
    if (::rename(part.path.c_str(), destination.c_str()) != 0)
        return fail(ErrorKind::Io, fmt::format("The file could not be saved: {}", download_errno_text(errno)));
    // Set only after the rename; from here on the temporary name no longer exists and must not be
    // unlinked.
    part.kept = true;
    return {};
}

}  // namespace

void to_json(nlohmann::json& json, DownloadOutcome const& outcome) {
    json = nlohmann::json{{"outcome", outcome.outcome}};
    // The key is written even without a status, as null, so the reader sees the same two keys for
    // every outcome.
    json["status"] = outcome.status ? nlohmann::json(*outcome.status) : nlohmann::json(nullptr);
}

boost::asio::awaitable<Result<DownloadOutcome>> download_employee_file(AppHandle& app, http::HttpClient& client,
                                                                       std::string api_base, Clock const& clock,
                                                                       FileDownload download, std::uint64_t cap) {
    std::filesystem::path const destination(download.destination);
    // The file name check catches a directory-like path: "/tmp/" is absolute but has an empty
    // filename.
    if (download.destination.empty() || !destination.is_absolute() || destination.filename().empty())
        co_return fail(ErrorKind::InvalidInput, std::string(kUnchosen));
    // Checked before the grant is consumed, so a request with a blank id does not cost the user
    // the chosen destination.
    if (id_blank(download.profile_id) || id_blank(download.deployment_id) || id_blank(download.file_id))
        co_return fail(ErrorKind::InvalidInput, std::string(kMissingId));
    // One save, one download: the grant goes with this call whatever its outcome.
    if (!saved_destinations().consume(destination)) co_return fail(ErrorKind::Unauthorized, std::string(kUnchosen));

    while (api_base.ends_with('/'))
        api_base.pop_back();
    auto const link_url =
        fmt::format("{}/publishers/tavro-cloud/deployments/{}/files/{}/downloads", api_base,
                    percent_encode_path_segment(download.deployment_id), percent_encode_path_segment(download.file_id));
    // The request is built inside a callable that owns a copy of the address, so it can be built
    // afresh if authenticated_request sends more than once.
    auto asking = auth::authenticated_request(app, client, download.profile_id, [link_url] {
        http::Request request;
        request.method = "POST";
        request.url = link_url;
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = "{}";
        request.timeout_ms = kDownloadLinkTimeoutMs;
        request.connect_timeout_ms = kDownloadConnectTimeoutMs;
        request.read_timeout_ms = kDownloadLinkTimeoutMs;
        request.max_body_bytes = kMaxLinkReplyBytes;
        return request;
    });
    auto asked = co_await std::move(asking);
    if (!asked) {
        downloads_log().warn("employee download: the link request failed: {}", asked.error().message);
        co_return fail(ErrorKind::Network, "The file could not be saved: the download link could not be requested.");
    }
    // A refusal by the vendor is an outcome with its status, not an error; only a request that got
    // no answer becomes ErrorKind::Network.
    if (asked->status < 200 || asked->status > 299) co_return refused_with(asked->status);
    auto const link = link_of(asked->body);
    if (!link || !is_web_link(link->url)) {
        downloads_log().warn("employee download: the link reply held no usable link");
        co_return refused_with(0);
    }
    // An expiry that cannot be parsed counts as expired, and so does one equal to the present:
    // with both at 5000 ms nothing is fetched.
    auto const expires = parse_rfc3339_ms(link->expires_at);
    if (!expires || *expires <= clock.now_ms()) co_return DownloadOutcome{"expired", std::nullopt};

    // Opened on the client directly and not through authenticated_request, so the bearer token is
    // not added for the storage host.
    http::Request get;
    get.method = "GET";
    get.url = link->url;
    get.headers.push_back({"Cache-Control", "no-store"});
    get.timeout_ms = kDownloadTotalTimeoutMs;
    get.connect_timeout_ms = kDownloadConnectTimeoutMs;
    get.read_timeout_ms = kDownloadReadTimeoutMs;
    auto opening = client.open(std::move(get));
    auto opened = co_await std::move(opening);
    if (!opened) {
        downloads_log().warn("employee download: the storage host could not be reached: {}", opened.error().message);
        co_return fail(ErrorKind::Network, "The file could not be saved: the storage host could not be reached.");
    }
    auto stream = std::move(*opened);
    auto const status = stream.head().status;
    if (status < 200 || status > 299) co_return refused_with(status);
    // Refuses an oversized body before a temporary file exists. This is only a shortcut: a
    // missing, malformed ("12abc") or overflowing length is ignored, and the running count below
    // still enforces the cap. A length equal to the cap passes.
    if (auto const length = stream.head().header("Content-Length")) {
        std::uint64_t declared = 0;
        auto const [end, error] = std::from_chars(length->data(), length->data() + length->size(), declared);
        if (error == std::errc() && end == length->data() + length->size() && declared > cap)
            co_return DownloadOutcome{"too_large", std::nullopt};
    }

    auto creating = run_blocking(app.runtime().blocking_executor(), [&destination] { return open_part(destination); });
    auto created = co_await std::move(creating);
    auto part = CO_TRY(std::move(created));
    std::uint64_t received = 0;
    for (;;) {
        auto reading = stream.next_chunk();
        auto chunk = co_await std::move(reading);
        if (!chunk) {
            downloads_log().warn("employee download: the body broke off: {}", chunk.error().message);
            co_return fail(ErrorKind::Network, "The file could not be saved: the download broke off. Try again.");
        }
        if (!*chunk) break;
        // Counted before writing, so the chunk that crosses the cap does not reach the disk. With
        // a cap of 100 and 90 received, a chunk of 20 makes 110 and ends the download; a total of
        // exactly 100 is accepted.
        received += (*chunk)->size();
        if (received > cap) co_return DownloadOutcome{"too_large", std::nullopt};
        // The job owns the chunk and a share of the part, so the bytes and the descriptor stay
        // valid while it runs. Awaiting it before the next read keeps the chunks in order and at
        // most one in memory for writing.
        auto writing = run_blocking(app.runtime().blocking_executor(),
                                    [part, bytes = std::move(**chunk)] { return write_all(part->fd, bytes); });
        auto written = co_await std::move(writing);
        CO_TRY(std::move(written));
    }
    auto finishing = run_blocking(app.runtime().blocking_executor(),
                                  [part, target = destination.string()] { return finish_part(*part, target); });
    auto finished = co_await std::move(finishing);
    CO_TRY(std::move(finished));
    co_return DownloadOutcome{"saved", std::nullopt};
}

boost::asio::awaitable<Result<DownloadOutcome>> employee_file_download_command(AppHandle& app, std::string profile_id,
                                                                               std::string deployment_id,
                                                                               std::string file_id,
                                                                               std::string destination) {
    // The client is held in this coroutine's frame until the download ends, since
    // download_employee_file takes it by reference.
    auto created = http::HttpClient::create(app.runtime().executor());
    if (!created) co_return fail(std::move(created).error());
    auto client = std::move(*created);
    co_return co_await download_employee_file(
        app, *client, vendor_api_origin(), system_clock(),
        FileDownload{std::move(profile_id), std::move(deployment_id), std::move(file_id), std::move(destination)},
        kMaxEmployeeDownloadBytes);
}

}  // namespace tavro::employees
