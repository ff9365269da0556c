/*
 * Cuts a byte stream into lines by moving pushed bytes into a line buffer that survives between
 * calls, so a line may span many pushes.
 */
#include "phone_bridge/line_reader.hpp"

#include <utility>

#include "core/unicode.hpp"

namespace tavro::phone_bridge {

void BoundedLineReader::push(std::string_view bytes) {
    // Bytes already framed are dropped once per push, not once per line.
    if (m_offset > 0) {
        m_pending.erase(0, m_offset);
        m_offset = 0;
    }
    m_pending.append(bytes);
}

LineOutcome BoundedLineReader::take_line() {
    bool const over = std::exchange(m_over, false);
    std::string line = std::exchange(m_line, {});
    // Checked first, as an over-long line's text was already discarded.
    if (over) return {LineOutcome::Kind::TooLarge, {}};
    if (!unicode::is_valid_utf8(line)) return {LineOutcome::Kind::NotUtf8, {}};
    return {LineOutcome::Kind::Line, std::move(line)};
}

std::optional<LineOutcome> BoundedLineReader::next() {
    std::string_view available(m_pending);
    available.remove_prefix(m_offset);
    auto const feed = available.find('\n');
    auto const piece = available.substr(0, feed);
    // Collect what fits; once the line passes the limit its bytes are only counted away.
    if (!m_over) {
        // A line of exactly m_max bytes still fits.
        if (m_line.size() + piece.size() > m_max) {
            m_over = true;
            m_line.clear();
            m_line.shrink_to_fit();
        } else {
            m_line.append(piece);
        }
    }
    if (feed == std::string_view::npos) {
        m_pending.clear();
        m_offset = 0;
        return std::nullopt;
    }
    m_offset += feed + 1;
    return take_line();
}

// Returns one line per call, so call it until it gives nothing.
std::optional<LineOutcome> BoundedLineReader::finish() {
    while (true) {
        auto line = next();
        if (!line) break;
        return line;
    }
    if (m_line.empty() && !m_over) return std::nullopt;
    return take_line();
}

}  // namespace tavro::phone_bridge
