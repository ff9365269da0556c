#pragma once
// The "asset" scheme: local files for the page, addressed as
// "asset://localhost/" + the absolute path percent-encoded as one URI component. A picture or a
// recording that a command returned as a path is shown this way. No GTK here: the web view's
// handler calls answer_asset_request() on the blocking pool (it opens and reads files) and hands
// the result to WebKit on the main thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/front_end.hpp"

namespace tavro::shell {

inline constexpr std::string_view kAssetScheme = "asset";
// Each range of a partial answer is cut to this many bytes, so a player seeking through a long
// recording never makes the shell hold more than this per range.
inline constexpr std::uint64_t kMaxRangeBytes = 1'024'000;
// A range header asking for more ranges than this is answered 416: each range costs a read and a
// multipart section, and no player asks for more than a few.
inline constexpr std::size_t kMaxRanges = 16;

// Which paths the page may read. Patterns are globs over the absolute path: "*" and "?" stay
// within one folder, "**" crosses folders. A denied path loses over an allowed one.
struct AssetScope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;

    bool permits(std::string_view path) const;
    // Whether every path is in scope ("**" allowed, nothing denied): then no link can lead out of
    // it, and links are followed.
    bool permits_everything() const;
};

bool glob_match(std::string_view pattern, std::string_view path);

// One byte range, both ends included.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool operator==(ByteRange const&) const = default;
};

// A "range" header against a file of `length` bytes.
struct RangeRequest {
    enum class Kind {
        Ignored,        // not a bytes range we understand: answer the whole file
        Unsatisfiable,  // 416: no range within the file, or more than kMaxRanges ranges
        Ranges,         // 206 with `ranges`, each already cut to kMaxRangeBytes
    };
    Kind kind = Kind::Ignored;
    std::vector<ByteRange> ranges;
};
RangeRequest parse_range_header(std::string_view header, std::uint64_t length);

// The decoded path of an asset URI, or the reason it is not valid (relative, "..", NUL byte, or
// another scheme or host).
struct AssetPath {
    std::string path;
    std::string invalid_reason;  // empty when valid
};
AssetPath asset_path(std::string_view uri);

// A whole file handed over as an open descriptor, so what is sent is what was checked.
class OpenFile {
public:
    OpenFile() = default;
    explicit OpenFile(int fd) : m_fd(fd) {}
    ~OpenFile();
    OpenFile(OpenFile&& other) noexcept : m_fd(other.release()) {}
    OpenFile& operator=(OpenFile&& other) noexcept;
    OpenFile(OpenFile const&) = delete;
    OpenFile& operator=(OpenFile const&) = delete;

    int get() const { return m_fd; }
    int release() {
        int const fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd = -1;
};

struct AssetResponse {
    int status = 200;
    Headers headers;
    std::string content_type;
    std::uint64_t length = 0;  // of the body, whichever form it has
    std::variant<std::string, OpenFile> body;
};

// Answers one request; blocking (opens, stats and reads the file). Statuses: 403 for a path that
// is not valid or outside the scope, that the user may not read, or that is no regular file (a
// folder, a FIFO, a device; with a narrower scope than everything, also a symbolic link); 404 for
// a missing file; 206 for a satisfiable range (one range with content-range, several as
// multipart/byteranges); 416 with "bytes */{length}" for an unsatisfiable one; else 200 with the
// whole file. The open never waits: a FIFO without a writer is refused, not read.
AssetResponse answer_asset_request(AssetScope const& scope, std::string_view uri,
                                   std::optional<std::string_view> range_header);

}  // namespace tavro::shell
