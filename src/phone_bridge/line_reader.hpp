#pragma once
// The bridge's line framing on its standard output and standard error: bytes in, in whatever
// pieces the pipe gives them, whole lines out. A line holds at most 1 MiB before its line feed;
// past that it is dropped up to and including its line feed and reported once as too large, so a
// child cannot make us hold more than that per stream. A last line without a line feed is a line.
//
// (The MCP reader frames lines too, but it blocks on a pipe it owns and fails the read for a long
// line; the bridge's reader is fed by an asynchronous read and reports the long line and a line
// that is not UTF-8 as outcomes of their own, and the reader goes on.)
//
// Threads: one reader per stream, used by one task.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::phone_bridge {

inline constexpr std::size_t kMaxSupervisorLine = 1024 * 1024;
inline constexpr std::size_t kSupervisorReadBuffer = 8192;

struct LineOutcome {
    enum class Kind { Line, TooLarge, NotUtf8 };
    Kind kind = Kind::Line;
    std::string text;  // the line without its line feed, for Kind::Line
};

class BoundedLineReader {
public:
    explicit BoundedLineReader(std::size_t max_line = kMaxSupervisorLine) : m_max(max_line) {}

    // Takes the next bytes of the stream.
    void push(std::string_view bytes);
    // The next complete line, or nothing until more bytes come.
    std::optional<LineOutcome> next();
    // At the end of the stream: the last line without a line feed, if any (then nothing).
    std::optional<LineOutcome> finish();

private:
    LineOutcome take_line();

    std::size_t m_max;
    std::string m_pending;  // bytes pushed but not yet framed
    std::size_t m_offset = 0;
    std::string m_line;  // the line being collected
    bool m_over = false;
};

}  // namespace tavro::phone_bridge
