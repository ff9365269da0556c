#pragma once
// Server-sent events, read incrementally: feed the body as the HTTP client delivers it, split anywhere
// (inside a line, between CR and LF, inside a UTF-8 character), and take the lines or events it completes.
// Plain value types, no threads: each stream owns its reader.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::sse {

// The marker that ends an OpenAI-style completion stream ("data: [DONE]").
inline constexpr std::string_view kDoneMarker = "[DONE]";

// The longest line (and the longest block of a reader that keeps one) a stream may send: a server
// that never ends one would otherwise grow memory for ever, and the idle limit never fires while
// bytes keep coming.
inline constexpr std::size_t kMaxLineBytes = std::size_t{8} * 1024 * 1024;
inline constexpr std::string_view kLineTooLongText = "Stream line passed the 8 MiB limit";

// Cuts bytes into lines at LF. A CR right before the LF is dropped (CRLF → LF), also when the chunk
// boundary falls between the two; a lone CR stays in the line. A line longer than `max_line` is
// never kept: the reader is then overflowed for good and completes no more lines.
class LineReader {
public:
    explicit LineReader(std::size_t max_line = kMaxLineBytes) : m_max_line(max_line) {}
    // The lines `chunk` completed, without their line ends; those before an over-long one only.
    std::vector<std::string> feed(std::string_view chunk);
    // At the end of the body: the unterminated last line, if any bytes are left.
    std::optional<std::string> finish();
    // A line passed the limit: the stream is to end with kLineTooLongText, nothing cut silently.
    bool overflowed() const { return m_overflowed; }

private:
    std::string m_pending;
    std::size_t m_max_line;
    bool m_overflowed = false;
};

struct Event {
    std::string event;                     // the "event:" name; empty when the block had none
    std::string data;                      // every "data:" line of the block, joined with "\n"
    std::optional<std::string> id;         // the last "id:" of the block
    std::optional<std::int64_t> retry_ms;  // "retry:" when it is all digits

    bool is_done() const { return data == kDoneMarker; }
    bool operator==(Event const&) const = default;
};

// The value of a "data:" line: after "data:", without one leading space. Nothing for other lines.
std::optional<std::string_view> data_value(std::string_view line);

// Groups lines into events: a blank line ends a block; ":" lines are comments; a field without ":" has
// an empty value; one space after the ":" is dropped; unknown fields are ignored. A block without any
// known field (only comments, a keep-alive) yields no event; one with only "id:" or "retry:" does, so a
// resuming reader sees the id.
class EventReader {
public:
    std::vector<Event> feed(std::string_view chunk);
    // At the end of the body: the block that had no closing blank line, if it carried anything.
    std::optional<Event> finish();
    // A line passed kMaxLineBytes (see LineReader).
    bool overflowed() const { return m_lines.overflowed(); }

private:
    void take_line(std::string_view line, std::vector<Event>& out);
    std::optional<Event> close_block();

    LineReader m_lines;
    Event m_block;
    bool m_has_data = false;
    bool m_has_field = false;
};

}  // namespace tavro::sse
