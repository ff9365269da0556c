/*
 * Turns one question into one chat completion request and reads the reply. Both public calls fill
 * an ordered JSON body and pass it to send_completion, which posts it for the given profile and
 * reports failure at three levels: the HTTP status, the JSON parse and the status inside the
 * publisher's envelope. The answer is then looked up below /choices/0/message, where a missing
 * path reads as null instead of throwing. Apart from the logger nothing is kept between calls; app
 * and client are held by reference and must outlive the awaited call.
 */
#include "orchestrator/rlm_call.hpp"

#include <nlohmann/json.hpp>
#include <utility>
#include "auth/refresh.hpp"
#include "core/http_client.hpp"
#include "core/http_status.hpp"
#include "core/logging.hpp"
#include "core/service_urls.hpp"
#include "core/unicode.hpp"
#include "gateway/vendor_envelope.hpp"

namespace tavro::orchestrator::rlm {
namespace {

log::Logger& rlm_call_log() {
    static log::Logger& logger = log::get("orchestrator");
    return logger;
}

constexpr std::string_view kSystemPrompt =
    "You are a helpful AI assistant. You have access to tools that you can use to help answer the question. Use them "
    "when the provided text is insufficient.";

struct CallTexts {
    std::string_view http;      // "{} {}: {}" status text, body
    std::string_view parse;     // ": {}"
    std::string_view upstream;  // "{}: {}" number, message
};
constexpr CallTexts kSimpleTexts{"RLM sub-call HTTP", "Parse RLM response", "RLM upstream HTTP"};
constexpr CallTexts kClassifyTexts{"Classify HTTP", "Parse classify response", "Classify upstream HTTP"};

// These texts reach page events and logs: a reply body goes in only as its first KiB.
constexpr std::size_t kBodyExcerptBytes = 1024;

// The slice takes 4 bytes more than the limit because a UTF-8 character has at most 4: one that
// covers bytes 1023 to 1025 is still whole when the text is repaired, so a break made by substr
// falls past the final cut. A shorter body is taken whole.
std::string body_excerpt(std::string_view body) {
    return unicode::cut_to_bytes(unicode::to_valid_utf8(body.substr(0, kBodyExcerptBytes + 4)), kBodyExcerptBytes);
}

struct CompletionReply {
    // A copy, since the parsed document it is taken from ends with send_completion.
    nlohmann::json payload;  // the publisher body inside the envelope
    std::string text;        // the reply body as it came
};

// Sends `body` and answers the reply, or the failure text of the step that failed.
boost::asio::awaitable<Result<CompletionReply>> send_completion(AppHandle& app, http::HttpClient& client,
                                                                std::string profile_id, std::string body,
                                                                CallTexts texts) {
    std::string url = vendor_api_origin() + "/publishers/tavro-models/chat/completions";
    // A callable that copies url and body out on each call instead of moving them, so a request
    // built again after a token refresh carries the full body.
    auto build = [url = std::move(url), body = std::move(body)] {
        http::Request request;
        request.method = "POST";
        request.url = url;
        request.headers = {{"Content-Type", "application/json"}};
        request.body = body;
        request.connect_timeout_ms = kCallConnectTimeoutMs;
        request.timeout_ms = kCallTimeoutMs;
        return request;
    };
    auto sent = co_await auth::authenticated_request(app, client, std::move(profile_id), build);
    auto response = CO_TRY(std::move(sent));
    if (response.status < 200 || response.status > 299) {
        co_return fail(ErrorKind::Http, fmt::format("{} {}: {}", texts.http, http::status_text(response.status),
                                                    body_excerpt(response.body)));
    }
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(response.body);
    } catch (nlohmann::json::exception const& error) {
        co_return fail(ErrorKind::InvalidInput, fmt::format("{}: {}", texts.parse, error.what()));
    }
    auto const& payload = gateway_envelope::unwrap_publisher_body(parsed);
    // A 2xx exchange can still wrap a failed completion: a publisher status of 429 inside an HTTP
    // 200 reply fails with "RLM upstream HTTP 429: " and the message. An absent status, or one
    // below 400, passes.
    if (auto const status = gateway_envelope::publisher_status(parsed); status && *status >= 400) {
        std::string message = "Gateway API error";
        auto const pointer = nlohmann::json::json_pointer("/error/message");
        // at() throws on a missing path, so contains() has to come first. A message that is absent
        // or not a string leaves the fixed text in place.
        if (payload.is_object() && payload.contains(pointer) && payload.at(pointer).is_string())
            message = payload.at(pointer).get<std::string>();
        co_return fail(ErrorKind::Http, fmt::format("{} {}: {}", texts.upstream, *status, message));
    }
    co_return CompletionReply{payload, std::move(response.body)};
}

// Null for a missing path, which includes index 0 of an empty array. The result points into value,
// so it is valid only while value lives unchanged.
nlohmann::json const* at_pointer(nlohmann::json const& value, std::string_view pointer) {
    auto const path = nlohmann::json::json_pointer(std::string(pointer));
    if (!value.is_object() || !value.contains(path)) return nullptr;
    return &value.at(path);
}

}  // namespace

// process compares these texts after they have passed through the inbox as plain strings, so a
// changed spelling here must be changed there too.
std::string_view strategy_name(RlmStrategy strategy) {
    return strategy == RlmStrategy::Sequential ? "Sequential" : "Synthesis";
}

boost::asio::awaitable<Result<std::string>> call_simple(AppHandle& app, http::HttpClient& client,
                                                        std::string profile_id, std::string prompt, std::string model,
                                                        std::vector<nlohmann::json> history,
                                                        std::vector<nlohmann::json> tools) {
    nlohmann::ordered_json body;
    body["model"] = model;
    auto& messages = body["messages"] = nlohmann::ordered_json::array();
    messages.push_back({{"role", "system"}, {"content", kSystemPrompt}});
    for (auto const& message : history)
        messages.push_back(nlohmann::ordered_json(message));
    messages.push_back({{"role", "user"}, {"content", prompt}});
    // messages refers into body, whose ordered storage may move its values when a key is added, so
    // it must not be used from here on.
    body["stream"] = false;
    if (!tools.empty()) {
        auto& list = body["tools"] = nlohmann::ordered_json::array();
        for (auto const& tool : tools)
            list.push_back(nlohmann::ordered_json(tool));
        body["tool_choice"] = "auto";
    }
    auto sending = send_completion(app, client, std::move(profile_id), body.dump(), kSimpleTexts);
    auto sent = co_await std::move(sending);
    auto reply = CO_TRY(std::move(sent));
    auto const& payload = reply.payload;

    // Text wins when a reply holds both text and tool calls. Null or empty content falls through
    // to the tool call test.
    if (auto const* content = at_pointer(payload, "/choices/0/message/content");
        content && content->is_string() && !content->get_ref<std::string const&>().empty()) {
        co_return content->get<std::string>();
    }
    if (auto const* calls = at_pointer(payload, "/choices/0/message/tool_calls");
        calls && calls->is_array() && !calls->empty()) {
        std::string names;
        for (auto const& call : *calls) {
            auto const* name = at_pointer(call, "/function/name");
            if (!name || !name->is_string()) continue;
            if (!names.empty()) names += ", ";
            names += name->get<std::string>();
        }
        rlm_call_log().warn("[RLM] Model requested tool calls ({}) but RLM sub-calls cannot execute tools", names);
        // Returned as a success, so a sectioned run takes this text as the section's answer and
        // goes on.
        co_return fmt::format(
            "This question requires using tools ({}) to retrieve external data. The tools were available but could "
            "not be executed during document processing. Please retry with a shorter conversation so the normal chat "
            "path (which supports tool execution) can handle your request.",
            names);
    }
    co_return fail(ErrorKind::InvalidInput, fmt::format("No content in RLM response: {}", body_excerpt(reply.text)));
}

boost::asio::awaitable<Result<RlmStrategy>> classify_task(AppHandle& app, http::HttpClient& client,
                                                          std::string profile_id, std::string model,
                                                          std::string question) {
    nlohmann::ordered_json body;
    body["model"] = model;
    body["messages"] = nlohmann::ordered_json::array(
        {{{"role", "system"}, {"content", "You are a task classifier. Respond with exactly one word."}},
         {{"role", "user"},
          {"content",
           fmt::format("Classify this task as either \"synthesis\" (requires reasoning across a whole document: "
                       "summarize, analyze, compare, find themes) or \"sequential\" (can be done chunk by chunk: "
                       "translate, reformat, extract).\n\nTask: {}\n\nRespond with exactly one word: synthesis or "
                       "sequential",
                       question)}}});
    body["stream"] = false;
    body["max_tokens"] = 10;
    auto sending = send_completion(app, client, std::move(profile_id), body.dump(), kClassifyTexts);
    auto sent = co_await std::move(sending);
    auto const reply = CO_TRY(std::move(sent));
    auto const& payload = reply.payload;
    std::string answer;
    if (auto const* content = at_pointer(payload, "/choices/0/message/content"); content && content->is_string())
        answer = unicode::to_lower(unicode::trim(content->get_ref<std::string const&>()));
    // A substring test, so "Sequential." counts as well. A reply without string content leaves the
    // answer empty and still succeeds, as Synthesis; only a failed call reaches the caller as an
    // error.
    co_return answer.contains("sequential") ? RlmStrategy::Sequential : RlmStrategy::Synthesis;
}

}  // namespace tavro::orchestrator::rlm
