#pragma once
// The body of a chat-completion request to a vendor publisher: the system prompt (fixed rules, the
// date, the model's identity, the project's git state, the tool inventory, the skill text and the
// history's own system texts), the conversation, the user message with its attachments, and the two
// adjusters for reasoning effort and provider sort. Members come out in ascending key order.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "workers/project_context.hpp"

namespace tavro::chat_model_worker {

inline constexpr std::string_view kDefaultPublisher = "tavro-models";

// One file the user attached: name, declared type and the bytes in standard Base64.
struct AttachmentInput {
    std::string name;
    std::string mime_type;
    std::string base64;
};

// What the body reads of the routing decision.
struct RequestRouting {
    std::string model_id;
    std::string model_display_name;
    std::optional<std::string> reasoning_effort;
    std::optional<std::string> provider_sort;
};

// "# Available Tools" with the connected services (publisher -> tool count, by name) and the local
// tools; empty when no tool has a text name.
std::string build_tool_inventory(std::vector<nlohmann::json> const& tools);

// One content part of the user message for an attachment: an image as a data URL, text-like types
// decoded (strict Base64, then UTF-8), anything else named as unsupported.
nlohmann::json attachment_part(AttachmentInput const& attachment);

// The parts joined with "\n\n"; `project_context` is the git part when there is one.
std::string build_system_prompt(std::string_view utc_date, RequestRouting const& routing,
                                std::optional<std::string> const& project_context, std::string_view tool_inventory,
                                std::string_view skill_text, std::vector<nlohmann::json> const& history);

// The system message, the history without its text system messages, and the user message.
nlohmann::json build_messages(std::string system_prompt, std::string_view prompt,
                              std::vector<nlohmann::json> const& history,
                              std::vector<AttachmentInput> const& attachments);

void apply_reasoning_effort(nlohmann::json& body, std::optional<std::string> const& reasoning_effort);
// Only for kDefaultPublisher, and only "price", "latency" or "throughput".
void apply_provider_sort(std::string_view publisher_slug, nlohmann::json& body,
                         std::optional<std::string> const& provider_sort);

// Everything one body is built from, in the order the worker passes it.
struct RequestInputs {
    std::string publisher_slug;
    std::string prompt;
    std::vector<nlohmann::json> history;
    RequestRouting routing;
    std::string skill_text;
    std::vector<nlohmann::json> tools;  // the ones selected for this request
    std::vector<AttachmentInput> attachments;
    std::optional<std::string> project_folder;

    RequestInputs();
    ~RequestInputs();
    RequestInputs(RequestInputs const&);
    RequestInputs(RequestInputs&&) noexcept;
};

// The body for `utc_date` ("%Y-%m-%d"). Blocking when a project folder is given (git runs there):
// the blocking pool only.
nlohmann::json build_request_body_on(RequestInputs const& inputs, std::string_view utc_date,
                                     ProjectGitOptions const& git = {});

// Today's date in UTC, "%Y-%m-%d".
std::string utc_date_today();

}  // namespace tavro::chat_model_worker
