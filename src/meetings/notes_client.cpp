/*
 * Publishes meeting notes and updates their titles over HTTP, and reads the replies, which may be
 * wrapped in a proxy envelope with its own status and body. Both entry points check for stored
 * credentials, build one body and URL, and run their send through a shared retry loop. Each
 * attempt sorts its outcome into success, a Server error with a status, or a Message error, and
 * that kind decides whether the loop goes on. An HTTP success is still searched for an envelope
 * status of 400 or more before it counts.
 */
#include "meetings/notes_client.hpp"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/auth.hpp"
#include "auth/refresh.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "core/unicode.hpp"
#include "meetings/meeting_log.hpp"
#include "meetings/note_deletes.hpp"

namespace tavro::meetings {

namespace {

std::string notes_collection(NotesClientOptions const& options) {
    return fmt::format("{}{}", options.api_base.empty() ? vendor_api_origin() : options.api_base, kNotesPath);
}

bool is_hex_group(std::string_view group, std::size_t length) {
    if (group.size() != length) return false;
    for (char const c : group) {
        bool const hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// Copies the body, as the caller keeps one string and builds a new request from it for every send.
http::Request json_request(std::string method, std::string url, std::string const& body, RequestLimits const& limits) {
    http::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body;
    limits.apply(request);
    return request;
}

}  // namespace

// Only a Server error shows its status; a Message error is already complete text and is returned
// unchanged.
std::string PublishError::into_message() const {
    switch (kind) {
        case Kind::NotAuthenticated:
            return "not authenticated";
        case Kind::Server:
            return fmt::format("tavro-notes publish returned {}: {}", status, text);
        case Kind::Message:
            break;
    }
    return text;
}

bool is_retryable_publish_status(int status) { return status == 408 || (status >= 500 && status <= 599); }

// Accepts exactly five hyphen-separated hex groups of 8, 4, 4, 4 and 12 characters, in either
// letter case. Braces, missing hyphens and surrounding spaces are refused.
bool is_note_uuid(std::string_view text) {
    static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
    std::size_t group = 0;
    while (true) {
        auto const hyphen = text.find('-');
        auto const piece = text.substr(0, hyphen);
        // The count is tested first, so a sixth piece is refused before kGroups is read past its
        // end. A hyphen after the last group gives such a piece, an empty one.
        if (group >= 5 || !is_hex_group(piece, kGroups[group])) return false;
        ++group;
        if (hyphen == std::string_view::npos) break;
        text.remove_prefix(hyphen + 1);
    }
    // Input that ends early, such as two well-formed groups, leaves the loop with group at 2 and
    // is refused here.
    return group == 5;
}

// Runs the attempt until it succeeds, fails for good or uses up the waits. The options are held by
// reference and must outlive the call.
boost::asio::awaitable<PublishResult<std::string>> publish_with_retry(
    std::function<boost::asio::awaitable<PublishResult<std::string>>()> attempt, NotesClientOptions const& options) {
    // The number of waits sets the number of attempts: two waits allow three attempts, and an
    // empty list allows one. Since the last attempt returns before a wait is looked up, number - 1
    // stays in range.
    std::size_t const attempts = options.waits.size() + 1;
    for (std::size_t number = 1;; ++number) {
        auto result = co_await attempt();
        // Only a Server error with 408 or 5xx is repeated. That status may come from an envelope:
        // a publish answered with HTTP 200 around a status of 503 is retried just like a plain
        // 503.
        if (result || result.error().kind != PublishError::Kind::Server ||
            !is_retryable_publish_status(result.error().status) || number == attempts) {
            co_return result;
        }
        auto const wait = options.waits[number - 1];
        meeting_log().warn(
            "[meeting] tavro-notes request retryable status={} (attempt {}/{}); retrying in {}s (cold-start expected)",
            result.error().status, number, attempts, std::chrono::duration_cast<std::chrono::seconds>(wait).count());
        auto slept = co_await options.timers->sleep_for(wait);
        // A wait that fails ends the loop, and its error takes the place of the server's.
        if (!slept) co_return std::unexpected(PublishError::message(slept.error().message));
    }
}

// An envelope is an object with both a status and a body key, looked for at the top and then
// directly under data; the top one wins. The result points into reply, so reply must outlive it.
nlohmann::json const* publisher_proxy_envelope(nlohmann::json const& reply) {
    auto const is_envelope = [](nlohmann::json const& value) {
        return value.is_object() && value.contains("status") && value.contains("body");
    };
    if (is_envelope(reply)) return &reply;
    if (reply.is_object()) {
        auto const data = reply.find("data");
        if (data != reply.end() && is_envelope(*data)) return &*data;
    }
    return nullptr;
}

// Gives the envelope's status when it fits 16 bits. A missing envelope, a negative or fractional
// number, or a value above 65535 gives no status, which callers take as no reported error.
std::optional<std::uint16_t> publisher_status(nlohmann::json const& reply) {
    auto const* envelope = publisher_proxy_envelope(reply);
    if (!envelope) return std::nullopt;
    auto const& status = (*envelope)["status"];
    // Tested before the general integer case, because is_number_integer is also true for unsigned
    // values, and a large one read as signed could turn negative.
    if (status.is_number_unsigned()) {
        auto const value = status.get<std::uint64_t>();
        if (value <= 65535) return static_cast<std::uint16_t>(value);
    } else if (status.is_number_integer()) {
        auto const value = status.get<std::int64_t>();
        if (value >= 0 && value <= 65535) return static_cast<std::uint16_t>(value);
    } else if (status.is_string()) {
        std::string_view digits = status.get_ref<std::string const&>();
        // std::from_chars does not accept a plus sign, so one is removed: "+503" gives 503, while
        // "++503" still holds a sign and is refused by the digit check.
        if (digits.starts_with('+')) digits.remove_prefix(1);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        unsigned long value = 0;
        auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // An overflowing digit string sets error and falls through to no status.
        if (error == std::errc() && end == digits.data() + digits.size() && value <= 65535)
            return static_cast<std::uint16_t>(value);
    }
    return std::nullopt;
}

// A string body is returned as it stands, without JSON quotes; other values are serialized.
// Without an envelope the whole reply text is used.
std::string publisher_body_text(nlohmann::json const& reply, std::string_view reply_text) {
    auto const* envelope = publisher_proxy_envelope(reply);
    if (!envelope) return std::string(reply_text);
    auto const& body = (*envelope)["body"];
    return body.is_string() ? body.get<std::string>() : body.dump();
}

// Searches the reply depth first for an object whose id is a UUID, also looking into strings that
// hold JSON. An id of another form does not stop the search; the object's members are still
// walked.
std::optional<std::string> extract_note_id(nlohmann::json const& reply) {
    std::vector<nlohmann::json const*> stack{&reply};
    std::vector<nlohmann::json> parsed;  // documents found inside strings, kept alive while walked
    // The stack holds pointers to elements of this vector, so it must not reallocate. The space is
    // reserved up front and the capacity check below stops growth.
    parsed.reserve(64);
    while (!stack.empty()) {
        auto const* value = stack.back();
        stack.pop_back();
        if (value->is_object()) {
            auto const id = value->find("id");
            if (id != value->end() && id->is_string() && is_note_uuid(id->get_ref<std::string const&>()))
                return id->get<std::string>();
            // The stack hands back the last member pushed, so later keys are searched first: with
            // UUID ids under both "a" and "b", the one under "b" is returned. Array elements are
            // likewise taken from the end.
            for (auto const& [key, member] : value->items())  // nlohmann keeps keys in byte order
                stack.push_back(&member);
        } else if (value->is_array()) {
            for (auto const& element : *value)
                stack.push_back(&element);
        } else if (value->is_string()) {
            auto const& text = value->get_ref<std::string const&>();
            // Only text that starts like an object or array is worth parsing; other strings cannot
            // contain an id member.
            if (text.empty() || (text.front() != '{' && text.front() != '[')) continue;
            if (parsed.size() == parsed.capacity()) continue;  // bounded: pointers must stay valid
            auto document = parse_strict(text);
            // Text that merely looks like JSON is passed over, not reported.
            if (!document) continue;
            parsed.push_back(std::move(*document).take_root());
            stack.push_back(&parsed.back());
        }
    }
    return std::nullopt;
}

PublishResult<std::string> parse_publish_response_body(std::string_view text) {
    auto document = parse_strict(text);
    if (!document) {
        return std::unexpected(
            PublishError::message(fmt::format("tavro-notes response was not JSON: {}", document.error().message)));
    }
    auto const& reply = document->root();
    // Checked before the id search, since an error reply could also contain a UUID id and would
    // then pass for a published note.
    if (auto const status = publisher_status(reply); status && *status >= 400)
        return std::unexpected(PublishError::server(*status, publisher_body_text(reply, text)));
    if (auto id = extract_note_id(reply)) return std::move(*id);
    return std::unexpected(PublishError::message("tavro-notes response missing note id"));
}

// Returns the error text and status only when the reply reports a failure. An empty body, a body
// that is not JSON and a status below 400 all count as no failure, because a title update needs
// nothing back from the service.
std::optional<std::pair<std::string, std::uint16_t>> parse_update_response_body(std::string_view text) {
    if (unicode::trim(text).empty()) return std::nullopt;
    auto document = parse_strict(unicode::trim(text));
    if (!document) return std::nullopt;
    auto const& reply = document->root();
    auto const status = publisher_status(reply);
    if (!status || *status < 400) return std::nullopt;
    return std::pair{publisher_body_text(reply, text), *status};
}

// Builds the markdown with its three sections in fixed order, each text trimmed. Items " Send
// quote " and " " give the single bullet "- Send quote", as blank items are dropped.
std::string build_publish_content(std::string_view notes, std::vector<std::string> const& action_items,
                                  std::string_view transcript) {
    std::string out = "## Notes\n\n" + unicode::trim(notes) + "\n\n## Action items\n\n";
    if (action_items.empty()) out += "_None captured._\n";
    for (auto const& item : action_items) {
        auto const text = unicode::trim(item);
        if (!text.empty()) out += "- " + text + "\n";
    }
    out += "\n## Transcript\n\n" + unicode::trim(transcript) + "\n";
    return out;
}

namespace {

// One send through the authenticated path; the reply, or the attempt's Message error.
boost::asio::awaitable<PublishResult<http::Response>> send_notes_request(AppHandle& app, http::HttpClient& client,
                                                                         std::string const& profile_id,
                                                                         auth::RequestBuilder build) {
    auto sent = co_await auth::authenticated_request(app, client, profile_id, std::move(build));
    // Becomes a Message error, so publish_with_retry does not repeat a send that got no response.
    if (!sent) co_return std::unexpected(PublishError::message(sent.error().message));
    co_return std::move(*sent);
}

// Keeps a failed credential lookup apart from a lookup that finds none: the first is a Message
// error with the cause, the second NotAuthenticated.
PublishResult<std::monostate> credentials_present(AppHandle& app, std::string const& profile_id) {
    auto const signed_in = auth::has_stored_profile_credentials(app, profile_id);
    if (!signed_in) return std::unexpected(PublishError::message(signed_in.error().message));
    if (!*signed_in) return std::unexpected(PublishError::not_authenticated());
    return std::monostate{};
}

}  // namespace

boost::asio::awaitable<PublishResult<std::string>> publish_meeting_notes(AppHandle& app, std::string profile_id,
                                                                         std::string title, std::string content,
                                                                         NotesClientOptions options) {
    if (auto present = credentials_present(app, profile_id); !present) co_return std::unexpected(present.error());
    auto made = http::HttpClient::create(app.runtime().executor());
    if (!made) co_return std::unexpected(PublishError::message(made.error().message));
    auto client = std::move(*made);
    std::string const body = nlohmann::json{{"title", title}, {"content", content}, {"format", "markdown"}}.dump();
    std::string const url = notes_collection(options);
    // The attempt captures this frame's locals by reference, which holds because the retry loop is
    // awaited here. The one client serves all attempts.
    co_return co_await publish_with_retry(
        [&]() -> boost::asio::awaitable<PublishResult<std::string>> {
            auto reply = co_await send_notes_request(app, *client, profile_id,
                                                     [&] { return json_request("POST", url, body, options.limits); });
            if (!reply) co_return std::unexpected(reply.error());
            auto const status = reply->status;
            // Comes before the other checks so that 408 and 5xx become Server errors, which the
            // loop may repeat. Other statuses outside 2xx, such as 403, end as Message errors and
            // return at once.
            if (is_retryable_publish_status(status))
                co_return std::unexpected(PublishError::server(static_cast<std::uint16_t>(status), reply->body));
            if (status >= 200 && status <= 299) co_return parse_publish_response_body(reply->body);
            co_return std::unexpected(PublishError::message(
                fmt::format("tavro-notes publish returned {} {}: {}", status, reply->reason, reply->body)));
        },
        options);
}

boost::asio::awaitable<PublishResult<std::monostate>> update_meeting_note_title(AppHandle& app, std::string profile_id,
                                                                                std::string note_id, std::string title,
                                                                                NotesClientOptions options) {
    // Comes before the id check, so a signed-out profile gets NotAuthenticated even with a
    // malformed id.
    if (auto present = credentials_present(app, profile_id); !present) co_return std::unexpected(present.error());
    // The id is placed in the URL path below, so anything but a UUID is turned away before a
    // client is made.
    if (!is_note_uuid(note_id)) {
        co_return std::unexpected(
            PublishError::message(fmt::format("refusing to PATCH tavro-notes with non-uuid note id: {}", note_id)));
    }
    auto made = http::HttpClient::create(app.runtime().executor());
    if (!made) co_return std::unexpected(PublishError::message(made.error().message));
    auto client = std::move(*made);
    std::string const url = fmt::format("{}/{}", notes_collection(options), note_id);
    std::string const body = nlohmann::json{{"title", title}}.dump();
    auto result = co_await publish_with_retry(
        [&]() -> boost::asio::awaitable<PublishResult<std::string>> {
            auto reply = co_await send_notes_request(app, *client, profile_id,
                                                     [&] { return json_request("PATCH", url, body, options.limits); });
            if (!reply) co_return std::unexpected(reply.error());
            auto const status = reply->status;
            if (is_retryable_publish_status(status))
                co_return std::unexpected(PublishError::server(static_cast<std::uint16_t>(status), reply->body));
            if (status >= 200 && status <= 299) {
                // A 2xx can wrap a failure: an envelope status of 404 ends the update, while 503
                // goes back to the loop for another attempt.
                if (auto failed = parse_update_response_body(reply->body))
                    co_return std::unexpected(PublishError::server(failed->second, std::move(failed->first)));
                // The retry loop works on string results, so success is an empty string that is
                // dropped below.
                co_return std::string();
            }
            co_return std::unexpected(PublishError::message(
                fmt::format("tavro-notes title update returned {} {}: {}", status, reply->reason, reply->body)));
        },
        options);
    if (!result) co_return std::unexpected(result.error());
    co_return std::monostate{};
}

}  // namespace tavro::meetings
