#pragma once
// The client of the vendor's notes service ("tavro-notes"): create a note, change its title. Every
// request carries the profile's bearer token (one refresh and resend on 401); 408 and 5xx, also
// when only the relayed envelope reports them, are tried again after each of the given waits.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/app_handle.hpp"
#include "core/timeout.hpp"
#include "meetings/request_limits.hpp"

namespace tavro::meetings {

struct PublishError {
    enum class Kind { NotAuthenticated, Server, Message };
    Kind kind = Kind::Message;
    std::uint16_t status = 0;  // Server only
    std::string text;          // Server: the reply body; Message: the message

    static PublishError not_authenticated() { return {Kind::NotAuthenticated, 0, {}}; }
    static PublishError server(std::uint16_t status, std::string body) {
        return {Kind::Server, status, std::move(body)};
    }
    static PublishError message(std::string text) { return {Kind::Message, 0, std::move(text)}; }
    std::string into_message() const;
};

template <class T>
using PublishResult = std::expected<T, PublishError>;

struct NotesClientOptions {
    std::string api_base;  // empty: the build's vendor origin
    TimerSource* timers = &steady_timers();
    RequestLimits limits = kNotesRequestLimits;  // each attempt's
    std::vector<std::chrono::milliseconds> waits{std::chrono::seconds(2), std::chrono::seconds(4)};
};

bool is_retryable_publish_status(int status);

// Runs `attempt` up to waits + 1 times while it fails with a retryable Server error.
boost::asio::awaitable<PublishResult<std::string>> publish_with_retry(
    std::function<boost::asio::awaitable<PublishResult<std::string>>()> attempt, NotesClientOptions const& options);

// The relayed answer: the reply itself when it has "status" and "body", else such a "data".
nlohmann::json const* publisher_proxy_envelope(nlohmann::json const& reply);
// Whole numbers and plain digit strings (one leading "+") from 0 to 65535.
std::optional<std::uint16_t> publisher_status(nlohmann::json const& reply);
std::string publisher_body_text(nlohmann::json const& reply, std::string_view reply_text);
// The first UUID "id" of a depth-first walk, JSON documents inside strings included.
std::optional<std::string> extract_note_id(nlohmann::json const& reply);
PublishResult<std::string> parse_publish_response_body(std::string_view text);
// (body, status) when the reply reports a failure.
std::optional<std::pair<std::string, std::uint16_t>> parse_update_response_body(std::string_view text);
bool is_note_uuid(std::string_view text);

std::string build_publish_content(std::string_view notes, std::vector<std::string> const& action_items,
                                  std::string_view transcript);

// A new note; its id.
boost::asio::awaitable<PublishResult<std::string>> publish_meeting_notes(AppHandle& app, std::string profile_id,
                                                                         std::string title, std::string content,
                                                                         NotesClientOptions options = {});
// The published note's title; a non-UUID id is refused before any request.
boost::asio::awaitable<PublishResult<std::monostate>> update_meeting_note_title(AppHandle& app, std::string profile_id,
                                                                                std::string note_id, std::string title,
                                                                                NotesClientOptions options = {});

}  // namespace tavro::meetings
