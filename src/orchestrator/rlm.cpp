/*
 * Does the size arithmetic for requests that may not fit a model, and the cutting that follows
 * from it. A limit guessed from the model's name feeds every threshold: needs_rlm compares prompt
 * and attachments with it, and trim_history keeps the newest messages that fit beside them.
 * split_content_and_question and split_at_budget divide an oversized prompt into question and
 * overlapping sections. Sizes are called chars but count UTF-8 bytes, so accented or non-Latin
 * text weighs more than its letters. Apart from logging, the functions depend only on their
 * arguments.
 */
#include "orchestrator/rlm.hpp"

#include <nlohmann/json.hpp>
#include <unordered_map>
#include "core/logging.hpp"
#include "core/unicode.hpp"

namespace tavro::orchestrator::rlm {
namespace {

log::Logger& rlm_sizing_log() {
    static log::Logger& logger = log::get("orchestrator");
    return logger;
}

// Rounds down to a whole number; 0.85 of 800,000 gives 680,000.
std::uint64_t fraction_of(std::uint64_t limit, double fraction) {
    return static_cast<std::uint64_t>(static_cast<double>(limit) * fraction);
}

// The part after the last "/" or ":", up to its first "-", "." or "_".
std::string_view family_word(std::string_view model) {
    // "vendor/sonnet-4" gives "sonnet", while "vendor/claude-sonnet-4" gives "claude". Without a
    // separator the whole name is the word.
    auto const slash = model.find_last_of("/:");
    std::string_view tail = slash == std::string_view::npos ? model : model.substr(slash + 1);
    return tail.substr(0, tail.find_first_of("-._"));
}

// Only string content is measured; a message whose content is an array, null or absent counts as
// 0.
std::uint64_t text_content_size(nlohmann::json const& message) {
    if (!message.is_object()) return 0;
    auto const content = message.find("content");
    if (content == message.end() || !content->is_string()) return 0;
    return content->get_ref<std::string const&>().size();
}

bool has_role(nlohmann::json const& message, std::string_view role) {
    if (!message.is_object()) return false;
    auto const found = message.find("role");
    return found != message.end() && found->is_string() && found->get_ref<std::string const&>() == role;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Where the section that starts at `text` ends (the whole window when nothing better is found).
std::size_t section_cut(std::string_view text, std::size_t budget) {
    // The cut must not split a character, so the window can be a few bytes shorter than the
    // budget, or 0 when the first character does not fit.
    std::size_t const window = unicode::utf8_prefix_length(text, budget);
    std::size_t const half = budget / 2;
    std::string_view const in_window = text.substr(0, window);
    // Looks for the first line in the second half that opens with "#" or a digit, and cuts just
    // before it, so a heading or numbered item starts the next section. With a budget of 100, a
    // newline at 60 gives 61; one at 40 is passed over, as it would leave a short section.
    for (std::size_t at = in_window.find('\n', half); at != std::string_view::npos && at + 1 < window;
         at = in_window.find('\n', at + 1)) {
        char const next = in_window[at + 1];
        if (next == '#' || is_ascii_digit(next)) return at + 1;
    }
    // The order is a preference: a paragraph break at 70 wins over a sentence end at 95 and gives
    // a cut at 72. The separator stays with the section it ends.
    for (std::string_view separator : {"\n\n", "\n", ". ", "! ", "? "}) {
        auto const at = in_window.rfind(separator);
        if (at != std::string_view::npos && at >= half) return at + separator.size();
    }
    return window;
}

}  // namespace

// The first match decides. The family word catches short names such as "opus-4" and must match
// entirely, so "magnum-opus" falls through to the default.
std::uint64_t model_context_limit_chars(std::string_view model) {
    if (model.contains("gemini-1.5") || model.contains("gemini-2") || model.contains("gemini-3")) return 4'000'000;
    if (model.contains("claude")) return 800'000;
    auto const family = family_word(model);
    if (family == "sonnet" || family == "opus" || family == "haiku" || family == "fable") return 800'000;
    if (model.contains("gpt-4")) return 512'000;
    return 400'000;
}

std::uint64_t image_chars_estimate(std::vector<ImageAttachment> const& images) {
    std::uint64_t total = 0;
    for (auto const& image : images) {
        std::string_view const type = image.mime_type;
        bool const counts = type.starts_with("text/") || type == "application/pdf" || type.contains("javascript") ||
                            type.contains("json");
        // Four base64 characters carry three bytes, so 4,000 count as 3,000. Multiplying first
        // keeps the fraction until the final division. Other types, pictures among them, add
        // nothing.
        if (counts) total += static_cast<std::uint64_t>(image.base64.size()) * 3 / 4;
    }
    return total;
}

std::uint64_t oversize_threshold(std::string_view model) { return fraction_of(model_context_limit_chars(model), 0.85); }
std::uint64_t history_reserve(std::string_view model) { return fraction_of(model_context_limit_chars(model), 0.2); }
std::uint64_t section_budget(std::string_view model) { return fraction_of(model_context_limit_chars(model), 0.45); }

// The history takes no part in the estimate. The comparison is strict: for a claude model exactly
// 680,000 is still not oversized.
bool needs_rlm(std::string_view prompt, std::vector<nlohmann::json> const& /*history*/,
               std::vector<ImageAttachment> const& images, std::string_view model) {
    std::uint64_t const threshold = oversize_threshold(model);
    std::uint64_t const estimate = prompt.size() + image_chars_estimate(images);
    rlm_sizing_log().debug("[RLM] Content estimate: {} chars vs threshold {} chars (model={})", estimate, threshold,
                           model);
    return estimate > threshold;
}

std::vector<nlohmann::json> trim_history(std::vector<nlohmann::json> const& history, std::string_view prompt,
                                         std::vector<ImageAttachment> const& images, std::string_view model) {
    std::uint64_t const limit = model_context_limit_chars(model);
    std::uint64_t const used = prompt.size() + image_chars_estimate(images) + history_reserve(model);
    // Guards the unsigned subtraction, which would wrap to a huge allowance. For a claude model
    // with a prompt of 100,000, used is 260,000 and 540,000 remain.
    std::uint64_t const available = used > limit ? 0 : limit - used;

    std::size_t first_kept = history.size();
    std::uint64_t sum = 0;
    std::uint64_t kept_chars = 0;
    // Walks back from the newest message and stops at the first that does not fit. Older ones are
    // not tried even if small, so what is kept has no gaps.
    while (first_kept > 0) {
        sum += text_content_size(history[first_kept - 1]);
        if (sum > available) break;
        kept_chars = sum;
        --first_kept;
    }
    std::vector<nlohmann::json> kept(history.begin() + static_cast<std::ptrdiff_t>(first_kept), history.end());
    // The cut may fall between a tool call and its results, so the front is repaired, which can
    // drop further messages. The count of kept chars in the log is taken before that.
    repair_tool_pairing_at_front(kept);
    if (kept.size() < history.size()) {
        rlm_sizing_log().info("[RLM] Trimmed history from {} to {} messages ({} chars kept, {} available)",
                              history.size(), kept.size(), kept_chars, available);
    }
    return kept;
}

// Removes messages from the front until the list starts with neither a tool result nor an
// assistant message whose calls lack results. It stops at the first acceptable message and checks
// nothing behind it.
void repair_tool_pairing_at_front(std::vector<nlohmann::json>& messages) {
    // The results present in what is left, counted so that dropping one from the front is cheap.
    std::unordered_map<std::string, std::size_t> results;
    for (auto const& message : messages) {
        if (!has_role(message, "tool")) continue;
        auto const id = message.find("tool_call_id");
        if (id != message.end() && id->is_string()) ++results[id->get<std::string>()];
    }
    // Only moves the index and lowers the count; the erase at the end removes everything in one
    // go, so references into the list stay valid during the loop.
    auto drop_front = [&](std::size_t& front) {
        auto const& message = messages[front];
        if (has_role(message, "tool")) {
            auto const id = message.find("tool_call_id");
            if (id != message.end() && id->is_string()) {
                auto const found = results.find(id->get<std::string>());
                if (found != results.end() && --found->second == 0) results.erase(found);
            }
        }
        ++front;
    };
    std::size_t front = 0;
    while (front < messages.size()) {
        if (has_role(messages[front], "tool")) {
            // A result at the front has lost the call it answers. Dropping an assistant message
            // below can bring its remaining results to the front, and the next round removes them
            // here.
            while (front < messages.size() && has_role(messages[front], "tool"))
                drop_front(front);
            continue;
        }
        auto const& first = messages[front];
        if (!has_role(first, "assistant")) break;
        auto const calls = first.find("tool_calls");
        if (calls == first.end() || !calls->is_array() || calls->empty()) break;
        bool paired = true;
        for (auto const& call : *calls) {
            auto const id = call.is_object() ? call.find("id") : call.end();
            // Every call needs a result: with calls A and B and a result for A only, the message
            // goes, and so does A's result if it follows.
            if (!call.is_object() || id == call.end() || !id->is_string() ||
                !results.contains(id->get_ref<std::string const&>())) {
                paired = false;
                break;
            }
        }
        if (paired) break;
        drop_front(front);
    }
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(front));
}

std::pair<std::string, std::string> split_content_and_question(std::string_view prompt) {
    std::string trimmed = unicode::trim(prompt);
    // The last blank line divides the prompt, so "text\n\nmore\n\nWhy?" gives the question "Why?"
    // and leaves the earlier paragraphs together.
    auto const blank = std::string_view(trimmed).rfind("\n\n");
    if (blank != std::string_view::npos) {
        std::string content = unicode::trim(std::string_view(trimmed).substr(0, blank));
        std::string question = unicode::trim(std::string_view(trimmed).substr(blank + 2));
        if (!content.empty() && !question.empty()) return {std::move(content), std::move(question)};
    }
    // Without a blank line the whole prompt serves as both content and question.
    return {trimmed, trimmed};
}

// The sections cover the whole text in order. Text within the budget comes back as one section,
// and empty text as one empty section.
std::vector<std::string> split_at_budget(std::string_view text, std::uint64_t budget) {
    std::vector<std::string> sections;
    std::size_t const limit = static_cast<std::size_t>(budget);
    while (text.size() > limit) {
        std::size_t cut = section_cut(text, limit);
        if (cut == 0) {
            // A budget smaller than the first character: take that character, or no section ever ends.
            unicode::next_scalar(text, cut);
        }
        sections.emplace_back(text.substr(0, cut));
        std::size_t start = cut;
        // The next section repeats the end of this one, so a passage at the cut is seen with some
        // context. Shorter sections get no overlap.
        if (cut > kSectionOverlap) {
            start = cut - kSectionOverlap;
            // Bytes of the form 10xxxxxx continue a character; stepping back to its first byte
            // keeps the next section valid UTF-8.
            while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
                --start;
            // Stepping back to 0 would remove nothing and repeat the same section forever, so the
            // overlap is given up.
            if (start == 0) start = cut;
        }
        text.remove_prefix(start);
    }
    sections.emplace_back(text);
    return sections;
}

}  // namespace tavro::orchestrator::rlm
