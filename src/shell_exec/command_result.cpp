/*
 * Decodes and bounds a child's output text and puts the finished result into JSON. LossyCapture
 * takes raw reads, holds back a character split between two of them and appends the decoded rest
 * to a CappedText, whose finish() builds the final string. Held bytes reach the text only through
 * a later feed() or end(), so end() has to come before finish().
 */
#include "shell_exec/command_result.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/unicode.hpp"

namespace tavro::shell_exec {

namespace {

// Length of a trailing start of a UTF-8 sequence that more bytes could still complete (0 to 3).
// Anything else at the end (a whole character, an invalid byte) is decoded now.
std::size_t incomplete_utf8_tail(std::string_view bytes) {
    std::size_t const size = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
        auto const lead = static_cast<unsigned char>(bytes[size - back]);
        if ((lead & 0xC0) == 0x80) continue;
        std::size_t need = 0;
        if (lead >= 0xC2 && lead <= 0xDF) need = 2;
        if (lead >= 0xE0 && lead <= 0xEF) need = 3;
        if (lead >= 0xF0 && lead <= 0xF4) need = 4;
        // Bytes E2 82 give back 2 and need 3, so both are held; C3 A9 gives need 2 and is whole.
        // An invalid lead leaves need at 0 and also ends here.
        if (need <= back) return 0;
        if (back >= 2) {
            auto const second = static_cast<unsigned char>(bytes[size - back + 1]);
            unsigned char low = 0x80;
            unsigned char high = 0xBF;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
            // E0 80 or ED A0 can't begin a valid character whatever follows, so there is nothing
            // to wait for.
            if (second < low || second > high) return 0;
        }
        return back;
    }
    return 0;
}

std::string truncated_form(std::string_view kept, std::size_t total) {
    auto const cut = unicode::utf8_prefix_length(kept, kOutputCapBytes);
    return fmt::format("{}\n\n[Truncated: output was {} bytes]", kept.substr(0, cut), total);
}

}  // namespace

nlohmann::ordered_json command_result_json(CommandResult const& result) {
    nlohmann::ordered_json out;
    out["stdout"] = result.stdout_text;
    out["stderr"] = result.stderr_text;
    out["exit_code"] = result.exit_code ? nlohmann::ordered_json(*result.exit_code) : nlohmann::ordered_json(nullptr);
    out["timed_out"] = result.timed_out;
    return out;
}

std::string truncate_output(std::string_view text) {
    if (text.size() <= kOutputCapBytes) return std::string(text);
    return truncated_form(text, text.size());
}

std::string CappedText::finish(std::string_view prefix) const {
    auto kept = std::string(prefix) + m_cap.text();
    // Counts what the stream wrote, not what was kept. A 10-byte prefix before 49,995 bytes makes
    // 50,005, so the prefix alone can push a text over the cap.
    auto const total = prefix.size() + m_cap.total_bytes();
    if (total <= kOutputCapBytes) return kept;
    return truncated_form(kept, total);
}

void LossyCapture::feed(std::string_view bytes) {
    if (bytes.empty()) return;
    std::string joined;
    if (!m_held.empty()) {
        joined = std::move(m_held) + std::string(bytes);
        m_held.clear();
        // The view now points into joined, which is declared outside this block so that it
        // outlives it.
        bytes = joined;
    }
    auto const tail = incomplete_utf8_tail(bytes);
    m_text.append(unicode::to_valid_utf8(bytes.substr(0, bytes.size() - tail)));
    m_held.assign(bytes.substr(bytes.size() - tail));
}

void LossyCapture::end() {
    if (m_held.empty()) return;
    m_text.append(unicode::to_valid_utf8(m_held));
    m_held.clear();
}

}  // namespace tavro::shell_exec
