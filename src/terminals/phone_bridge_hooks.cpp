/*
 * Turns the screen of a running agent terminal into a numbered approval question, and carries
 * prompts and answers back to that terminal through TerminalState. Detection works on rendered
 * lines: it finds the lowest option line, widens to the block above it, checks that the options
 * count up from 1, then looks upward for a question. Before an answer is typed, the screen is read
 * and parsed again, and the id hashed from question and options must equal the one the caller
 * sends. That id is what ties the two calls together, since no approval is remembered here. A
 * transcript is found by going from the buffer's record to a file on disk.
 */
#include "terminals/phone_bridge_hooks.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <system_error>

#include "core/hash.hpp"
#include "core/logging.hpp"
#include "core/unicode.hpp"
#include "memory/claude_projects.hpp"
#include "terminals/session_capture.hpp"

namespace tavro::terminals {
namespace {

// Must stay equal to the closing mark that type_remote_prompt puts behind a prompt.
constexpr std::string_view kBracketedPasteEnd = "\x1b[201~";
// Counts non-blank lines; empty rows between the question and its menu do not use it up.
constexpr std::size_t kQuestionSearchLines = 6;
// A block with a single numbered line is passed over, and the search goes on above it.
constexpr std::size_t kMinimumOptions = 2;

log::Logger& phone_hooks_log() {
    static auto& instance = log::get("terminal");
    return instance;
}

// Decodes one character of valid UTF-8 at `at`, moving past it.
char32_t phone_next_char(std::string_view text, std::size_t& at) {
    // The text has to be valid UTF-8, because the lead byte alone gives the length: a stray
    // continuation byte such as 0x80 would be taken for the start of a two-byte character.
    auto const lead = static_cast<unsigned char>(text[at]);
    int const length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Keeps the payload bits of the lead byte. For ❯ (E2 9D AF) the mask is 0x7F >> 3 = 0x0F,
    // which leaves 2; the two following bytes add six bits each and give 0x276F.
    char32_t ch = length == 1 ? lead : lead & (0x7F >> length);
    for (int i = 1; i < length && at + i < text.size(); ++i)
        ch = (ch << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    // Moves by the full length even when the last character is cut short, so callers loop while
    // `at` is below the size rather than until it equals it.
    at += static_cast<std::size_t>(length);
    return ch;
}

// Counts code points, not bytes: "é" counts once though it takes two bytes. Needs valid UTF-8, as
// phone_next_char does.
std::size_t phone_char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size();) {
        phone_next_char(text, at);
        ++count;
    }
    return count;
}

bool phone_blank(std::string_view line) { return unicode::trim(line).empty(); }

// The block's options, or none when the block is not a menu in sequence.
struct PhoneBlock {
    std::vector<TerminalApprovalOption> options{};
    // Index into the screen's lines, not into the block; it means nothing while `options` is
    // empty.
    std::size_t first_option = 0;
};

// Reads the lines from `start` to `last`, both included. Lines before the first option are
// skipped, an indented line after an option continues its label, and any other line after an
// option makes the whole block no menu.
std::optional<PhoneBlock> phone_read_block(std::vector<std::string> const& lines, std::size_t start, std::size_t last) {
    PhoneBlock block;
    for (std::size_t i = start; i <= last; ++i) {
        std::string const& line = lines[i];
        if (auto option = parse_approval_option(line)) {
            // With one option stored the next number must be 2. A list whose first visible number
            // is 2, for example because its top has scrolled away, is refused as a whole.
            if (option->first != block.options.size() + 1) return std::nullopt;
            if (block.options.empty()) block.first_option = i;
            // The id is made anew from the number, so "01. Yes" gets the id "1".
            block.options.push_back({std::to_string(option->first), std::move(option->second)});
            continue;
        }
        if (block.options.empty()) continue;  // the question area
        // A label wrapped by the screen is joined again: "1. Yes, and do not" followed by "   ask
        // again" gives "Yes, and do not ask again".
        if ((line.starts_with(' ') || line.starts_with('\t')) && !phone_blank(line)) {
            block.options.back().label += " " + unicode::trim(line);
            continue;
        }
        return std::nullopt;
    }
    return block;
}

// Starts just above the first option and may go past the blank line that ended the block, so a
// question set apart from its menu is found too. The nearest match wins and is returned trimmed.
std::optional<std::string> phone_find_question(std::vector<std::string> const& lines, std::size_t first_option) {
    std::size_t examined = 0;
    for (std::size_t i = first_option; i-- > 0 && examined < kQuestionSearchLines;) {
        std::string trimmed = unicode::trim(lines[i]);
        if (trimmed.empty()) continue;
        ++examined;
        if (is_approval_question(trimmed)) return trimmed;
    }
    return std::nullopt;
}

// Looks for "trust" plus one of four words anywhere in the lower-cased question and labels taken
// together. "Do you trust this folder?" matches; "trust" without one of the four words does not.
bool phone_is_trust_prompt(std::string_view question, std::vector<TerminalApprovalOption> const& options) {
    std::string text(question);
    for (auto const& option : options) {
        text += " " + option.label;
    }
    text = unicode::to_lower(text);
    if (text.find("trust") == std::string::npos) return false;
    return std::ranges::any_of(std::array<std::string_view, 4>{"folder", "directory", "files", "contents"},
                               [&](std::string_view word) { return text.find(word) != std::string::npos; });
}

}  // namespace

// ordered_json writes the keys in the order they are set here. An unknown agent session id goes
// out as null, so the key is present in both cases.
nlohmann::ordered_json dadod_terminal_session_json(DadodTerminalSession const& session) {
    nlohmann::ordered_json out;
    out["sessionId"] = session.session_id;
    out["agentType"] = session.agent_type;
    out["cwd"] = session.cwd;
    out["title"] = session.title;
    out["agentSessionId"] =
        session.agent_session_id ? nlohmann::ordered_json(*session.agent_session_id) : nlohmann::ordered_json(nullptr);
    out["launchMode"] = session.launch_mode == TerminalLaunchMode::Yolo ? "yolo" : "normal";
    out["createdAt"] = session.created_at;
    return out;
}

// Options keep their order on the screen. requestId and optionId are the two values that
// dadod_terminal_respond_to_approval later compares with a fresh reading.
nlohmann::ordered_json terminal_approval_json(TerminalApproval const& approval) {
    nlohmann::ordered_json out;
    out["requestId"] = approval.request_id;
    out["question"] = approval.question;
    auto options = nlohmann::ordered_json::array();
    for (auto const& option : approval.options) {
        nlohmann::ordered_json item;
        item["optionId"] = option.option_id;
        item["label"] = option.label;
        options.push_back(std::move(item));
    }
    out["options"] = std::move(options);
    return out;
}

// Works in two passes, first the paste marks and then the control characters. The text is made
// valid UTF-8 before both, since phone_next_char relies on it.
std::string sanitize_remote_prompt(std::string_view text) {
    std::string const valid = unicode::to_valid_utf8(text);
    std::string unmarked;
    // The marks have to go before the controls: with the escape character dropped first, the
    // search would no longer match and a visible "[201~" would be left in the prompt.
    for (std::size_t at = 0; at < valid.size();) {
        std::size_t const mark = valid.find(kBracketedPasteEnd, at);
        unmarked.append(valid, at, mark == std::string::npos ? std::string::npos : mark - at);
        if (mark == std::string::npos) break;
        at = mark + kBracketedPasteEnd.size();
    }
    std::string out;
    for (std::size_t at = 0; at < unmarked.size();) {
        std::size_t const start = at;
        char32_t const ch = phone_next_char(unmarked, at);
        // Covers the C0 controls, DEL and the C1 range. Carriage return is among them, so "a\r\nb"
        // becomes "a\nb" and a carriage return inside the prompt cannot submit it halfway.
        bool const control = ch < 0x20 || (ch >= 0x7F && ch <= 0x9F);
        if (control && ch != U'\t' && ch != U'\n') continue;
        out.append(unmarked, start, at - start);
    }
    return out;
}

bool is_approval_question(std::string_view line) {
    if (line.empty()) return false;
    if (line.back() == '?') return true;
    // Without a closing question mark a line needs more than five characters and one of the
    // opening phrases below, in any letter case.
    if (phone_char_count(line) <= 5) return false;
    std::string const lower = unicode::to_lower(line);
    return lower.starts_with("do you want") || lower.starts_with("would you like") ||
           lower.starts_with("allow codex to run") || lower.starts_with("allow ");
}

// Skips blanks and selection marks, then wants digits, a '.' or ')' and a label. No blank is
// needed before the label: "1.Yes" gives 1 and "Yes".
std::optional<std::pair<std::uint32_t, std::string>> parse_approval_option(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size()) {
        if (line[at] == ' ' || line[at] == '\t' || line[at] == '*' || line[at] == '>') {
            ++at;
        } else if (line.substr(at).starts_with("\u276F") || line.substr(at).starts_with("\u203A")) {
            // Both arrow characters take three bytes in UTF-8.
            at += 3;
        } else {
            break;
        }
    }
    std::size_t const digits = at;
    std::uint64_t number = 0;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
        number = number * 10 + static_cast<std::uint64_t>(line[at] - '0');
        // Tested after each digit, so the value is at most 0xFFFFFFFF before the next step and the
        // 64-bit product cannot overflow, however long the row of digits is.
        if (number > 0xFFFFFFFFu) return std::nullopt;
        ++at;
    }
    // Refuses a line without digits, one that ends right behind them, and the number 0. The end
    // test also has to come before line[at] is read below.
    if (at == digits || at == line.size() || number == 0) return std::nullopt;
    if (line[at] != '.' && line[at] != ')') return std::nullopt;
    std::string label = unicode::trim(line.substr(at + 1));
    if (label.empty()) return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(number), std::move(label)};
}

// Ids are compared for equality when an answer arrives, so a changed question, number or label
// gives, hash collisions aside, another id and the late answer is refused.
std::string terminal_approval_request_id(std::string_view question,
                                         std::vector<TerminalApprovalOption> const& options) {
    std::string bytes(question);
    // The byte 0xFF occurs in no valid UTF-8 text, so ending each field with it keeps neighbouring
    // fields from running together.
    bytes.push_back('\xff');
    for (auto const& option : options) {
        bytes += option.option_id;
        bytes.push_back('\xff');
        bytes += option.label;
        bytes.push_back('\xff');
    }
    return fmt::format("terminal-approval-{:x}", siphash13(std::string_view(bytes)));
}

std::optional<TerminalApproval> detect_terminal_approval(std::vector<std::string> const& lines) {
    std::size_t search_end = lines.size();
    while (search_end > 0) {
        // The lowest option line above search_end.
        std::size_t last = search_end;
        while (last > 0 && !parse_approval_option(lines[last - 1]))
            --last;
        // Up to here `last` is one past the option line, so 0 means that no option line is left.
        if (last == 0) return std::nullopt;
        --last;
        std::size_t start = last;
        while (start > 0 && !phone_blank(lines[start - 1]))
            --start;
        auto block = phone_read_block(lines, start, last);
        std::optional<std::string> question{};
        if (block && block->options.size() >= kMinimumOptions)
            question = phone_find_question(lines, block->first_option);
        if (!question) {
            if (start == 0) return std::nullopt;
            // Goes on above the rejected block. This drops at least the option line just tried, so
            // the loop comes to an end.
            search_end = start;
            continue;
        }
        // A trust prompt ends the search altogether, so that an older menu higher on the screen is
        // not reported in its place.
        if (phone_is_trust_prompt(*question, block->options)) return std::nullopt;
        // The id must be the first member set: the initialisers run in order, and the next two
        // move the question and the options away.
        return TerminalApproval{.request_id = terminal_approval_request_id(*question, block->options),
                                .question = std::move(*question),
                                .options = std::move(block->options)};
    }
    return std::nullopt;
}

// all_buffers hands out copies, so the texts can be moved out of them without touching the table.
// A broken table lock gives a warning and an empty list.
std::vector<DadodTerminalSession> dadod_terminal_sessions(TerminalState& state) {
    auto buffers = state.all_buffers();
    if (!buffers) {
        phone_hooks_log().warn("[Terminal] Failed to lock buffers while listing Dadod terminal sessions");
        return {};
    }
    std::vector<DadodTerminalSession> out;
    for (auto& info : *buffers) {
        // The last two tests also guard the dereferences of cli_kind and cwd below.
        if (info.status != TerminalStatus::Running || !info.cli_kind || !info.cwd) continue;
        out.push_back({.session_id = std::move(info.id),
                       .agent_type = *info.cli_kind == TerminalCliKind::Claude ? "claude-code" : "codex",
                       .cwd = std::move(*info.cwd),
                       .title = std::move(info.title),
                       .agent_session_id = std::move(info.session_id),
                       .launch_mode = info.launch_mode,
                       .created_at = info.created_at,
                       .profile_id = std::move(info.profile_id)});
    }
    return out;
}

Result<std::string> dadod_terminal_submit_prompt(TerminalState& state, std::string_view buffer_id,
                                                 std::string_view prompt) {
    std::string sanitized = sanitize_remote_prompt(prompt);
    // Tested after cleaning, because a text made of control characters alone is not empty before
    // it.
    if (phone_blank(sanitized)) return fail("prompt is empty after sanitization");
    TRY(state.type_remote_prompt(buffer_id, sanitized));
    return sanitized;
}

// The snapshot is a copy, so it is parsed with no lock held. A buffer that is unknown, has ended
// or runs no agent gives none.
std::optional<TerminalApproval> dadod_terminal_pending_approval(TerminalState& state, std::string_view buffer_id) {
    auto screen = state.running_agent_screen(buffer_id);
    if (!screen) return std::nullopt;
    return detect_terminal_approval(rendered_grid_lines(*screen));
}

// The option number is sent as it stands, with no line end behind it.
Result<void> dadod_terminal_respond_to_approval(TerminalState& state, std::string_view buffer_id,
                                                std::string_view request_id, std::string_view option_id) {
    auto pending = dadod_terminal_pending_approval(state, buffer_id);
    if (!pending) return fail("no approval is pending on this terminal");
    if (pending->request_id != request_id) return fail("the approval prompt changed before the answer arrived");
    // Ties the text that will be typed to a number shown in the fresh reading.
    if (std::ranges::none_of(pending->options, [&](auto const& option) { return option.option_id == option_id; })) {
        return fail("approval option was not offered");
    }
    return state.write_approval_answer(buffer_id, option_id);
}

std::optional<std::filesystem::path> dadod_terminal_transcript_path(TerminalState& state, std::string_view buffer_id) {
    auto info = state.find_any(buffer_id);
    if (!info || !info->cli_kind || !info->cwd || !info->session_id) return std::nullopt;
    // The id becomes part of a path or is matched against file names, so only a UUID in normal
    // form goes further.
    auto id = canonical_session_uuid(*info->session_id);
    if (!id) return std::nullopt;
    if (*info->cli_kind == TerminalCliKind::Codex) {
        auto root = codex_sessions_root();
        if (!root) return std::nullopt;
        auto files = codex_transcripts_for_session(*root, *id);
        if (files.empty()) return std::nullopt;
        // Several files may carry the same session id; the first one in listing order is taken.
        return files.front();
    }
    auto root = memory::claude_projects_root();
    if (!root) return std::nullopt;
    auto path = memory::session_jsonl_path(*root, *info->cwd, *id);
    std::error_code error;
    // The overload with an error code does not throw; a missing file and an unreadable folder both
    // come out as false.
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    return path;
}

}  // namespace tavro::terminals
