#pragma once
// The answer of every one-shot child (shell line, skill script, diagnostic probe) and the bounded
// capture of its two output streams.
// Thread rules: plain values; one capture belongs to the one reader that feeds it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/process.hpp"

namespace tavro::shell_exec {

// Bytes of text per stream that an answer carries before the truncation marker.
inline constexpr std::size_t kOutputCapBytes = 50'000;

struct CommandResult {
    std::string stdout_text;
    std::string stderr_text;
    std::optional<int> exit_code;  // none: ended by a signal, or timed out
    bool timed_out = false;

    bool operator==(CommandResult const&) const = default;
};

// {"stdout", "stderr", "exit_code", "timed_out"}, in that order.
nlohmann::ordered_json command_result_json(CommandResult const& result);

// Text of at most kOutputCapBytes unchanged; a longer one cut at the last character boundary at or
// before that byte, then "\n\n[Truncated: output was {} bytes]" with the uncut length.
std::string truncate_output(std::string_view text);

// One stream's valid UTF-8 text as it arrives: only its first kOutputCapBytes + 4 bytes are kept
// (enough to find the cut's character boundary) and the rest is counted, so a child that writes
// gigabytes costs no memory, and finish() answers exactly what truncate_output of the whole text
// would.
class CappedText {
public:
    void append(std::string_view valid_utf8) { m_cap.append(valid_utf8); }
    // `prefix` goes in front of the text before the cut (the time-out line of a streamed answer).
    std::string finish(std::string_view prefix = {}) const;
    std::size_t total_bytes() const { return m_cap.total_bytes(); }

private:
    OutputCap m_cap{kOutputCapBytes + 4, OutputCap::Keep::Head};
};

// Raw bytes in, decoded as UTF-8 with each invalid sequence replaced by U+FFFD, into a CappedText.
// A sequence split between two reads is held back until its rest arrives, so the decoded text is
// the same as decoding the whole stream at once.
class LossyCapture {
public:
    void feed(std::string_view bytes);
    // End of stream: a held incomplete sequence becomes U+FFFD.
    void end();
    CappedText const& text() const { return m_text; }

private:
    CappedText m_text;
    std::string m_held;
};

}  // namespace tavro::shell_exec
