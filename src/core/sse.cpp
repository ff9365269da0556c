/*
 * Turns chunks into lines, and lines into events. LineReader carries the unfinished line from one
 * call to the next. EventReader passes its chunks through such a reader and hands each line to
 * take_line(), which fills the current block until a blank line makes close_block() give it out.
 * Chunks must therefore arrive in stream order, with finish() after the last.
 */
#include "core/sse.hpp"

#include <algorithm>
#include <charconv>

namespace tavro::sse {

std::vector<std::string> LineReader::feed(std::string_view chunk) {
    std::vector<std::string> lines;
    while (!chunk.empty() && !m_overflowed) {
        auto newline = chunk.find('\n');
        auto const piece = chunk.substr(0, newline);
        // Counted as received, a CR before the LF included.
        if (m_pending.size() + piece.size() > m_max_line) {
            // Checked before appending, so m_pending never grows past the limit. With a limit of 4
            // and "ab" pending, "cd\r\n" counts 2 + 3 = 5 and overflows, although the line without
            // its CR would fit.
            m_overflowed = true;
            m_pending.clear();
            m_pending.shrink_to_fit();
            break;
        }
        if (newline == std::string_view::npos) {
            m_pending.append(chunk);
            break;
        }
        m_pending.append(piece);
        chunk.remove_prefix(newline + 1);
        // The CR may have come in an earlier chunk, so strip it from the joined line, not from the piece.
        if (!m_pending.empty() && m_pending.back() == '\r') m_pending.pop_back();
        lines.push_back(std::move(m_pending));
        // A moved-from string has unspecified content, so it is cleared before the next line is
        // gathered.
        m_pending.clear();
    }
    return lines;
}

std::optional<std::string> LineReader::finish() {
    // A CR at the very end stays in the last line, since no LF followed it.
    if (m_overflowed || m_pending.empty()) return std::nullopt;
    std::string last = std::move(m_pending);
    m_pending.clear();
    return last;
}

std::optional<std::string_view> data_value(std::string_view line) {
    constexpr std::string_view kPrefix = "data:";
    if (!line.starts_with(kPrefix)) return std::nullopt;
    line.remove_prefix(kPrefix.size());
    if (line.starts_with(' ')) line.remove_prefix(1);
    return line;
}

std::vector<Event> EventReader::feed(std::string_view chunk) {
    std::vector<Event> events;
    for (auto const& line : m_lines.feed(chunk))
        take_line(line, events);
    return events;
}

std::optional<Event> EventReader::finish() {
    std::vector<Event> events;
    // The unterminated line still joins the open block, which close_block() then returns: "data:
    // a\ndata: b" gives the data "a\nb".
    if (auto last = m_lines.finish()) take_line(*last, events);
    if (!events.empty()) return std::move(events.front());
    return close_block();
}

void EventReader::take_line(std::string_view line, std::vector<Event>& out) {
    if (line.empty()) {
        if (auto event = close_block()) out.push_back(std::move(*event));
        return;
    }
    if (line.front() == ':') return;
    auto colon = line.find(':');
    auto field = line.substr(0, colon);
    std::string_view value;
    if (colon != std::string_view::npos) {
        value = line.substr(colon + 1);
        if (value.starts_with(' ')) value.remove_prefix(1);
    }
    // Set by the name alone, so a block holding only an unusable "retry:" still yields an event,
    // without retry_ms.
    if (field == "data" || field == "event" || field == "id" || field == "retry") m_has_field = true;
    if (field == "data") {
        // Decided by the flag, not by whether the data is empty: "data:" followed by "data: x"
        // gives "\nx".
        if (m_has_data) m_block.data.push_back('\n');
        m_block.data.append(value);
        m_has_data = true;
    } else if (field == "event") {
        m_block.event.assign(value);
    } else if (field == "id") {
        m_block.id.emplace(value);
    } else if (field == "retry") {
        std::int64_t ms = 0;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
        // from_chars stops at the first non-digit and accepts a leading minus. The end check
        // rejects "5s", the digit check "-5", and the error check a number too large for 64 bits;
        // each leaves retry_ms as it was.
        if (error == std::errc() && end == value.data() + value.size() && !value.empty() &&
            std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            m_block.retry_ms = ms;
        }
    }
}

std::optional<Event> EventReader::close_block() {
    std::optional<Event> event;
    if (m_has_field) event = std::move(m_block);
    // Reset even when no event results, so nothing carries over into the next block.
    m_block = Event{};
    m_has_data = false;
    m_has_field = false;
    return event;
}

}  // namespace tavro::sse
