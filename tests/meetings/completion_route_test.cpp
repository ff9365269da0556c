// The route of one completion and the errors that send it to the vendor instead.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "meetings/completion_route.hpp"

namespace tavro::meetings::test {
namespace {

using agents::ProviderAgentStatus;

// Both flags are on, so an agent built here can be picked; a case that needs a signed-out or
// unavailable agent writes the struct out with one flag off.
ProviderAgentStatus usable(std::string type) {
    return {.type = std::move(type), .available = true, .authenticated = true};
}

// Holds every agent type that the expected routes name, all usable, so a case run against it shows
// the preference for a model name and not the effect of a missing agent.
std::vector<ProviderAgentStatus> const kAll = {usable("claude-code"), usable("codex"), usable("gemini"), usable("grok"),
                                               usable("lmstudio")};

// `name` becomes the suffix of the test name through the lambda at the end of the instantiation,
// so it must be unique within the suite and hold no spaces or punctuation, or GoogleTest rejects
// it.
struct RouteCase {
    char const* name;
    std::vector<ProviderAgentStatus> agents;
    std::string model;
    CompletionRoute route;
};

class Route : public ::testing::TestWithParam<RouteCase> {};

TEST_P(Route, Decides) {
    EXPECT_EQ(resolve_completion_route_from_agents(GetParam().agents, GetParam().model), GetParam().route);
}

// Leaving `model` out expects the agent to be started without a model name. That differs from
// expecting an empty string, so a route that carried "" would fail the comparison.
CompletionRoute agent(std::string type, std::optional<std::string> model = std::nullopt) {
    return ProviderAgentRoute{std::move(type), std::move(model)};
}
// Expected where no listed agent can take the request and the model does not lead to lmstudio. The
// vendor model stays the same whatever model was asked for.
CompletionRoute const kVendor = TavroModelsRoute{"anthropic/claude-haiku-4.5"};

// List order does not decide a scan: AutoAnyCase and O5NoPreference name codex second and still
// expect it. A name is handed over when it belongs to the chosen agent, so "gpt-5" style names
// reach codex but "claude-sonnet-4" does not. A publisher prefix such as "openai/" drops the name.
// The lmstudio prefix matches in any case and keeps the trimmed rest: "LMStudio/ qwen3-8b " gives
// "qwen3-8b", and a blank rest gives no model. lmstudio is also chosen when the agent list is
// empty, unlike gemini.
INSTANTIATE_TEST_SUITE_P(
    Models, Route,
    ::testing::Values(RouteCase{"PublisherNameHandsNoModel", kAll, "anthropic/claude-haiku-4.5", agent("claude-code")},
                      RouteCase{"BareClaudeName", kAll, " claude-sonnet-4 ", agent("claude-code", "claude-sonnet-4")},
                      RouteCase{"CapitalGpt", kAll, "GPT-5", agent("codex", "GPT-5")},
                      RouteCase{"O3", kAll, "o3-mini", agent("codex", "o3-mini")},
                      RouteCase{"O5NoPreference", {usable("gemini"), usable("codex")}, "o5", agent("codex")},
                      RouteCase{"ScanWhenPreferredSignedOut",
                                {{.type = "codex", .available = true, .authenticated = false}, usable("claude-code")},
                                "openai/gpt-5",
                                agent("claude-code")},
                      RouteCase{"ScanWhenPreferredUnavailable",
                                {{.type = "gemini", .available = false, .authenticated = true}, usable("grok")},
                                "gemini-2.5-pro",
                                agent("grok")},
                      RouteCase{"EmptyModel", kAll, "", agent("claude-code")},
                      RouteCase{"AutoAnyCase", {usable("grok"), usable("codex")}, " AuTo ", agent("codex")},
                      RouteCase{"GeminiHandsName", kAll, "gemini-2.5-pro", agent("gemini", "gemini-2.5-pro")},
                      RouteCase{"GrokHandsName", kAll, "grok-4", agent("grok", "grok-4")},
                      RouteCase{"LmStudioForcedOnEmptyList", {}, "LMStudio/ qwen3-8b ", agent("lmstudio", "qwen3-8b")},
                      RouteCase{"LmStudioBlankRest", {}, "lmstudio/  ", agent("lmstudio")},
                      RouteCase{"PublisherLmStudio", {}, "acme/lmstudio-qwen", agent("lmstudio")},
                      RouteCase{"BareLmStudioName", {}, "lmstudio-qwen", agent("lmstudio", "lmstudio-qwen")},
                      RouteCase{"LmStudioPrefixedClaude", kAll, "lmstudio/claude-x", agent("claude-code")},
                      RouteCase{"LmStudioPrefixedClaudeScanToLmStudio",
                                {usable("lmstudio")},
                                "lmstudio/claude-x",
                                agent("lmstudio", "claude-x")},
                      RouteCase{"CaseOfTypeMatters", {usable("Claude-Code")}, "claude-sonnet-4", kVendor},
                      RouteCase{"EmptyListGemini", {}, "gemini-2.5-pro", kVendor},
                      RouteCase{
                          "ScannedAgentGetsNoForeignModel", {usable("codex")}, "claude-sonnet-4", agent("codex")}),
    [](auto const& info) { return std::string(info.param.name); });

// Some texts contain others: "insufficient_quota" also contains "quota". Such a row passes through
// the shorter text too, so it does not prove that the longer one is matched by itself.
TEST(FallbackError, TheTwentyNineTexts) {
    for (char const* text : {"authentication required",
                             "auth required",
                             "invalid api key",
                             "login required",
                             "not logged in",
                             "please run /login",
                             "could not load aws credentials",
                             "could not load credentials from any providers",
                             "rate limit",
                             "rate-limit",
                             "ratelimit",
                             "too many requests",
                             "quota",
                             "usage limit",
                             "usage_limit",
                             "insufficient_quota",
                             "resource exhausted",
                             "resource_exhausted",
                             "overloaded",
                             "capacity",
                             "429",
                             "provider runtime socket error",
                             "provider runtime socket closed",
                             "failed to connect to provider runtime",
                             "failed to authenticate provider runtime socket",
                             "failed to send provider runtime request",
                             "failed to send provider prompt",
                             "provider runtime socket reset",
                             "os error 10054"}) {
        // Text on both sides makes this a test of containment: "agent said: quota!" has to match,
        // which a comparison of the whole message or of its start would miss.
        EXPECT_TRUE(is_provider_fallback_error(std::string("agent said: ") + text + "!")) << text;
    }
}

TEST(FallbackError, CaseAndMisses) {
    // The capital P differs from the lower-case text in the list above, so the match has to ignore
    // case.
    EXPECT_TRUE(is_provider_fallback_error("Please run /login"));
    EXPECT_TRUE(is_provider_fallback_error("HTTP 429"));
    EXPECT_TRUE(is_provider_fallback_error("TOO MANY REQUESTS"));
    EXPECT_TRUE(is_provider_fallback_error("Failed to connect to provider runtime: refused"));
    // An empty message counts as no fallback reason, so it must not match by accident as a part of
    // something else.
    EXPECT_FALSE(is_provider_fallback_error(""));
    // A wrong model name is the caller's to correct; the completion tests expect this same message
    // back with no vendor request.
    EXPECT_FALSE(is_provider_fallback_error("model not found: claude-zzz"));
    // These last two messages come from the one-shot run itself. Neither a forbidden tool call nor
    // a timeout may send the prompt on to the vendor.
    EXPECT_FALSE(is_provider_fallback_error("provider one-shot attempted a tool call; toolless completion aborted"));
    EXPECT_FALSE(
        is_provider_fallback_error("provider one-shot timed out after 180s; terminating the ephemeral session"));
}

}  // namespace
}  // namespace tavro::meetings::test
