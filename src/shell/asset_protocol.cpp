/*
 * Turns an asset URI into a response with the bytes of a local file. The URI is decoded and
 * checked, the path is held against the scope's globs, and only then is the file opened; type,
 * size, MIME sniffing and ranges all work on that one descriptor. Without a usable range header
 * the descriptor itself becomes the body, while partial answers are read into memory. Each refusal
 * is logged with its path, except an unsatisfiable range.
 */
#include "shell/asset_protocol.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/encoding.hpp"
#include "core/file_url.hpp"
#include "core/logging.hpp"
#include "core/unicode.hpp"

namespace tavro::shell {

namespace {

auto& asset_log() {
    static auto& log = log::get("shell.asset");
    return log;
}

// How many leading bytes the MIME sniffer looks at.
constexpr std::size_t kSniffBytes = 512;

// Accepts digits only, and all of the text must be used: "", "+5", "12x" and a number too large
// for 64 bits give nothing.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Reads exactly `size` bytes at `offset`, fewer only at the end of the file.
Result<std::string> read_at(int fd, std::uint64_t offset, std::uint64_t size) {
    // The whole size is allocated up front, so callers keep it small: at most kSniffBytes for the
    // head and kMaxRangeBytes for a range.
    std::string out(size, '\0');
    std::uint64_t done = 0;
    while (done < size) {
        // pread leaves the descriptor's own position alone. After the sniffing read it is still at
        // 0, so a descriptor handed over as the body is read from the start of the file.
        auto const got = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(ErrorKind::Io, std::strerror(errno));
        // The file became shorter than fstat reported; the result is cut to what was read.
        if (got == 0) break;
        done += static_cast<std::uint64_t>(got);
    }
    out.resize(done);
    return out;
}

// An answer with no body and length 0. It carries the allow-origin header like the successful
// ones.
AssetResponse refused(int status) {
    AssetResponse response;
    response.status = status;
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
    return response;
}

}  // namespace

OpenFile::~OpenFile() {
    if (m_fd >= 0) ::close(m_fd);
}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number. release()
    // leaves the other object at -1, so only one of the two closes it.
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = other.release();
    }
    return *this;
}

bool glob_match(std::string_view pattern, std::string_view path) {
    // Recursive over the pattern; the scope holds a handful of short patterns, so the simple
    // form is fast enough and easy to check.
    if (pattern.empty()) return path.empty();
    // Must come before the test for a single '*', which would otherwise take the first star and
    // stop at the next '/'.
    if (pattern.starts_with("**")) {
        auto rest = pattern.substr(2);
        if (rest.starts_with('/')) {
            // "**/" stands for any number of folders, none included.
            rest.remove_prefix(1);
            if (glob_match(rest, path)) return true;
            for (std::size_t i = 0; i < path.size(); ++i) {
                if (path[i] == '/' && glob_match(rest, path.substr(i + 1))) return true;
            }
            return false;
        }
        // The bound includes path.size(), so a trailing "**" also matches an empty rest.
        for (std::size_t i = 0; i <= path.size(); ++i) {
            if (glob_match(rest, path.substr(i))) return true;
        }
        return false;
    }
    if (pattern.front() == '*') {
        for (std::size_t i = 0; i <= path.size(); ++i) {
            if (glob_match(pattern.substr(1), path.substr(i))) return true;
            if (i < path.size() && path[i] == '/') break;
        }
        return false;
    }
    if (path.empty()) return false;
    // '?' stands for one byte, not one character, so a non-ASCII letter in UTF-8 needs several.
    // Every other character, brackets and backslash included, matches only itself.
    bool const same = pattern.front() == '?' ? path.front() != '/' : pattern.front() == path.front();
    return same && glob_match(pattern.substr(1), path.substr(1));
}

// Compares text only and does not resolve links. With an empty allow list nothing is permitted.
bool AssetScope::permits(std::string_view path) const {
    for (auto const& pattern : deny) {
        if (glob_match(pattern, path)) return false;
    }
    for (auto const& pattern : allow) {
        if (glob_match(pattern, path)) return true;
    }
    return false;
}

bool AssetScope::permits_everything() const {
    return deny.empty() && std::find(allow.begin(), allow.end(), "**") != allow.end();
}

// Two kinds of bad input are kept apart: a malformed header returns the default request, Ignored,
// and the whole file is sent, while a well-formed range outside the file is merely left out. For
// 1000 bytes, "bytes=0-99,900-" gives 0-99 and 900-999.
RangeRequest parse_range_header(std::string_view header, std::uint64_t length) {
    RangeRequest request;
    auto const text = unicode::trim(header);
    auto const equals = text.find('=');
    if (equals == std::string::npos ||
        !ascii_iequals(unicode::trim(std::string_view(text).substr(0, equals)), "bytes")) {
        return request;
    }
    // Kept apart from the request until the end, so a syntax error in a later range drops the
    // earlier ones as well.
    std::vector<ByteRange> satisfiable;
    std::string_view specs = std::string_view(text).substr(equals + 1);
    for (std::size_t count = 1;; ++count) {
        // Counts the ranges written in the header, including those outside the file, and stops
        // before parsing the one that exceeds the limit.
        if (count > kMaxRanges) {
            request.kind = RangeRequest::Kind::Unsatisfiable;
            return request;
        }
        auto const comma = specs.find(',');
        auto const spec = unicode::trim(specs.substr(0, comma));
        auto const dash = spec.find('-');
        // An empty item, as after a trailing comma, has no dash either and makes the whole header
        // ignored.
        if (dash == std::string::npos) return request;
        auto const first_text = std::string_view(spec).substr(0, dash);
        auto const last_text = std::string_view(spec).substr(dash + 1);
        if (first_text.empty()) {
            // "-n": the last n bytes.
            auto const suffix = parse_number(last_text);
            if (!suffix) return request;
            if (*suffix > 0 && length > 0) {
                // Of 1200 bytes, "-500" gives 700-1199, and "-5000" gives the whole file, as the
                // subtraction would otherwise wrap. "-0" is well-formed but adds no range.
                std::uint64_t const first = *suffix >= length ? 0 : length - *suffix;
                satisfiable.push_back({first, length - 1});
            }
        } else {
            auto const first = parse_number(first_text);
            if (!first) return request;
            // The case of length 0 keeps length - 1 from wrapping. No range is added for an empty
            // file, since `first` cannot be below 0.
            std::uint64_t last = length == 0 ? 0 : length - 1;
            if (!last_text.empty()) {
                auto const given = parse_number(last_text);
                // Checked against the end as written, before it is cut to the file: "5-3" is
                // malformed, whereas "2000-3000" of a 1000-byte file is only unsatisfiable.
                if (!given || *given < *first) return request;
                last = std::min(*given, last);
            }
            if (*first < length) satisfiable.push_back({*first, last});
        }
        if (comma == std::string_view::npos) break;
        specs = specs.substr(comma + 1);
    }
    if (satisfiable.empty()) {
        request.kind = RangeRequest::Kind::Unsatisfiable;
        return request;
    }
    for (auto& range : satisfiable) {
        // "0-" on a file of 5,000,000 bytes becomes 0-1023999; Content-Range tells the client
        // where the part ends, so it can ask for the rest. Overlapping ranges are not merged, so
        // an answer can hold up to 16 times this much file data.
        if (range.last - range.first + 1 > kMaxRangeBytes) range.last = range.first + kMaxRangeBytes - 1;
    }
    request.kind = RangeRequest::Kind::Ranges;
    request.ranges = std::move(satisfiable);
    return request;
}

AssetPath asset_path(std::string_view uri) {
    AssetPath result;
    // Cut before decoding, so that an encoded "%3F" or "%23" remains part of a file name.
    auto const cut = uri.find_first_of("?#");
    if (cut != std::string_view::npos) uri = uri.substr(0, cut);
    auto const prefix = fmt::format("{}://localhost/", kAssetScheme);
    if (!uri.starts_with(prefix)) {
        result.path = std::string(uri);
        result.invalid_reason = "not an asset address of this application";
        return result;
    }
    result.path = percent_decode(uri.substr(prefix.size()));
    // open() stops at the first NUL, while the scope would have judged the longer text.
    if (result.path.find('\0') != std::string::npos) {
        result.invalid_reason = "the path holds a NUL byte";
    } else if (!result.path.starts_with('/')) {
        result.invalid_reason = "the path is not absolute";
    } else {
        std::string_view rest = result.path;
        while (!rest.empty()) {
            auto const slash = rest.find('/');
            auto const part = rest.substr(0, slash);
            if (part == "..") {
                result.invalid_reason = "the path leaves its folder with \"..\"";
                break;
            }
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
    }
    return result;
}

AssetResponse answer_asset_request(AssetScope const& scope, std::string_view uri,
                                   std::optional<std::string_view> range_header) {
    auto const decoded = asset_path(uri);
    if (!decoded.invalid_reason.empty()) {
        asset_log().error("asset protocol path \"{}\" is not valid: {}", decoded.path, decoded.invalid_reason);
        return refused(403);
    }
    auto const& path = decoded.path;
    if (!scope.permits(path)) {
        asset_log().error("asset protocol not configured to allow the path: {}", path);
        return refused(403);
    }

    // Non-blocking, so a FIFO without a writer cannot hold a blocking-pool thread (which database
    // jobs share) in open(); the type is checked on the descriptor, so what is read is what was
    // checked. A link could lead out of a narrower scope, so there the last component must not be one.
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (!scope.permits_everything()) flags |= O_NOFOLLOW;
    int const fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        // Saved first, since logging may change errno.
        int const error = errno;
        // ELOOP is what O_NOFOLLOW reports when the last component is a symbolic link. Errors not
        // listed here are answered 404.
        if (error == EACCES || error == EPERM || error == ELOOP) {
            asset_log().error("Missing OS permission to access path \"{}\": {}", path, std::strerror(error));
            return refused(403);
        }
        asset_log().error("File does not exist at path: {}", path);
        return refused(404);
    }
    // Owns the descriptor from here on, so every return below closes it unless it is moved into
    // the response. `fd` stays usable for reading as long as `file` holds it.
    OpenFile file(fd);
    struct stat info{};
    if (::fstat(fd, &info) != 0) {
        asset_log().error("File does not exist at path: {}", path);
        return refused(404);
    }
    if (!S_ISREG(info.st_mode)) {
        asset_log().error("Missing OS permission to access path \"{}\": not a regular file", path);
        return refused(403);
    }
    // Ranges, Content-Range and the full length are all computed from this one size.
    auto const length = static_cast<std::uint64_t>(info.st_size);

    auto head = read_at(fd, 0, std::min<std::uint64_t>(length, kSniffBytes));
    if (!head) {
        asset_log().error("Missing OS permission to access path \"{}\": {}", path, head.error().message);
        return refused(403);
    }
    AssetResponse response;
    response.content_type = front_end_mime_type(path, *head, "application/octet-stream");
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
    response.headers.emplace_back("Accept-Ranges", "bytes");

    // A missing header gives the default request, whose kind is Ignored, and so takes the same
    // path as one that is not understood.
    auto const range = range_header ? parse_range_header(*range_header, length) : RangeRequest{};
    switch (range.kind) {
        case RangeRequest::Kind::Ignored:
            response.length = length;
            response.body = std::move(file);
            return response;
        case RangeRequest::Kind::Unsatisfiable: {
            auto answer = refused(416);
            answer.headers.emplace_back("Content-Range", fmt::format("bytes */{}", length));
            return answer;
        }
        case RangeRequest::Kind::Ranges:
            break;
    }

    response.status = 206;
    if (range.ranges.size() == 1) {
        auto const& only = range.ranges.front();
        auto bytes = read_at(fd, only.first, only.last - only.first + 1);
        if (!bytes) {
            asset_log().error("Missing OS permission to access path \"{}\": {}", path, bytes.error().message);
            return refused(403);
        }
        response.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", only.first, only.last, length));
        response.length = bytes->size();
        response.body = std::move(*bytes);
        return response;
    }

    // The parts are not searched for the boundary; 16 random bytes make it practically impossible
    // for file data to contain it.
    unsigned char random[16];
    randombytes_buf(random, sizeof random);
    auto const boundary = hex_encode(std::span<std::uint8_t const>(random, sizeof random));
    std::string body;
    for (auto const& part : range.ranges) {
        auto bytes = read_at(fd, part.first, part.last - part.first + 1);
        if (!bytes) {
            asset_log().error("Missing OS permission to access path \"{}\": {}", path, bytes.error().message);
            return refused(403);
        }
        // Each part repeats the file's own content type, which is why the response's type is
        // replaced by the multipart one only after the loop. The line break added behind the data
        // belongs to the next boundary, not to the file.
        body += fmt::format("--{}\r\nContent-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n", boundary,
                            response.content_type, part.first, part.last, length);
        body += *bytes;
        body += "\r\n";
    }
    body += fmt::format("--{}--\r\n", boundary);
    response.content_type = fmt::format("multipart/byteranges; boundary={}", boundary);
    response.length = body.size();
    response.body = std::move(body);
    return response;
}

}  // namespace tavro::shell
