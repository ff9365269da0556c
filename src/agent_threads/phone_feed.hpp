#pragma once
// What a paired phone may read: a profile's recent chat conversations and one conversation's
// recent messages, both small enough for one reply of the phone bridge. Read-only routines on an
// open connection; callers run each as one run_db job.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "database/sqlite.hpp"

namespace tavro::agent_threads {

inline constexpr std::size_t kSharedChatLimit = 25;
inline constexpr std::int64_t kFeedRowsRead = 400;
inline constexpr std::size_t kFeedMessageLimit = 40;
inline constexpr std::size_t kFeedTextBytesLimit = 524'288;
inline constexpr std::size_t kFeedTextScalarLimit = 8'000;
inline constexpr std::string_view kFeedTruncatedSuffix = "\n\u2026 [truncated]";

struct DadodSharedChat {
    std::string id;
    std::string title;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    bool operator==(DadodSharedChat const&) const = default;
};

struct DadodChatMessage {
    std::string id;
    std::string role;
    std::string text;
    std::int64_t timestamp = 0;
    bool operator==(DadodChatMessage const&) const = default;
};
// {"id", "role", "text", "timestamp"}, in that order.
nlohmann::ordered_json to_json(DadodChatMessage const& message);

// Chat conversations of the profile by last activity, newest first, at most 25 with local ids.
Result<std::vector<DadodSharedChat>> dadod_shared_chats_in_db(database::Db& db, std::string_view profile_id);
// User and plain assistant messages since `since_ms` (inclusive), oldest first, within the limits above.
// Text that is not UTF-8 is read with U+FFFD in place of each bad part.
Result<std::vector<DadodChatMessage>> dadod_chat_messages_in_db(database::Db& db, std::string_view conversation_id,
                                                                std::int64_t since_ms);

}  // namespace tavro::agent_threads
