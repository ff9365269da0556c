/*
 * Narrows a tool list to what suits one prompt. A list within the byte and count limits passes
 * through untouched; otherwise pinned tools are taken first, the rest are scored with BM25 over
 * their text, the best publishers' tools are added, and the remaining room is filled by score.
 * Choices are kept as flags by input position, so the result is rebuilt in input order before the
 * byte cap is applied. Candidates, texts and scores are parallel lists joined by index, and
 * publisher names are views into the caller's JSON, which must stay unchanged during the call.
 */
#include "orchestrator/tool_relevance.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "core/logging.hpp"
#include "core/unicode.hpp"

namespace tavro::orchestrator {
namespace {

log::Logger& tool_relevance_log() {
    static log::Logger& logger = log::get("orchestrator");
    return logger;
}

// Matched by exact, case-sensitive name. The array size must follow the list: too many names fail
// to compile, while too few leave empty entries at the end that would pin a tool with an empty
// name.
constexpr std::array<std::string_view, 39> kPinnedTools{
    "read_tool_result",
    "read_file",
    "read_file_base64",
    "write_file",
    "write_pdf_from_html",
    "list_directory",
    "path_exists",
    "create_directory",
    "tavro_web_fetch",
    "run_skill_script",
    "tavro__call_publisher",
    "tavro__run_sql",
    "tavro__run_sql_transaction",
    "tavro__list_projects",
    "tavro__create_project",
    "tavro__list_databases",
    "tavro__create_database",
    "mcp__playwright__playwright_navigate",
    "mcp__playwright__playwright_navigate_back",
    "mcp__playwright__playwright_navigate_forward",
    "mcp__playwright__playwright_click",
    "mcp__playwright__playwright_hover",
    "mcp__playwright__playwright_press",
    "mcp__playwright__playwright_fill",
    "mcp__playwright__playwright_select",
    "mcp__playwright__playwright_evaluate",
    "mcp__playwright__playwright_extract_content",
    "mcp__playwright__playwright_screenshot",
    "mcp__playwright__playwright_list_browsers",
    "mcp__playwright__playwright_set_browser",
    "mcp__playwright__playwright_reset",
    "mcp__playwright__playwright_close",
    "mcp__playwright__playwright_list_running_browsers",
    "mcp__playwright__playwright_connect_browser",
    "mcp__playwright__playwright_list_pages",
    "mcp__playwright__playwright_select_page",
    "mcp__playwright__safari_list_tabs",
    "mcp__playwright__safari_read_tab",
    "mcp__playwright__safari_run_javascript",
};

// Applies to ranked tools only; pinned tools of the same publisher are not counted against it.
constexpr std::size_t kPerPublisherLimit = 25;
constexpr std::size_t kTopPublishers = 3;
// The total, pinned tools included, up to which filling goes on even when the token budget is
// exceeded.
constexpr std::size_t kFillTarget = 5;

// The count limit stops every ranked addition, while the token budget can only end the final
// filling step.
struct Budget {
    std::size_t count_limit;
    std::size_t token_budget;
};

Budget budget_for(std::string_view model_id) {
    if (unicode::to_lower(model_id).find("gemini") != std::string::npos) return {50, 8'000};
    return {120, 24'000};
}

// The view points into the tool's own JSON string, so it is valid only while that value lives
// unchanged. A malformed definition yields none rather than an exception.
std::optional<std::string_view> tool_name_of(nlohmann::json const& tool) {
    if (!tool.is_object()) return std::nullopt;
    auto function = tool.find("function");
    if (function == tool.end() || !function->is_object()) return std::nullopt;
    auto name = function->find("name");
    if (name == function->end() || !name->is_string()) return std::nullopt;
    return std::string_view(*name->get_ptr<std::string const*>());
}

bool is_pinned(nlohmann::json const& tool) {
    auto name = tool_name_of(tool);
    return name && std::find(kPinnedTools.begin(), kPinnedTools.end(), *name) != kPinnedTools.end();
}

// Roughly four bytes to a token and never zero: 403 bytes count as 100 tokens, an empty text as 1.
std::size_t token_estimate(std::string_view text) { return std::max<std::size_t>(1, text.size() / 4); }

std::size_t compact_length(nlohmann::json const& tool) { return write_json(tool).size(); }

// The compact JSON length of the list as one array, from its elements' lengths.
std::size_t list_length(std::span<std::size_t const> lengths) {
    // Two brackets plus a comma between neighbours: lengths 10 and 20 give 2 + 30 + 1 = 33 bytes.
    std::size_t const sum = std::accumulate(lengths.begin(), lengths.end(), std::size_t{0});
    return 2 + sum + (lengths.empty() ? 0 : lengths.size() - 1);
}

// `lengths[i]` must be the compact length of `tools[i]`; passing the lengths in spares a second
// serialisation.
std::vector<nlohmann::json> hard_budget_of(std::span<nlohmann::json const> tools,
                                           std::span<std::size_t const> lengths) {
    if (list_length(lengths) <= kToolByteCap) return {tools.begin(), tools.end()};
    // Every kept tool counts a separator, and the first tool that does not fit ends the list.
    std::size_t total = 2;
    std::size_t kept = 0;
    for (; kept < tools.size(); ++kept) {
        // Later, smaller tools are not tried once one fails to fit, so a first tool larger than
        // the cap leaves an empty list.
        if (total + lengths[kept] + 1 > kToolByteCap) break;
        total += lengths[kept] + 1;
    }
    tool_relevance_log().warn("[ToolRelevance] Hard byte budget applied: keeping {} of {} tools ({} bytes)", kept,
                              tools.size(), total);
    return {tools.begin(), tools.begin() + static_cast<std::ptrdiff_t>(kept)};
}

std::vector<std::size_t> lengths_of(std::span<nlohmann::json const> tools) {
    std::vector<std::size_t> lengths;
    lengths.reserve(tools.size());
    for (auto const& tool : tools)
        lengths.push_back(compact_length(tool));
    return lengths;
}

void append_text_part(std::string& text, std::string_view part) {
    if (!text.empty()) text.push_back(' ');
    text.append(part);
}

// Tokens of one document, counted only for the query's distinct tokens.
struct DocumentCounts {
    std::size_t length = 0;
    std::vector<std::uint32_t> term_counts;  // by distinct query token
};

// Scores come back in document order. Documents are tokenised one at a time and only query terms
// are counted, so memory grows with the number of distinct query tokens, not with the vocabulary.
std::vector<float> bm25_over_documents(std::span<std::string const> query_tokens,
                                       std::span<std::string_view const> documents) {
    // The keys are views into `query_tokens`, which outlives the map.
    std::unordered_map<std::string_view, std::size_t> distinct;
    std::vector<std::size_t> query_index;
    query_index.reserve(query_tokens.size());
    for (auto const& token : query_tokens) {
        // The map's size before insertion serves as the next index, giving dense numbers from 0.
        // The query "red red blue" gives the indexes 0, 0, 1, so a repeated word adds its score
        // twice.
        auto [it, inserted] = distinct.try_emplace(token, distinct.size());
        query_index.push_back(it->second);
    }
    std::vector<DocumentCounts> counts(documents.size());
    std::vector<std::uint32_t> document_frequency(distinct.size(), 0);
    for (std::size_t d = 0; d < documents.size(); ++d) {
        auto& doc = counts[d];
        doc.term_counts.assign(distinct.size(), 0);
        for (auto const& token : tokenize(documents[d])) {
            ++doc.length;
            if (auto found = distinct.find(token); found != distinct.end()) ++doc.term_counts[found->second];
        }
        // Document frequency rises once per document however often the term occurs in it, so it
        // never exceeds the number of documents.
        for (std::size_t t = 0; t < distinct.size(); ++t) {
            if (doc.term_counts[t] > 0) ++document_frequency[t];
        }
    }
    auto const n = static_cast<float>(documents.size());
    std::vector<float> idf(distinct.size());
    for (std::size_t t = 0; t < distinct.size(); ++t) {
        auto const df = static_cast<float>(document_frequency[t]);
        // The added 1 keeps the logarithm positive even for a term found in every document. With 3
        // documents, a term in one of them weighs ln(2.5 / 1.5 + 1), about 0.98, and a term in all
        // three ln(0.5 / 3.5 + 1), about 0.13.
        idf[t] = std::log((n - df + 0.5F) / (df + 0.5F) + 1.0F);
    }
    std::vector<float> scores(documents.size(), 0.0F);
    for (std::size_t d = 0; d < documents.size(); ++d) {
        auto const& doc = counts[d];
        if (doc.length == 0) continue;
        // Long documents need more occurrences for the same score: k is 1.5 at 60 tokens and 2.625
        // at 120. One occurrence in a 60-token document adds 2.5 / (1.5 + 1) = 1 times the term's
        // idf.
        float const k = 1.5F * (0.25F + 0.75F * static_cast<float>(doc.length) / 60.0F);
        float score = 0.0F;
        for (std::size_t t : query_index) {
            if (doc.term_counts[t] == 0) continue;
            auto const tf = static_cast<float>(doc.term_counts[t]);
            score += idf[t] * tf * 2.5F / (k + tf);
        }
        scores[d] = score;
    }
    return scores;
}

// A tool that is not pinned. It is created with its input position alone; the later passes fill in
// the publisher, the token estimate and the score.
struct Candidate {
    std::size_t input_index = 0;
    std::optional<std::string_view> publisher;
    std::size_t estimate = 0;
    float score = 0.0F;
};

}  // namespace

std::optional<std::string_view> extract_mcp_publisher(std::string_view tool_name) {
    std::string_view rest;
    if (tool_name.starts_with("mcp__")) {
        rest = tool_name.substr(5);
    } else if (tool_name.starts_with("gateway__")) {
        rest = tool_name.substr(9);
    } else {
        return std::nullopt;
    }
    // Without a second separator the whole remainder is the publisher: "mcp__files__read" and
    // "mcp__files" both give "files", while "mcp____read" gives none. The result is a view into
    // `tool_name`.
    std::string_view const publisher = rest.substr(0, rest.find("__"));
    if (publisher.empty()) return std::nullopt;
    return publisher;
}

// Feeds both the ranking and the token estimate. Members that are absent or of the wrong type are
// skipped, so a value without a function object yields an empty text.
std::string tool_text(nlohmann::json const& tool) {
    std::string text;
    nlohmann::json const* function = nullptr;
    if (tool.is_object()) {
        auto found = tool.find("function");
        if (found != tool.end() && found->is_object()) function = &*found;
    }
    if (function != nullptr) {
        if (auto name = tool_name_of(tool)) {
            append_text_part(text, *name);
            if (auto publisher = extract_mcp_publisher(*name)) {
                // Repetition raises the term count, so a prompt that names the publisher pulls up
                // its tools more strongly than a single mention would.
                for (int i = 0; i < 3; ++i)
                    append_text_part(text, *publisher);
            }
        }
        if (auto description = function->find("description");
            description != function->end() && description->is_string()) {
            append_text_part(text, *description->get_ptr<std::string const*>());
        }
        // The presence check has to come first, because indexing a const JSON object with a
        // missing key is not allowed.
        auto const* properties = function->contains("parameters") ? &(*function)["parameters"] : nullptr;
        if (properties != nullptr && properties->is_object()) {
            auto found = properties->find("properties");
            properties = (found != properties->end() && found->is_object()) ? &*found : nullptr;
        } else {
            properties = nullptr;
        }
        if (properties != nullptr) {
            for (auto const& [key, value] : properties->items()) {
                append_text_part(text, key);
                if (value.is_object()) {
                    auto description = value.find("description");
                    if (description != value.end() && description->is_string()) {
                        append_text_part(text, *description->get_ptr<std::string const*>());
                    }
                }
            }
        }
    }
    return unicode::to_lower(text);
}

std::vector<std::string> tokenize(std::string_view text) {
    std::vector<std::string> tokens;
    for (auto piece : unicode::alphanumeric_runs(text)) {
        // The limit is in bytes, not characters: a lone "a" is dropped, but a lone "é" takes two
        // bytes in UTF-8 and stays.
        if (piece.size() < 2) continue;
        tokens.push_back(unicode::to_lower(piece));
    }
    return tokens;
}

std::vector<float> bm25_scores(std::span<std::string const> query_tokens, std::span<std::string const> documents) {
    std::vector<std::string_view> views(documents.begin(), documents.end());
    return bm25_over_documents(query_tokens, views);
}

std::vector<nlohmann::json> apply_hard_budget(std::span<nlohmann::json const> tools) {
    auto const lengths = lengths_of(tools);
    return hard_budget_of(tools, lengths);
}

std::vector<nlohmann::json> select_relevant_tools(std::string_view prompt, std::span<nlohmann::json const> tools,
                                                  std::string_view model_id,
                                                  std::span<std::string const> recent_publishers) {
    Budget const budget = budget_for(model_id);
    auto const lengths = lengths_of(tools);
    // A list that already fits costs one serialisation and no text work.
    if (list_length(lengths) <= kToolByteCap && tools.size() <= budget.count_limit) {
        return {tools.begin(), tools.end()};
    }

    std::vector<bool> chosen(tools.size(), false);
    std::size_t chosen_count = 0;
    std::size_t pinned_count = 0;
    std::size_t running_tokens = 0;
    std::vector<Candidate> candidates;
    std::vector<std::string> candidate_texts;
    for (std::size_t i = 0; i < tools.size(); ++i) {
        // Pinned tools are taken without checking either limit, yet they count towards both, which
        // leaves less room for ranked ones.
        if (is_pinned(tools[i])) {
            chosen[i] = true;
            ++chosen_count;
            ++pinned_count;
            running_tokens += token_estimate(tool_text(tools[i]));
        } else {
            candidates.push_back(Candidate{.input_index = i, .publisher = std::nullopt, .estimate = 0, .score = 0.0F});
        }
    }

    auto const query = tokenize(prompt);
    // A prompt such as "?" has no tokens to rank by, so the input order decides and only the byte
    // cap applies.
    if (query.empty()) return hard_budget_of(tools, lengths);

    candidate_texts.reserve(candidates.size());
    for (auto& candidate : candidates) {
        candidate_texts.push_back(tool_text(tools[candidate.input_index]));
        candidate.estimate = token_estimate(candidate_texts.back());
        // Tools without a publisher stay in the ranking but take no part in the publisher totals.
        if (auto name = tool_name_of(tools[candidate.input_index])) candidate.publisher = extract_mcp_publisher(*name);
    }
    auto const scores = bm25_scores(query, candidate_texts);
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        auto& candidate = candidates[c];
        candidate.score = scores[c];
        if (candidate.publisher && std::find(recent_publishers.begin(), recent_publishers.end(),
                                             *candidate.publisher) != recent_publishers.end()) {
            // Doubling favours a recent publisher only where the prompt already matches: 1.2
            // becomes 2.4, but 0 stays 0.
            candidate.score *= 2.0F;
        }
    }

    // Sums reward breadth: ten tools scoring 0.3 each outweigh a single tool scoring 2.0. The map
    // is ordered by name, so after the stable sort below equal sums stay alphabetical.
    std::map<std::string_view, float> publisher_sums;
    for (auto const& candidate : candidates) {
        if (candidate.publisher) publisher_sums[*candidate.publisher] += candidate.score;
    }
    std::vector<std::pair<std::string_view, float>> publishers;
    for (auto const& [publisher, sum] : publisher_sums) {
        // A publisher that the prompt does not touch at all can never become a top publisher.
        if (sum > 0.0F) publishers.emplace_back(publisher, sum);
    }
    std::stable_sort(publishers.begin(), publishers.end(),
                     [](auto const& a, auto const& b) { return a.second > b.second; });
    if (publishers.size() > kTopPublishers) publishers.resize(kTopPublishers);

    // Highest score first, equal scores in input order.
    std::vector<std::size_t> by_score(candidates.size());
    std::iota(by_score.begin(), by_score.end(), std::size_t{0});
    std::stable_sort(by_score.begin(), by_score.end(),
                     [&](std::size_t a, std::size_t b) { return candidates[a].score > candidates[b].score; });

    std::map<std::string_view, std::size_t> chosen_per_publisher;
    // Every ranked choice goes through here, which keeps the flags, the count, the token total and
    // the publisher tally in step.
    auto choose = [&](Candidate const& candidate) {
        chosen[candidate.input_index] = true;
        ++chosen_count;
        running_tokens += candidate.estimate;
        if (candidate.publisher) ++chosen_per_publisher[*candidate.publisher];
    };

    // The top publishers' tools, regardless of the token budget.
    for (auto const& [publisher, sum] : publishers) {
        std::size_t added = 0;
        for (std::size_t c : by_score) {
            if (added >= kPerPublisherLimit || chosen_count >= budget.count_limit) break;
            auto const& candidate = candidates[c];
            if (candidate.publisher != publisher || chosen[candidate.input_index]) continue;
            choose(candidate);
            ++added;
        }
    }

    // With 2 tools chosen so far, 3 more may ignore the token budget; with 5 or more, none may.
    std::size_t const fill_target = chosen_count >= kFillTarget ? 0 : kFillTarget - chosen_count;
    std::size_t filled = 0;
    for (std::size_t c : by_score) {
        auto const& candidate = candidates[c];
        if (chosen_count >= budget.count_limit) break;
        if (chosen[candidate.input_index]) continue;
        // A publisher not seen before gets a zero entry here, so it passes the check.
        if (candidate.publisher && chosen_per_publisher[*candidate.publisher] >= kPerPublisherLimit) continue;
        // Past the minimum, the first tool that would exceed the token budget ends the filling,
        // even if a smaller one further down would still fit.
        if (running_tokens + candidate.estimate > budget.token_budget && filled >= fill_target) break;
        choose(candidate);
        ++filled;
    }

    std::vector<nlohmann::json> selected;
    std::vector<std::size_t> selected_lengths;
    selected.reserve(chosen_count);
    selected_lengths.reserve(chosen_count);
    // Walking the input instead of the ranking restores input order. The lengths measured at the
    // start are carried along for the byte cap.
    for (std::size_t i = 0; i < tools.size(); ++i) {
        if (!chosen[i]) continue;
        selected.push_back(tools[i]);
        selected_lengths.push_back(lengths[i]);
    }
    std::vector<std::string_view> top_names;
    top_names.reserve(publishers.size());
    for (auto const& [publisher, sum] : publishers)
        top_names.push_back(publisher);
    // Logged before the byte cap, so the returned list can be shorter than the count given here.
    tool_relevance_log().info(
        "[ToolRelevance] Selected {} of {} tools ({} pinned, top publishers: [{}], ~{} tokens, model: {}, budget: {})",
        selected.size(), tools.size(), pinned_count, fmt::join(top_names, ", "), running_tokens, model_id,
        budget.count_limit);
    return hard_budget_of(selected, selected_lengths);
}

}  // namespace tavro::orchestrator
