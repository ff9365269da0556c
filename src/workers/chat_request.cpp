/*
 * Builds the JSON body of one chat-completion request. build_request_body_on drives the rest: it
 * fetches the project text if a folder is given, renders the tool inventory, folds both into the
 * system prompt, then sets the messages, model, stream flag and tools before the two adjusters add
 * their optional members. System texts found in the history move from the conversation into the
 * system prompt; build_system_prompt picks them up and build_messages leaves them out by the same
 * test. Apart from the logger, nothing is kept between calls.
 */
#include "workers/chat_request.hpp"

#include <map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/logging.hpp"
#include "core/time_format.hpp"
#include "core/unicode.hpp"
#include "orchestrator/tool_relevance.hpp"

namespace tavro::chat_model_worker {
namespace {

// The reference is bound once, on first use, which C++ makes thread-safe. The stream reader asks
// for the same log name, so the lines of both appear under one logger.
log::Logger& chat_request_log() {
    static auto& instance = log::get("chat-model-worker");
    return instance;
}

// The non-ASCII characters in these texts are written as UTF-8 hex escapes. A hex escape swallows
// any hex digit right after it, so a space or another backslash must follow, as it does here.
constexpr std::string_view kSystemIntroduction =
    "You are a helpful AI assistant running inside Tavro Desktop. The user is already authenticated and all tool "
    "calls are pre-authenticated through the Tavro Gateway \xE2\x80\x94 you do not need API keys, tokens, or "
    "environment variables to use any of your tools. Never ask the user to configure credentials or look for keys "
    "like TAVRO_API_KEY. Just call the tools directly.";

// Added to the prompt whether or not the tool list holds the PDF tool. The tool's name is spelled
// out here as plain text, so renaming the tool means editing this text too.
constexpr std::string_view kFileOutputRules =
    "File output rules:\n"
    "\xE2\x80\xA2 Paths starting with '~/' are expanded to the user's home directory. Pass them through as-is "
    "\xE2\x80\x94 do not rewrite to an absolute path.\n"
    "\xE2\x80\xA2 When the user asks for a PDF, use the `write_pdf_from_html` tool to produce the file in one step. "
    "Do NOT write an HTML file first and then convert it \xE2\x80\x94 that leaves an orphan intermediate on disk and "
    "costs extra rounds. Build a complete self-contained HTML document (with inline CSS) and pass it to "
    "`write_pdf_from_html` with the exact path the user asked for.\n"
    "\xE2\x80\xA2 Respect the exact filename and extension the user asked for. If they asked for "
    "'~/Downloads/X/Y.pdf', write to that path \xE2\x80\x94 not to 'invoice.pdf' or a similar auto-named file.";

// Also sent when no publisher is connected; the wording itself ties each preference to what the
// model finds in its tool list.
constexpr std::string_view kPublisherRoutingRules =
    "Publisher-routing rules:\n"
    "\xE2\x80\xA2 When the user's request maps cleanly to a connected publisher (e.g. `gateway__gmail__*` for email, "
    "inbox, drafts, threads; `gateway__github__*` for issues, PRs, repos; `gateway__slack__*` for messages; "
    "`gateway__jira__*` for tickets), prefer those publisher tools over generic `playwright_*` browser automation "
    "or `tavro_web_fetch`.\n"
    "\xE2\x80\xA2 A registered publisher is pre-authenticated and deterministic. Browser automation against the same "
    "service's web UI is typically NOT authenticated in this session and will fail with a login screen. Do not "
    "start with Playwright for Gmail, GitHub, Slack, Jira, or similar when a matching `gateway__*` publisher is in "
    "your tool list.\n"
    "\xE2\x80\xA2 Only fall back to browser automation or `tavro_web_fetch` when the user explicitly asks for it, "
    "when no dedicated publisher is available for the target service, or when the publisher's tools genuinely "
    "cannot do what is being asked.";

constexpr std::string_view kSystemToneRules =
    "Tone and behavior:\n"
    "- Be concise. Lead with the answer, not preamble.\n"
    "- Never open with \"Great question,\" \"Excellent,\" \"Perfect,\" or \"You're absolutely right.\"\n"
    "- Do not use emojis unless the user uses them first.\n"
    "- Push back honestly on bad ideas. The user wants candor, not validation.\n"
    "- Never claim a tool or capability is unavailable without first checking your actual tool list. If the tool "
    "list is empty or still loading, say so \xE2\x80\x94 do not assert the capability does not exist.";

// Decides where a history message goes: a match is folded into the system prompt, anything else
// stays in the conversation. Both builders have to share this test, or a text would be sent twice
// or lost. A system message whose content is an array or null does not match and stays where it
// was.
bool is_text_system_message_of_history(nlohmann::json const& message) {
    if (!message.is_object()) return false;
    auto role = message.find("role");
    auto content = message.find("content");
    return role != message.end() && *role == "system" && content != message.end() && content->is_string();
}

// Reads function.name from a tool definition. A missing or wrongly typed level gives nullopt, so a
// malformed definition is left out of the inventory instead of making get<std::string>() throw.
std::optional<std::string> definition_tool_name(nlohmann::json const& tool) {
    if (!tool.is_object()) return std::nullopt;
    auto function = tool.find("function");
    if (function == tool.end() || !function->is_object()) return std::nullopt;
    auto name = function->find("name");
    if (name == function->end() || !name->is_string()) return std::nullopt;
    return name->get<std::string>();
}

}  // namespace

// Sorts the names into publisher groups and core tools, then renders one section for each kind
// that has entries. Two tools of a publisher "gmail" and one core tool "read_file" give "-
// **gmail** (2 tools)" and "1 core tools: read_file". Publisher tools are shown as a count, core
// tools by name and in list order.
std::string build_tool_inventory(std::vector<nlohmann::json> const& tools) {
    std::map<std::string, std::vector<std::string>> groups;  // ordered by name, byte for byte
    std::vector<std::string> core;
    for (auto const& tool : tools) {
        auto name = definition_tool_name(tool);
        if (!name) continue;
        if (auto publisher = orchestrator::extract_mcp_publisher(*name)) {
            std::string key(*publisher);  // a view into the name, which moves next
            groups[key].push_back(std::move(*name));
        } else {
            core.push_back(std::move(*name));
        }
    }
    // The empty result lets build_system_prompt drop the whole section, so the prompt has no
    // heading with nothing under it.
    if (groups.empty() && core.empty()) return {};
    std::vector<std::string> lines = {"# Available Tools", "",
                                      "You have access to ALL tools listed in your function definitions. Always "
                                      "check your available tools before saying you cannot perform an action.",
                                      ""};
    if (!groups.empty()) {
        lines.push_back("## Connected Services");
        lines.push_back("");
        for (auto const& [publisher, names] : groups)
            lines.push_back(fmt::format("- **{}** ({} tools)", publisher, names.size()));
        // Empty entries turn into blank lines in the final join; the last one makes the inventory
        // end with a newline.
        lines.push_back("");
    }
    if (!core.empty()) {
        lines.push_back(fmt::format("## Local Tools\n\n{} core tools: {}", core.size(), fmt::join(core, ", ")));
        lines.push_back("");
    }
    return fmt::format("{}", fmt::join(lines, "\n"));
}

nlohmann::json attachment_part(AttachmentInput const& attachment) {
    std::string_view const mime = attachment.mime_type;
    // Images are passed on without decoding, so broken Base64 in an image is not noticed here. The
    // type tests are case-sensitive.
    if (mime.starts_with("image/")) {
        return {{"type", "image_url"},
                {"image_url", {{"url", fmt::format("data:{};base64,{}", attachment.mime_type, attachment.base64)}}}};
    }
    // The two application types must match exactly: "application/json; charset=utf-8" falls
    // through to the unsupported text.
    if (mime.starts_with("text/") || mime == "application/xml" || mime == "application/json") {
        auto decoded = base64_decode_to_string(attachment.base64);
        // Invalid UTF-8 has to stop here, because nlohmann's dump() throws on it by default and
        // the whole request would fail for one attachment. The model gets a note with the file
        // name instead.
        if (!decoded || !unicode::is_valid_utf8(*decoded)) {
            return {{"type", "text"}, {"text", fmt::format("[Could not decode attachment: {}]", attachment.name)}};
        }
        // The fence label is what follows the last dot: "notes.tar.gz" gives "gz". A name without
        // a dot, such as "Makefile", is used whole.
        auto const dot = attachment.name.rfind('.');
        std::string const extension = dot == std::string::npos ? attachment.name : attachment.name.substr(dot + 1);
        return {{"type", "text"}, {"text", fmt::format("```{} ({})\n{}\n```", extension, attachment.name, *decoded)}};
    }
    return {{"type", "text"},
            {"text", fmt::format("[Unsupported attachment format: {} ({})]", attachment.name, attachment.mime_type)}};
}

std::string build_system_prompt(std::string_view utc_date, RequestRouting const& routing,
                                std::optional<std::string> const& project_context, std::string_view tool_inventory,
                                std::string_view skill_text, std::vector<nlohmann::json> const& history) {
    // The order of the parts is the order the model reads them in: date, identity and fixed rules,
    // then project, inventory and skill text, then tone, then the history's system texts. Absent
    // optional parts are not added at all, so the join leaves no gap for them.
    std::vector<std::string> parts;
    parts.push_back(
        fmt::format("Current date (UTC): {}. Use this date for any timestamp, invoice date, report date, "
                    "or other dated artifact unless the user explicitly supplies a different date.",
                    utc_date));
    parts.emplace_back(kSystemIntroduction);
    parts.push_back(fmt::format(
        "Model identity: you are {} (`{}`), the AI model answering this conversation. The user selected you in the "
        "model picker. You cannot switch, become, or route this conversation to a different model, and you must not "
        "use any private-model or cloud-agent catalog tool to look up, verify, or select the model answering the "
        "user. If the user refers to your model by name, that request is already satisfied \xE2\x80\x94 that model "
        "is you.",
        routing.model_display_name, routing.model_id));
    parts.emplace_back(kFileOutputRules);
    parts.emplace_back(kPublisherRoutingRules);
    if (project_context) parts.push_back(*project_context);
    if (!tool_inventory.empty()) parts.emplace_back(tool_inventory);
    if (!skill_text.empty()) parts.emplace_back(skill_text);
    parts.emplace_back(kSystemToneRules);
    // These texts come last, in history order. A blank one is dropped here and is left out by
    // build_messages too, so it reaches the model nowhere.
    for (auto const& message : history) {
        if (!is_text_system_message_of_history(message)) continue;
        // The test above is a precondition: operator[] on a const json needs the key to exist, and
        // get_ref throws if the value is not a string.
        auto const& content = message["content"].get_ref<std::string const&>();
        if (!unicode::is_blank(content)) parts.push_back(content);
    }
    return fmt::format("{}", fmt::join(parts, "\n\n"));
}

nlohmann::json build_messages(std::string system_prompt, std::string_view prompt,
                              std::vector<nlohmann::json> const& history,
                              std::vector<AttachmentInput> const& attachments) {
    auto messages = nlohmann::json::array();
    // nlohmann reads a list of pairs that each start with a string as an object, so this appends
    // one message object, not nested arrays.
    messages.push_back({{"role", "system"}, {"content", std::move(system_prompt)}});
    for (auto const& message : history) {
        if (!is_text_system_message_of_history(message)) messages.push_back(message);
    }
    // Without attachments the content is a plain string. With them it becomes an array of parts:
    // the prompt first, even when it is empty, then one part per attachment in the order given.
    if (attachments.empty()) {
        messages.push_back({{"role", "user"}, {"content", prompt}});
    } else {
        auto content = nlohmann::json::array();
        content.push_back({{"type", "text"}, {"text", prompt}});
        for (auto const& attachment : attachments)
            content.push_back(attachment_part(attachment));
        messages.push_back({{"role", "user"}, {"content", std::move(content)}});
    }
    return messages;
}

// The effort is passed on without checking its value; "high" gives "reasoning": {"effort":
// "high"}. Any "reasoning" member already in the body is replaced.
void apply_reasoning_effort(nlohmann::json& body, std::optional<std::string> const& reasoning_effort) {
    if (!reasoning_effort) return;
    body["reasoning"] = {{"effort", *reasoning_effort}};
    chat_request_log().info("[ChatModelWorker] reasoning.effort={} attached", *reasoning_effort);
}

void apply_provider_sort(std::string_view publisher_slug, nlohmann::json& body,
                         std::optional<std::string> const& provider_sort) {
    if (publisher_slug != kDefaultPublisher || !provider_sort) return;
    // An unknown value is logged and ignored instead of failing the request; the body then goes
    // out without this member.
    if (*provider_sort == "price" || *provider_sort == "latency" || *provider_sort == "throughput") {
        body["provider"] = {{"sort", *provider_sort}};
        chat_request_log().info("[ChatModelWorker] provider.sort={} attached", *provider_sort);
    } else {
        chat_request_log().warn("[ChatModelWorker] Ignoring unknown provider_sort value: {}", *provider_sort);
    }
}

// Defined here because the header sees only the forward declaration of nlohmann::json, and
// building or destroying a vector of it needs the full type. Declaring the move constructor also
// deletes copy assignment, so these inputs can be constructed from one another but not assigned.
RequestInputs::RequestInputs() = default;
RequestInputs::~RequestInputs() = default;
RequestInputs::RequestInputs(RequestInputs const&) = default;
RequestInputs::RequestInputs(RequestInputs&&) noexcept = default;

nlohmann::json build_request_body_on(RequestInputs const& inputs, std::string_view utc_date,
                                     ProjectGitOptions const& git) {
    std::optional<std::string> project;
    // Without a folder no project text is asked for and the prompt has no project part.
    if (inputs.project_folder) project = project_context(*inputs.project_folder, git);
    // The inventory is made from the same list that goes into "tools" below, so the counts in the
    // prompt agree with the definitions sent.
    auto prompt = build_system_prompt(utc_date, inputs.routing, project, build_tool_inventory(inputs.tools),
                                      inputs.skill_text, inputs.history);
    nlohmann::json body = nlohmann::json::object();
    body["messages"] = build_messages(std::move(prompt), inputs.prompt, inputs.history, inputs.attachments);
    body["model"] = inputs.routing.model_id;
    body["stream"] = true;
    // Both members are set together or not at all; an empty list is not sent as an empty array.
    if (!inputs.tools.empty()) {
        body["tools"] = inputs.tools;
        body["tool_choice"] = "auto";
    }
    apply_reasoning_effort(body, inputs.routing.reasoning_effort);
    apply_provider_sort(inputs.publisher_slug, body, inputs.routing.provider_sort);
    return body;
}

// RFC 3339 text starts with its date, so of "YYYY-MM-DDThh:mm:ssZ" the first ten characters are
// kept.
std::string utc_date_today() { return format_rfc3339_ms(now_ms(), SubSecond::None).substr(0, 10); }

}  // namespace tavro::chat_model_worker
