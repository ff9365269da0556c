#pragma once
// Which tool definitions a model is offered on one turn: the pinned tools always, the others
// ranked against the prompt (BM25), the publishers the prompt points at and those used earlier in
// the conversation favoured, cut to a count and a token budget that depend on the model and to a
// hard byte cap. Pure functions (they log), safe from any thread; nothing is cached.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavro::orchestrator {

inline constexpr std::size_t kToolByteCap = 400 * 1024;

// Definitions in the function-calling shape {"type": "function", "function": {"name",
// "description", "parameters": {"properties": ...}}}; only those members are read, and the
// result holds whole copies of the chosen definitions in input order.
std::vector<nlohmann::json> select_relevant_tools(std::string_view prompt, std::span<nlohmann::json const> tools,
                                                  std::string_view model_id,
                                                  std::span<std::string const> recent_publishers);

// The longest leading part whose compact JSON fits the byte cap.
std::vector<nlohmann::json> apply_hard_budget(std::span<nlohmann::json const> tools);

// The publisher of an "mcp__{publisher}__..." or "gateway__{publisher}__..." name; none for others.
std::optional<std::string_view> extract_mcp_publisher(std::string_view tool_name);

// Name, publisher three times, description, parameter names and descriptions, lower-cased.
std::string tool_text(nlohmann::json const& tool);

// Lower-cased runs of Unicode letters and digits, pieces under 2 bytes dropped; order and
// repetitions kept.
std::vector<std::string> tokenize(std::string_view text);

// One 32-bit score per document (k1 1.5, b 0.75, a fixed average length of 60 tokens).
std::vector<float> bm25_scores(std::span<std::string const> query_tokens, std::span<std::string const> documents);

}  // namespace tavro::orchestrator
