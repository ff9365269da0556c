/*
 * Sends one chat completion as a JSON POST through the authenticated request path and digs the
 * answer text out of the reply. The request body and URL are built once, then a loop sends them,
 * checks the HTTP status, checks the status carried inside the reply, and reads the first choice.
 * Just a blank answer leads to another pass of the loop; each other outcome returns from inside
 * it.
 */
#include "meetings/models_completion.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/refresh.hpp"
#include "core/http_client.hpp"
#include "core/http_status.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "core/unicode.hpp"
#include "gateway/vendor_envelope.hpp"
#include "meetings/gateway_transcriber.hpp"
#include "meetings/meeting_log.hpp"

namespace tavro::meetings {

namespace {

constexpr int kModelAttempts = 2;

// Checks each level before stepping into it, so a reply of any other shape gives an empty string
// instead of a JSON exception. The caller therefore treats missing or empty choices, or content
// that is not a string, the same as a blank answer and retries it.
std::string first_choice_content(nlohmann::json const& body) {
    if (!body.is_object()) return {};
    auto choices = body.find("choices");
    if (choices == body.end() || !choices->is_array() || choices->empty()) return {};
    auto const& first = choices->front();
    if (!first.is_object()) return {};
    auto message = first.find("message");
    if (message == first.end() || !message->is_object()) return {};
    auto content = message->find("content");
    if (content == message->end() || !content->is_string()) return {};
    return content->get<std::string>();
}

// Takes error.message when it is a string; any other body still gives a usable text for the
// failure.
std::string upstream_message(nlohmann::json const& body) {
    if (body.is_object()) {
        auto error = body.find("error");
        if (error != body.end() && error->is_object()) {
            auto message = error->find("message");
            if (message != error->end() && message->is_string()) return message->get<std::string>();
        }
    }
    return "upstream error";
}

}  // namespace

boost::asio::awaitable<Result<std::string>> complete_via_tavro_models(AppHandle& app, std::string model,
                                                                      std::string prompt,
                                                                      std::optional<std::string> system_prompt,
                                                                      std::string profile_id, std::string api_base,
                                                                      RequestLimits limits) {
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    // The system message, when there is one, goes in ahead of the user message. Without one the
    // array holds the user message alone.
    if (system_prompt) messages.push_back({{"role", "system"}, {"content", *system_prompt}});
    messages.push_back({{"role", "user"}, {"content", prompt}});
    std::string const body = nlohmann::ordered_json{{"model", model}, {"messages", messages}, {"stream", false}}.dump();
    std::string const url = (api_base.empty() ? vendor_api_origin() : api_base) + std::string(kModelsCompletionPath);
    auto client = CO_TRY(http::HttpClient::create(app.runtime().executor()));

    for (int attempt = 1; attempt <= kModelAttempts; ++attempt) {
        // The builder makes a fresh request at each call, with the limits applied each time. It
        // captures locals by reference, which works because this coroutine awaits the send before
        // they go away.
        auto sent = co_await auth::authenticated_request(app, *client, profile_id, [&url, &body, &limits] {
            http::Request request;
            request.method = "POST";
            request.url = url;
            request.headers.push_back({"Content-Type", "application/json"});
            request.body = body;
            limits.apply(request);
            return request;
        });
        auto response = CO_TRY(std::move(sent));
        if (!http::is_success(response.status)) {
            co_return fail(ErrorKind::Http,
                           fmt::format("chat completion http {}: {}", http::status_text(response.status),
                                       quoted_body(response.body)));
        }
        auto parsed = parse_strict(response.body);
        if (!parsed) co_return fail(std::move(parsed).error());
        // This refers into parsed, which must stay in scope for as long as the reply is read.
        nlohmann::json const& reply = parsed->root();
        nlohmann::json const& data = gateway_envelope::unwrap_data_response(reply);
        if (data.is_object()) {
            auto status = data.find("status");
            // HTTP success is not enough, since the reply can carry its own status. With HTTP 200
            // and a data status of 429 the call fails as "chat completion upstream 429". A
            // missing, negative or non-integer status is ignored, and the answer is then judged by
            // its content alone.
            if (status != data.end() &&
                (status->is_number_unsigned() || (status->is_number_integer() && status->get<std::int64_t>() >= 0))) {
                auto const code = status->get<std::uint64_t>();
                if (code != 200) {
                    co_return fail(ErrorKind::Http,
                                   fmt::format("chat completion upstream {}: {}", code,
                                               upstream_message(gateway_envelope::unwrap_publisher_body(reply))));
                }
            }
        }
        std::string answer = first_choice_content(gateway_envelope::unwrap_publisher_body(reply));
        if (!unicode::is_blank(answer)) co_return answer;
        if (attempt < kModelAttempts) {
            meeting_log().warn("[meeting] empty chat completion on attempt {}/{}; retrying once", attempt,
                               kModelAttempts);
        }
    }
    // Reached only when both attempts gave a blank answer.
    co_return fail(ErrorKind::Http, "chat completion returned no content");
}

}  // namespace tavro::meetings
