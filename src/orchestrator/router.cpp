/*
 * Turns a task's classification and the user's capabilities into a routing decision, and picks
 * another model after a failed attempt. Routing tries its model sources in a fixed order and stops
 * at the first that yields one; rerouting does the same but leaves out models already tried. Both
 * draw on the same preference list, so a task keeps its strong or everyday class across retries.
 * The error predicates read plain text, and the reroute test first removes URLs so that their
 * digits do not pass for a status. Nothing is kept between calls.
 */
#include "orchestrator/router.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "database/sqlite.hpp"

namespace tavro::orchestrator {
namespace {

bool router_contains(std::span<std::string const> list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Code generation counts as strong work even when Simple; other task types do so only when not
// Simple. A Simple research task gets the everyday list, a Simple code_generation task the strong
// one.
bool prefers_strong_models(TaskClassification const& classification) {
    return classification.task_type == "code_generation" || classification.complexity != TaskComplexity::Simple;
}

// The span points into constexpr arrays with static storage, so it stays valid after the return.
// Order matters: callers take the first entry that fits.
std::span<std::string_view const> preference_list(TaskClassification const& classification) {
    if (prefers_strong_models(classification)) return STRONG_MODELS;
    return EVERYDAY_MODELS;
}

bool is_present(std::optional<std::string> const& text) { return text.has_value() && !text->empty(); }

// Sources in falling priority: private mode, the user's selection, the rankings, the preference
// list, the first available model. Private mode returns before the catalog and rankings are looked
// at, so neither can lead a private chat to another model. A selection is returned without being
// checked against the catalog.
std::string choose_model(TaskClassification const& classification, UserCapabilities const& capabilities) {
    auto const& available = capabilities.available_models;
    if (capabilities.force_private_chat) {
        if (capabilities.selected_model && !unicode::is_blank(*capabilities.selected_model)) {
            return *capabilities.selected_model;
        }
        return std::string(PRIVATE_MODEL_ID);
    }
    if (is_present(capabilities.selected_model)) return *capabilities.selected_model;
    if (!capabilities.model_rankings.empty() && !available.empty()) {
        // Scores are not compared here: the first ranked model that is available wins, so the list
        // must arrive best first. With rankings A, B and only B available, B is returned.
        for (auto const& [model, score] : capabilities.model_rankings) {
            if (router_contains(available, model)) return model;
        }
    }
    // Has to come before the final front(), which is undefined on an empty list.
    if (available.empty()) return std::string(EMPTY_CATALOG_MODEL);
    for (auto preferred : preference_list(classification)) {
        if (router_contains(available, preferred)) return std::string(preferred);
    }
    return available.front();
}

struct DisplayName {
    std::string_view id;
    std::string_view name;
};

// Ids match exactly, so each spelling needs its own row: anthropic/claude-opus-4-6 shows as
// "Claude Opus", anthropic/claude-opus-4.6 as "Claude Opus 4.6".
constexpr DisplayName kModelNames[] = {
    {"openai/gpt-5", "GPT-5"},
    {"openai/gpt-5.3", "GPT-5.3"},
    {"openai/gpt-4o", "GPT-4o"},
    {"openai/gpt-4o-mini", "GPT-4o Mini"},
    {"z-ai/glm-5.1", "GLM 5.1"},
    {"moonshotai/kimi-k3", "Kimi K3"},
    {"moonshotai/kimi-k2.5", "Kimi K2.5"},
    {"google/gemini-2.5-pro", "Gemini Pro"},
    {"google/gemini-2.5-flash", "Gemini Flash"},
    {"google/gemini-3.1-pro-preview", "Gemini 3.1 Pro"},
    {"google/gemini-3-flash-preview", "Gemini 3 Flash"},
    {"anthropic/claude-opus-4-6", "Claude Opus"},
    {"anthropic/claude-opus-4.5", "Claude Opus"},
    {"anthropic/claude-opus-4.6", "Claude Opus 4.6"},
    {"anthropic/claude-sonnet-4", "Claude Sonnet"},
    {"anthropic/claude-sonnet-4.6", "Claude Sonnet 4.6"},
    {"anthropic/claude-haiku-4.5", "Claude Haiku"},
    {"us.anthropic.claude-sonnet-4", "Claude Sonnet 4"},
    {"us.anthropic.claude-sonnet-4-6", "Claude Sonnet 4.6"},
    {"us.anthropic.claude-opus-4-6-v1", "Claude Opus 4.6"},
    {"organization/private-model", "Private Models"},
};

// Each phrase has to read well after "on" or "for" in a reason text, which is why general_chat
// becomes "your question".
constexpr DisplayName kTaskPhrases[] = {
    {"code_generation", "code generation"},
    {"research", "research"},
    {"document_generation", "document generation"},
    {"file_operations", "file operations"},
    {"general_chat", "your question"},
};

template <std::size_t N>
std::string look_up_display_name(DisplayName const (&table)[N], std::string_view key) {
    for (auto const& row : table) {
        if (row.id == key) return std::string(row.name);
    }
    return std::string(key);
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}
// Plain comparisons do not depend on the locale and are defined for bytes above 127, which
// std::isalpha is not when char is signed.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The text with every URL (its scheme up to the next blank) taken out: transport errors name the
// URL, and its port or path digits are no status.
std::string without_urls(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    for (;;) {
        auto const separator = text.find("://", at);
        if (separator == std::string_view::npos) break;
        std::size_t start = separator;
        // Walks back over the scheme, but not past at, so text handled in an earlier round is not
        // copied twice.
        while (start > at && is_scheme_char(text[start - 1]))
            --start;
        while (start < separator && !is_letter(text[start]))
            ++start;
        if (start == separator) {  // no scheme in front: not a URL
            out.append(text.substr(at, separator + 3 - at));
            // Moving past the separator guarantees progress; otherwise the next find would return
            // the same position for ever.
            at = separator + 3;
            continue;
        }
        out.append(text.substr(at, start - at));
        // Starts at the separator and stops on the blank, which stays in the output and keeps the
        // neighbouring words apart.
        at = separator;
        while (at < text.size() && !is_blank_char(text[at]))
            ++at;
    }
    out.append(text.substr(at));
    return out;
}

struct PositiveRating {
    std::string model_id;
    std::int64_t count = 0;
};

// Counts only rows with satisfaction 1; other values add nothing and subtract nothing, so ratings
// 1, 1, 0 give 2. The descending order matters to reroute_on_failure, which takes the first usable
// row.
constexpr std::string_view kPositiveRatingsSql =
    "SELECT model_id, SUM(CASE WHEN satisfaction = 1 THEN 1 ELSE 0 END) as positive_count\n"
    "         FROM eval_signals\n"
    "         WHERE task_type = ?1 AND model_id IS NOT NULL\n"
    "         GROUP BY model_id\n"
    "         HAVING positive_count > 0\n"
    "         ORDER BY positive_count DESC";

// Rows read so far when stepping fails; none when the statement cannot be prepared or bound.
std::vector<PositiveRating> read_positive_ratings(database::Db& db, std::string_view task_type) {
    std::vector<PositiveRating> ratings;
    auto statement = db.prepare(kPositiveRatingsSql);
    if (!statement) return ratings;
    if (!statement->bind_all(task_type)) return ratings;
    for (;;) {
        auto stepped = statement->step();
        if (!stepped || *stepped != database::StepResult::Row) break;
        auto model = statement->get<std::string>(0);
        auto count = statement->get<std::int64_t>(1);
        // A row with an unreadable column is passed over, and the rows after it still count.
        if (!model || !count) continue;
        ratings.push_back(PositiveRating{std::move(*model), *count});
    }
    statement->reset();
    return ratings;
}

}  // namespace

// A local agent needs all four conditions and no private chat; lacking one, the task goes to a
// chat model. The model is chosen in both cases, because the decision carries a model id whichever
// worker runs.
RoutingDecision route(TaskClassification const& classification, UserCapabilities const& capabilities) {
    RoutingDecision decision;
    bool const local_agent = !capabilities.force_private_chat && classification.task_type == "code_generation" &&
                             classification.requires_file_access && capabilities.has_local_agent &&
                             capabilities.active_agent_session_id.has_value();
    decision.worker_type = local_agent ? WorkerType::LocalAgent : WorkerType::ChatModel;
    decision.model_id = choose_model(classification, capabilities);
    decision.skills = resolve_skills(classification.relevant_skills, capabilities.installed_skills);
    if (local_agent) {
        decision.reason = "Working with agent on " + humanize_task_type(classification.task_type);
    } else if (decision.model_id == PRIVATE_MODEL_ID) {
        // Decided by the model id, not by the private flag: a private chat with its own selected
        // model gets the general text below.
        decision.reason = "Working with your organization's private models";
    } else {
        decision.reason = "Working with " + humanize_model_id(decision.model_id) + " on " +
                          humanize_task_type(classification.task_type);
    }
    if (capabilities.force_private_chat) decision.publisher_slug = std::string(kPrivatePublisherSlug);
    // A chat model starts untrusted here; execute_single_task can raise the flag after its own
    // lookup.
    decision.trusted = local_agent;
    decision.reasoning_effort = capabilities.reasoning_effort;
    decision.project_root = capabilities.project_root;
    decision.provider_sort = capabilities.provider_sort;
    return decision;
}

// A slug listed twice yields its skill twice, since nothing removes duplicates.
std::vector<SkillRef> resolve_skills(std::span<std::string const> slugs, std::span<SkillRef const> installed) {
    std::vector<SkillRef> skills;
    for (auto const& slug : slugs) {
        auto found =
            std::find_if(installed.begin(), installed.end(), [&](SkillRef const& skill) { return skill.slug == slug; });
        if (found != installed.end()) skills.push_back(*found);
    }
    return skills;
}

// The user's catalog is not consulted, so the result may be a model outside it. With only the
// first entry tried, the second is returned.
std::optional<std::string> get_large_context_fallback(std::span<std::string const> tried) {
    for (auto model : LARGE_CONTEXT_FALLBACKS) {
        if (!router_contains(tried, model)) return std::string(model);
    }
    return std::nullopt;
}

std::string humanize_model_id(std::string_view model_id) { return look_up_display_name(kModelNames, model_id); }

std::string humanize_task_type(std::string_view task_type) { return look_up_display_name(kTaskPhrases, task_type); }

bool is_context_overflow_error(std::string_view error) {
    return contains_any(error, {"prompt is too long", "context_length_exceeded", "maximum context length"});
}

bool is_reroutable_error(std::string_view error) {
    std::string const text = without_urls(error);
    // Checked before the refusals because an overflow often arrives as a 400: "400
    // context_length_exceeded" must still allow a larger model.
    if (is_context_overflow_error(text)) return true;
    // Refusals win over the retryable codes below: a text with both "429" and "Insufficient
    // credits" is not rerouted. A text matching neither list is not rerouted either.
    if (contains_any(text, {"401", "403", "400", "API key", "Insufficient credits"})) return false;
    return contains_any(text, {"408", "429", "502", "503", "504"});
}

// The text is lowered first, so the phrases below must stay in lower case or they would never
// match.
bool is_network_transport_error(std::string_view error) {
    std::string const lowered = unicode::to_lower(error);
    return contains_any(lowered,
                        {"error sending request", "connection refused", "connection reset", "dns error", "timed out",
                         "connection closed before message completed", "broken pipe", "network is unreachable"});
}

std::optional<Reroute> reroute_on_failure(database::Db& db, std::string_view task_type,
                                          std::span<std::string const> tried, std::span<std::string const> available,
                                          TaskClassification const& classification) {
    // tried must already hold the model that failed, or it could be picked again. With ratings A 5
    // and B 3 and A tried, B is chosen if available, with "score: 3" in the reason.
    for (auto const& rating : read_positive_ratings(db, task_type)) {
        if (router_contains(tried, rating.model_id) || !router_contains(available, rating.model_id)) continue;
        return Reroute{rating.model_id,
                       fmt::format("Rerouted to {} (rated helpful for {}, score: {})",
                                   humanize_model_id(rating.model_id), humanize_task_type(task_type), rating.count)};
    }
    auto rerouted_for = [&](std::string model) {
        // The reason is built before model is moved into the result; the other way round it would
        // name a moved-from string.
        std::string reason =
            fmt::format("Rerouted to {} for {}", humanize_model_id(model), humanize_task_type(task_type));
        return Reroute{std::move(model), std::move(reason)};
    };
    for (auto preferred : preference_list(classification)) {
        if (!router_contains(tried, preferred) && router_contains(available, preferred)) {
            return rerouted_for(std::string(preferred));
        }
    }
    // Last resort: catalog order decides, with no regard to the task.
    for (auto const& model : available) {
        if (!router_contains(tried, model)) return rerouted_for(model);
    }
    return std::nullopt;
}

}  // namespace tavro::orchestrator
