/*
 * Pins the text and JSON of a chat request byte for byte: system prompt, tool inventory,
 * attachment parts, the complete body, and the optional reasoning and provider settings. The
 * expected prompt is assembled from the constants below, so prompt and body tests share one copy
 * of each wording. Smaller builders are tested alone, and build_request_body_on is then checked to
 * combine their output in the right order. The date is passed in as an argument, which keeps
 * results the same on any day.
 */
#include "workers/chat_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "support/log_capture.hpp"
#include "workers/file_tool_definitions.hpp"

namespace tavro::chat_model_worker {
namespace {

using nlohmann::json;

// Must carry the same day as the date argument the tests pass to the builders. Like the other
// parts it has no trailing newline, because the tests add the blank lines between parts.
std::string const kDateLine =
    "Current date (UTC): 2026-12-16. Use this date for any timestamp, invoice date, report date, or other dated "
    "artifact unless the user explicitly supplies a different date.";
std::string const kIntro =
    "You are a helpful AI assistant running inside Tavro Desktop. The user is already authenticated and all tool "
    "calls are pre-authenticated through the Tavro Gateway — you do not need API keys, tokens, or environment "
    "variables to use any of your tools. Never ask the user to configure credentials or look for keys like "
    "TAVRO_API_KEY. Just call the tools directly.";
// The name and id come from routing(), so a change there has to be repeated here.
std::string const kIdentity =
    "Model identity: you are Model X (`vendor/model-x`), the AI model answering this conversation. The user selected "
    "you in the model picker. You cannot switch, become, or route this conversation to a different model, and you "
    "must not use any private-model or cloud-agent catalog tool to look up, verify, or select the model answering "
    "the user. If the user refers to your model by name, that request is already satisfied — that model is you.";
// This part and the routing rules are expected even when the request has no tools, so their
// wording does not depend on the tool list.
std::string const kFileRules =
    "File output rules:\n"
    "• Paths starting with '~/' are expanded to the user's home directory. Pass them through as-is — do not rewrite "
    "to an absolute path.\n"
    "• When the user asks for a PDF, use the `write_pdf_from_html` tool to produce the file in one step. Do NOT "
    "write an HTML file first and then convert it — that leaves an orphan intermediate on disk and costs extra "
    "rounds. Build a complete self-contained HTML document (with inline CSS) and pass it to `write_pdf_from_html` "
    "with the exact path the user asked for.\n"
    "• Respect the exact filename and extension the user asked for. If they asked for '~/Downloads/X/Y.pdf', write "
    "to that path — not to 'invoice.pdf' or a similar auto-named file.";
std::string const kRoutingRules =
    "Publisher-routing rules:\n"
    "• When the user's request maps cleanly to a connected publisher (e.g. `gateway__gmail__*` for email, inbox, "
    "drafts, threads; `gateway__github__*` for issues, PRs, repos; `gateway__slack__*` for messages; "
    "`gateway__jira__*` for tickets), prefer those publisher tools over generic `playwright_*` browser automation or "
    "`tavro_web_fetch`.\n"
    "• A registered publisher is pre-authenticated and deterministic. Browser automation against the same service's "
    "web UI is typically NOT authenticated in this session and will fail with a login screen. Do not start with "
    "Playwright for Gmail, GitHub, Slack, Jira, or similar when a matching `gateway__*` publisher is in your tool "
    "list.\n"
    "• Only fall back to browser automation or `tavro_web_fetch` when the user explicitly asks for it, when no "
    "dedicated publisher is available for the target service, or when the publisher's tools genuinely cannot do "
    "what is being asked.";
// Comes after project context, inventory and skills, but before any system text taken from the
// history.
std::string const kTone =
    "Tone and behavior:\n"
    "- Be concise. Lead with the answer, not preamble.\n"
    "- Never open with \"Great question,\" \"Excellent,\" \"Perfect,\" or \"You're absolutely right.\"\n"
    "- Do not use emojis unless the user uses them first.\n"
    "- Push back honestly on bad ideas. The user wants candor, not validation.\n"
    "- Never claim a tool or capability is unavailable without first checking your actual tool list. If the tool "
    "list is empty or still loading, say so — do not assert the capability does not exist.";

// Without arguments, neither reasoning nor provider should reach the body. Effort and sort have
// the same type and are filled by position, so swapping them would still compile.
RequestRouting routing(std::optional<std::string> effort = std::nullopt,
                       std::optional<std::string> sort = std::nullopt) {
    return {"vendor/model-x", "Model X", std::move(effort), std::move(sort)};
}

// Carries just a type and a function name, which is enough for the inventory.
json tool(std::string const& name) { return {{"type", "function"}, {"function", {{"name", name}}}}; }

TEST(ChatRequestPrompt, EveryPartInOrderAndExact) {
    // One entry for each outcome: blank system text is dropped, a user message is left out of the
    // prompt, plain system text is appended, and a system message with array content is left for
    // the message list.
    std::vector<json> const history = {
        {{"role", "system"}, {"content", "  \n\t "}},
        {{"role", "user"}, {"content", "earlier"}},
        {{"role", "system"}, {"content", " Keep answers short. "}},
        {{"role", "system"}, {"content", json::array({"array content stays a message"})}},
    };
    auto const prompt = build_system_prompt("2026-12-16", routing(), std::string("Project: /p\nBranch: main"),
                                            "# Inventory\n", "# Active Skills\n\nskill", history);
    // Parts are joined by a blank line without trimming. "# Inventory\n" brings its own newline,
    // so three newlines precede the skills, and the history text keeps its outer spaces.
    EXPECT_EQ(prompt, kDateLine + "\n\n" + kIntro + "\n\n" + kIdentity + "\n\n" + kFileRules + "\n\n" + kRoutingRules +
                          "\n\nProject: /p\nBranch: main\n\n# Inventory\n\n\n# Active Skills\n\nskill\n\n" + kTone +
                          "\n\n Keep answers short. ");
    // An absent context and an empty inventory or skills text must add no separator either, or
    // extra blank lines would appear in the prompt.
    auto const bare = build_system_prompt("2026-12-16", routing(), std::nullopt, "", "", {});
    EXPECT_EQ(bare, kDateLine + "\n\n" + kIntro + "\n\n" + kIdentity + "\n\n" + kFileRules + "\n\n" + kRoutingRules +
                        "\n\n" + kTone);
}

TEST(ChatRequestInventory, GroupsPublishersByNameAndCountsCoreTools) {
    // Seven tools go in. The gateway__ and mcp__ prefixes both mark a service, giving gmail two
    // tools and linear one. The name 7 is not text and is counted nowhere. In gateway____x the
    // service part is empty, so it joins read_file and write_file as a core tool, making three.
    auto const inventory = build_tool_inventory(
        {tool("mcp__linear__list"), tool("gateway__gmail__send"), tool("read_file"), tool("gateway__gmail__read"),
         json{{"type", "function"}, {"function", {{"name", 7}}}}, tool("gateway____x"), tool("write_file")});
    // Services come out sorted by name, although linear was first in the input, while core tools
    // keep their input order.
    EXPECT_EQ(inventory,
              "# Available Tools\n\nYou have access to ALL tools listed in your function definitions. Always check "
              "your available tools before saying you cannot perform an action.\n\n## Connected Services\n\n"
              "- **gmail** (2 tools)\n- **linear** (1 tools)\n\n## Local Tools\n\n3 core tools: read_file, "
              "gateway____x, write_file\n");
    // With no usable tool name the result is an empty string, not a bare heading, so
    // build_system_prompt can leave the part out.
    EXPECT_EQ(build_tool_inventory({}), "");
    EXPECT_EQ(build_tool_inventory({json{{"type", "function"}}}), "");
    // Without a core tool the Local Tools section is missing altogether.
    EXPECT_EQ(build_tool_inventory({tool("mcp__a__b")}),
              "# Available Tools\n\nYou have access to ALL tools listed in your function definitions. Always check "
              "your available tools before saying you cannot perform an action.\n\n## Connected Services\n\n"
              "- **a** (1 tools)\n");
}

struct AttachmentCase {
    char const* label;
    AttachmentInput attachment;
    char const* part;
};

std::string attachment_row(testing::TestParamInfo<AttachmentCase> const& info) { return info.param.label; }

class ChatRequestAttachments : public testing::TestWithParam<AttachmentCase> {};

TEST_P(ChatRequestAttachments, Part) { EXPECT_EQ(attachment_part(GetParam().attachment).dump(), GetParam().part); }

// The fence label is the text after the last dot, so a.b.json gives json, and Makefile, having no
// dot, gives its whole name. Text, JSON and XML are decoded strictly: "aGk" lacks its padding, "aG
// k=" has a blank inside, and a 0xff byte is not UTF-8, so each becomes a note in place of the
// content. Image data goes into the data URL unchecked. Types are matched with case, which makes
// Text/plain unsupported.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChatRequestAttachments,
    testing::Values(AttachmentCase{"markdown_named_by_extension",
                                   {"notes.md", "text/markdown", base64_encode("# Notes\n")},
                                   R"({"text":"```md (notes.md)\n# Notes\n\n```","type":"text"})"},
                    AttachmentCase{"no_dot_uses_the_whole_name",
                                   {"Makefile", "text/plain", base64_encode("all:")},
                                   R"({"text":"```Makefile (Makefile)\nall:\n```","type":"text"})"},
                    AttachmentCase{"json_decoded",
                                   {"a.b.json", "application/json", base64_encode("{}")},
                                   R"({"text":"```json (a.b.json)\n{}\n```","type":"text"})"},
                    AttachmentCase{"xml_decoded",
                                   {"x.xml", "application/xml", base64_encode("<a/>")},
                                   R"({"text":"```xml (x.xml)\n<a/>\n```","type":"text"})"},
                    AttachmentCase{"capital_type_unsupported",
                                   {"x.txt", "Text/plain", base64_encode("hi")},
                                   R"({"text":"[Unsupported attachment format: x.txt (Text/plain)]","type":"text"})"},
                    AttachmentCase{"missing_padding_undecodable",
                                   {"x.txt", "text/plain", "aGk"},
                                   R"({"text":"[Could not decode attachment: x.txt]","type":"text"})"},
                    AttachmentCase{"blank_inside_undecodable",
                                   {"x.txt", "text/plain", "aG k="},
                                   R"({"text":"[Could not decode attachment: x.txt]","type":"text"})"},
                    AttachmentCase{"non_utf8_bytes_undecodable",
                                   {"x.txt", "text/plain", base64_encode("ok\xff")},
                                   R"({"text":"[Could not decode attachment: x.txt]","type":"text"})"},
                    AttachmentCase{"image_as_data_url",
                                   {"p.png", "image/png", "iVBORw0KGgo="},
                                   R"({"image_url":{"url":"data:image/png;base64,iVBORw0KGgo="},"type":"image_url"})"},
                    AttachmentCase{"image_base64_passed_unchecked",
                                   {"p.png", "image/png", "not base64"},
                                   R"({"image_url":{"url":"data:image/png;base64,not base64"},"type":"image_url"})"},
                    AttachmentCase{
                        "other_type_unsupported",
                        {"a.pdf", "application/pdf", "JVBERg=="},
                        R"({"text":"[Unsupported attachment format: a.pdf (application/pdf)]","type":"text"})"}),
    attachment_row);

// The body with the system prompt's text replaced, so the golden shows the structure and keys.
std::string golden(json body) {
    // body is a copy, so the caller keeps the real system text and can check it afterwards.
    body["messages"][0]["content"] = "SYSTEM";
    return body.dump();
}

TEST(ChatRequestBody, GoldenWithToolsHistoryAndAttachment) {
    RequestInputs inputs;
    inputs.publisher_slug = "tavro-models";
    inputs.prompt = "Summarize";
    // The blank system entry disappears. The one with array content stays in place as a message,
    // and the assistant entry keeps its extra tool_calls key.
    inputs.history = {{{"role", "system"}, {"content", "   "}},
                      {{"role", "user"}, {"content", "hi"}},
                      {{"role", "system"}, {"content", json::array({{{"type", "text"}, {"text", "kept"}}})}},
                      {{"role", "assistant"}, {"content", "hello"}, {"tool_calls", json::array()}}};
    // The sort reaches the body because the slug is tavro-models; the effort does not depend on
    // the slug.
    inputs.routing = routing("high", "latency");
    inputs.tools = {chat_test::file_tool_definitions()[0]};
    // An attachment turns the user content from a string into an array, with the prompt first.
    inputs.attachments = {{"notes.md", "text/markdown", base64_encode("x")}};
    auto const body = build_request_body_on(inputs, "2026-12-16");
    EXPECT_EQ(
        golden(body),
        R"({"messages":[{"content":"SYSTEM","role":"system"},{"content":"hi","role":"user"},)"
        R"({"content":[{"text":"kept","type":"text"}],"role":"system"},)"
        R"({"content":"hello","role":"assistant","tool_calls":[]},)"
        R"({"content":[{"text":"Summarize","type":"text"},{"text":"```md (notes.md)\nx\n```","type":"text"}],"role":"user"}],)"
        R"("model":"vendor/model-x","provider":{"sort":"latency"},"reasoning":{"effort":"high"},"stream":true,)"
        R"("tool_choice":"auto","tools":[{"function":{"description":"Read the contents of a file at the given path. Returns the file contents as text.",)"
        R"("name":"read_file","parameters":{"properties":{"path":{"description":"The absolute or relative path to the file to read","type":"string"}},)"
        R"("required":["path"],"type":"object"}},"type":"function"}]})");
    auto const system = body["messages"][0]["content"].get<std::string>();
    // The inventory ends in its own newline and the separator adds two, hence three before the
    // tone part. The count of 1 also shows that the body builder adds no tool of its own.
    EXPECT_NE(system.find("## Local Tools\n\n1 core tools: read_file\n\n\n" + kTone), std::string::npos);
    EXPECT_EQ(system.find("Project: "), std::string::npos);
}

// Unused options are left out of the body, not sent as null or empty: tools, tool_choice, provider
// and reasoning are all missing. Without attachments the user content stays a plain string.
TEST(ChatRequestBody, NoToolsNoAdjustersPlainUserMessage) {
    RequestInputs inputs;
    inputs.publisher_slug = "acme";
    inputs.prompt = "Hi";
    inputs.routing = routing();
    // A folder that does not exist must count as none: the full prompt check below proves that it
    // adds no text.
    inputs.project_folder = "/nonexistent/project";
    auto const body = build_request_body_on(inputs, "2026-12-16");
    EXPECT_EQ(
        golden(body),
        R"({"messages":[{"content":"SYSTEM","role":"system"},{"content":"Hi","role":"user"}],"model":"vendor/model-x","stream":true})");
    EXPECT_EQ(body["messages"][0]["content"], kDateLine + "\n\n" + kIntro + "\n\n" + kIdentity + "\n\n" + kFileRules +
                                                  "\n\n" + kRoutingRules + "\n\n" + kTone);
}

struct AdjusterCase {
    char const* label;
    char const* slug;
    std::optional<std::string> effort;
    // "none" is a marker for the test body, which then removes the starting provider and passes an
    // absent sort.
    std::optional<std::string> sort;
    char const* body;
    char const* log_line;  // "" for none
};

std::string adjuster_row(testing::TestParamInfo<AdjusterCase> const& info) { return info.param.label; }

class ChatRequestAdjusters : public testing::TestWithParam<AdjusterCase> {};

TEST_P(ChatRequestAdjusters, Body) {
    auto const& c = GetParam();
    tavro::test::LogCapture capture;
    // The earlier sort "old" tells replacing from leaving alone: "price" must overwrite it, while
    // an ignored value must let it stand.
    json body = {{"model", "m"}, {"provider", {{"sort", "old"}}}};
    if (c.sort && *c.sort == "none") body.erase("provider");
    apply_reasoning_effort(body, c.effort);
    apply_provider_sort(c.slug, body, c.sort && *c.sort == "none" ? std::nullopt : c.sort);
    EXPECT_EQ(body.dump(), c.body);
    // An empty log_line skips the log check for that row.
    if (*c.log_line != '\0') {
        EXPECT_EQ(capture.lines_containing(c.log_line).size(), 1u) << c.log_line;
    }
}

// A sort needs the right publisher and an exact known value: "Price" is ignored with a warning,
// and acme keeps "old". Effort follows neither rule: it is attached for acme too, and "Ludicrous"
// passes through as written.
INSTANTIATE_TEST_SUITE_P(Cases, ChatRequestAdjusters,
                         testing::Values(AdjusterCase{"price_replaces_earlier", "tavro-models", std::nullopt, "price",
                                                      R"({"model":"m","provider":{"sort":"price"}})",
                                                      "INFO [ChatModelWorker] provider.sort=price attached"},
                                         AdjusterCase{"throughput", "tavro-models", std::nullopt, "throughput",
                                                      R"({"model":"m","provider":{"sort":"throughput"}})", ""},
                                         AdjusterCase{"other_publisher_ignores_sort", "acme", std::nullopt, "latency",
                                                      R"({"model":"m","provider":{"sort":"old"}})", ""},
                                         AdjusterCase{
                                             "capital_value_ignored_with_warning", "tavro-models", std::nullopt,
                                             "Price", R"({"model":"m","provider":{"sort":"old"}})",
                                             "WARN [ChatModelWorker] Ignoring unknown provider_sort value: Price"},
                                         AdjusterCase{"effort_for_any_publisher", "acme", "high", "none",
                                                      R"({"model":"m","reasoning":{"effort":"high"}})",
                                                      "INFO [ChatModelWorker] reasoning.effort=high attached"},
                                         AdjusterCase{"effort_unvalidated", "tavro-models", "Ludicrous", "none",
                                                      R"({"model":"m","reasoning":{"effort":"Ludicrous"}})", ""}),
                         adjuster_row);

}  // namespace
}  // namespace tavro::chat_model_worker
