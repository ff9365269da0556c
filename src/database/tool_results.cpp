/*
 * Keeps complete tool results in SQLite so that a caller can page through one by handle instead of
 * receiving it whole. A capture checks ownership, size and quota, stores the bytes in chunks under
 * one write transaction, and answers with the first page, produced by the same code that serves
 * later reads. Reads check ownership again, then cut each page at a UTF-8 character boundary and
 * report where the next one starts. Expiry works in two stages, payload first and row later, and
 * is driven by setup, captures and reads that meet an expired row. The asynchronous functions run
 * this work as jobs on the blocking pool, and the command entry points first establish which
 * profile the caller may act for.
 */
#include "database/tool_results.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <tuple>
#include <vector>

#include "core/hash.hpp"
#include "core/uuid.hpp"
#include "database/db_jobs.hpp"

namespace tavro::database {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kAccessDeniedToCaller =
    "Result access requires the owning profile or its active tool request.";
constexpr std::string_view kAccessDeniedToProfile = "Conversation is not owned by the executing profile.";
// The lookup in read_in_db filters on handle, conversation and profile together, so one text
// covers a handle that never existed and one that belongs to another conversation.
constexpr std::string_view kNotFoundMessage =
    "Result is unavailable in this conversation (deleted, unknown, or not retained on this device).";
constexpr std::string_view kStorageFailedMessage =
    "The tool ran, but its complete result could not be retained. Do not automatically repeat a paid or mutating "
    "operation.";
constexpr std::string_view kInvalidHandleMessage = "Expected an opaque result handle.";
// Sent for a request of the wrong shape, while kInvalidBoundsMessage is for a well-formed one with
// numbers out of range. Both carry the InvalidRange code, so both count as recoverable in
// ResultError::content.
constexpr std::string_view kInvalidRequestMessage =
    "Expected handle, nonnegative integer offset and optional integer limit; no other fields are accepted.";
constexpr std::string_view kInvalidBoundsMessage = "Use a UTF-8 byte offset and a limit between 4 and 4096 bytes.";
constexpr std::string_view kPastEndMessage = "Offset is past the end of the result.";
constexpr std::string_view kSplitsCodePointMessage = "Offset splits a UTF-8 code point. Use the previous next_offset.";
constexpr std::string_view kExpiredMessage = "Result retention expired. Its payload has been removed.";
constexpr std::string_view kTooLargeMessage =
    "Tool ran, but result exceeds the 64 MiB retention limit; full result is unavailable. Do not automatically "
    "repeat the operation.";
constexpr std::string_view kQuotaFullMessage =
    "Tool ran, but the profile's 256 MiB result retention quota is full. Delete old conversations to free space; do "
    "not automatically repeat the operation.";
constexpr std::string_view kConflictMessage = "A different result already belongs to this tool call.";

// Returning std::unexpected rather than a particular std::expected lets the same helper serve
// functions whose success types differ: a reply, a parsed request or nothing.
std::unexpected<ResultError> result_error(ResultErrorCode code, std::string_view message) {
    return std::unexpected(ResultError{code, std::string(message)});
}
std::unexpected<ResultError> storage_failed() {
    return result_error(ResultErrorCode::StorageFailed, kStorageFailedMessage);
}
std::unexpected<ResultError> not_found() { return result_error(ResultErrorCode::NotFound, kNotFoundMessage); }
std::unexpected<ResultError> invalid_request() {
    return result_error(ResultErrorCode::InvalidRange, kInvalidRequestMessage);
}

// A result's bytes live in `tool_result_chunks`, kResultChunkBytes per row: a blob is a chain of
// overflow pages that SQLite walks from its start, so one 64 MiB value makes a range at its end
// cost a walk of some 16,000 pages. Chunk 0 always exists while the payload is kept, even for an empty
// result. Rows written before the chunks keep their bytes in `payload`, the last column (any
// column after a large blob could only be read by walking its chain); they stay readable and are
// purged like the rest.
constexpr std::string_view kCreateToolResults = R"sql(
CREATE TABLE IF NOT EXISTS tool_result_artifacts (
    handle TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
    profile_id TEXT NOT NULL,
    tool_call_id TEXT NOT NULL,
    digest BLOB NOT NULL,
    total_bytes INTEGER NOT NULL,
    original_format TEXT NOT NULL,
    expires_at INTEGER NOT NULL,
    payload BLOB,
    UNIQUE (conversation_id, tool_call_id)
);
CREATE INDEX IF NOT EXISTS tool_result_expiry ON tool_result_artifacts(expires_at);
CREATE INDEX IF NOT EXISTS tool_result_owner ON tool_result_artifacts(profile_id);
CREATE TRIGGER IF NOT EXISTS delete_conversation_tool_results AFTER DELETE ON conversations
BEGIN
    DELETE FROM tool_result_artifacts WHERE conversation_id = OLD.id;
END;
CREATE TABLE IF NOT EXISTS tool_result_chunks (
    handle TEXT NOT NULL REFERENCES tool_result_artifacts(handle) ON DELETE CASCADE,
    chunk INTEGER NOT NULL,
    bytes BLOB NOT NULL,
    PRIMARY KEY (handle, chunk)
);
CREATE TRIGGER IF NOT EXISTS delete_tool_result_chunks AFTER DELETE ON tool_result_artifacts
BEGIN
    DELETE FROM tool_result_chunks WHERE handle = OLD.handle;
END;
)sql";

// Where the longest valid UTF-8 prefix of `bytes` ends, and whether what follows is only a
// character cut off by the end (Incomplete) or an invalid sequence (Invalid).
enum class Utf8Tail { Complete, Incomplete, Invalid };
struct Utf8Prefix {
    std::size_t valid_up_to;
    Utf8Tail tail;
};

// Stops at the first sequence that is not complete and valid, so valid_up_to is always the start
// of a character or the end of the input. read_in_db relies on that to cut a page without
// splitting a character.
Utf8Prefix valid_utf8_prefix(std::string_view bytes) {
    auto const at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    auto const continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    std::size_t i = 0;
    while (i < bytes.size()) {
        unsigned char const first = at(i);
        if (first < 0x80) {
            ++i;
            continue;
        }
        std::size_t width = 0;
        // The lead byte fixes the width. 0xC0 and 0xC1 are left out because they could only start
        // overlong forms, and 0xF5 and up because they lie above U+10FFFF. A continuation byte
        // (0x80 to 0xBF) in this place is Invalid too, which is how a read that starts in the
        // middle of a character is noticed.
        if (first >= 0xC2 && first <= 0xDF) {
            width = 2;
        } else if (first >= 0xE0 && first <= 0xEF) {
            width = 3;
        } else if (first >= 0xF0 && first <= 0xF4) {
            width = 4;
        } else {
            return {i, Utf8Tail::Invalid};
        }
        for (std::size_t k = 1; k < width; ++k) {
            // Running out of input is reported only if the bytes seen so far fit. For E2 82 AC cut
            // after 82, k reaches 2, the input ends, and the result is the index of E2 with
            // Incomplete.
            if (i + k >= bytes.size()) return {i, Utf8Tail::Incomplete};
            unsigned char const next = at(i + k);
            bool valid = continuation(next);
            if (k == 1) {
                // The second byte also rules out overlong forms, surrogates and code points
                // above U+10FFFF.
                if (first == 0xE0) valid = next >= 0xA0 && next <= 0xBF;
                if (first == 0xED) valid = next >= 0x80 && next <= 0x9F;
                if (first == 0xF0) valid = next >= 0x90 && next <= 0xBF;
                if (first == 0xF4) valid = next >= 0x80 && next <= 0x8F;
            }
            if (!valid) return {i, Utf8Tail::Invalid};
        }
        i += width;
    }
    return {i, Utf8Tail::Complete};
}

// Accepts both of nlohmann's integer kinds, since a nonnegative number may be held as signed when
// the value was built in code rather than parsed. Negative numbers, floats such as 4.0, strings
// and null give nullopt.
std::optional<std::uint64_t> read_unsigned(nlohmann::json const& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        auto const signed_value = value.get<std::int64_t>();
        if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
    }
    return std::nullopt;
}

// Guards only the upper end, which is enough for adding a payload size to a sum of sizes. A sum
// that would overflow becomes the maximum and so still compares as over the quota instead of
// wrapping to a negative number.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
    return a + b;
}

// The payload as rows of at most kResultChunkBytes; an empty one still gets its (empty) chunk 0.
Result<void> write_chunks(Db& db, std::string_view handle, std::string_view content) {
    auto statement =
        TRY(db.prepare_cached("INSERT INTO tool_result_chunks (handle, chunk, bytes) VALUES (?1, ?2, ?3)"));
    auto const chunk_size = static_cast<std::size_t>(kResultChunkBytes);
    std::int64_t chunk = 0;
    std::size_t start = 0;
    // The body runs before the test, which is what gives an empty payload its chunk 0. A payload
    // of exactly two chunks writes chunks 0 and 1 and stops, because start then equals its size
    // and no empty third row follows.
    do {
        TRY(statement.execute(handle, chunk++, as_blob(content.substr(start, chunk_size))));
        start += chunk_size;
    } while (start < content.size());
    return {};
}

// Fills `out` from `offset` of a chunked payload, reading each chunk in place. A range of at most
// kMaxReadBytes touches one chunk or two.
Result<void> read_chunks(Db& db, std::string_view handle, std::int64_t offset, std::span<std::byte> out) {
    // Keeps a page from spanning more than two chunks, however its offset falls.
    static_assert(kResultChunkBytes >= static_cast<std::int64_t>(kMaxReadBytes));
    if (out.empty()) return {};
    auto const first = offset / kResultChunkBytes;
    // The last byte wanted is at offset + size - 1; without the -1, a range ending exactly on a
    // chunk boundary would ask for one chunk too many. The empty range was returned above because
    // it has no last byte.
    auto const last = (offset + static_cast<std::int64_t>(out.size()) - 1) / kResultChunkBytes;
    auto const rows = TRY(db.query_all<std::int64_t>(
        "SELECT rowid FROM tool_result_chunks WHERE handle = ?1 AND chunk BETWEEN ?2 AND ?3 ORDER BY chunk", handle,
        first, last));
    // Chunk numbers are unique per handle, so a row count equal to the span proves that none is
    // missing. The loop can then treat rows[i] as chunk first + i.
    if (static_cast<std::int64_t>(rows.size()) != last - first + 1) {
        return fail(ErrorKind::Corrupt, "a chunk of a retained tool result is missing");
    }
    std::optional<BlobReader> blob;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Position inside the current chunk: the offset for the first one and 0 for those after
        // it. With chunk size C, offset C - 10 and 30 bytes wanted, the first pass reads 10 bytes
        // at C - 10 of chunk 0, and the second reads 20 bytes at 0 of chunk 1.
        auto const within =
            offset + static_cast<std::int64_t>(copied) - (first + static_cast<std::int64_t>(i)) * kResultChunkBytes;
        auto const take = std::min(out.size() - copied, static_cast<std::size_t>(kResultChunkBytes - within));
        if (blob) {
            TRY(blob->reopen(rows[i]));
        } else {
            blob.emplace(TRY(db.open_blob("tool_result_chunks", "bytes", rows[i])));
        }
        TRY(blob->read(within, out.subspan(copied, take)));
        copied += take;
    }
    return {};
}

// The shared connection on the blocking pool, with "now" taken once the lock is held.
template <typename F>
asio::awaitable<ToolResultReply> with_result_db(ToolResultServices const& services, F op) {
    if (services.pool == nullptr) co_return storage_failed();
    // The reply is wrapped in a second Result so that two kinds of failure stay apart. A refusal
    // such as Conflict or Expired travels inside a successful outcome and reaches the caller
    // unchanged, while a failure of the job itself becomes storage_failed below. The lambda
    // borrows op and services, which is sound because the job is awaited before this frame ends.
    auto job = [&](Db& db) -> Result<ToolResultReply> { return op(db, database_now_ms(*services.clock)); };
    auto outcome = co_await run_db(services.blocking, *services.pool, job);
    if (!outcome) co_return storage_failed();
    co_return std::move(*outcome);
}

}  // namespace

// ---- ResultError ----

std::string_view ResultError::code_text() const {
    switch (code) {
        case ResultErrorCode::AccessDenied:
            return "RESULT_ACCESS_DENIED";
        case ResultErrorCode::NotFound:
            return "RESULT_NOT_FOUND";
        case ResultErrorCode::StorageFailed:
            return "RESULT_STORAGE_FAILED";
        case ResultErrorCode::InvalidHandle:
            return "RESULT_INVALID_HANDLE";
        case ResultErrorCode::InvalidRange:
            return "RESULT_INVALID_RANGE";
        case ResultErrorCode::Expired:
            return "RESULT_EXPIRED";
        case ResultErrorCode::StorageLimit:
            return "RESULT_STORAGE_LIMIT";
        case ResultErrorCode::Conflict:
            return "RESULT_CONFLICT";
    }
    return "RESULT_STORAGE_FAILED";
}

std::string ResultError::to_json() const { return nlohmann::json{{"code", code_text()}, {"message", message}}.dump(); }

// The error in the form of a tool result, with a type field to tell it from a page. Only
// InvalidRange is marked recoverable: a corrected offset, limit or request shape can succeed,
// whereas repeating the call does not help with the other codes.
std::string ResultError::content() const {
    nlohmann::json const error{{"code", code_text()}, {"message", message}};
    return nlohmann::json{
        {"error", error}, {"recoverable", code == ResultErrorCode::InvalidRange}, {"type", "tool_result_error"}}
        .dump();
}

// The mapping loses detail, as Expired and NotFound share a kind, and so do a bad handle and a bad
// range. The exact code is therefore passed along as text in the Error.
Error ResultError::to_error() const {
    ErrorKind kind = ErrorKind::Internal;
    switch (code) {
        case ResultErrorCode::AccessDenied:
            kind = ErrorKind::Unauthorized;
            break;
        case ResultErrorCode::NotFound:
        case ResultErrorCode::Expired:
            kind = ErrorKind::NotFound;
            break;
        case ResultErrorCode::StorageFailed:
            kind = ErrorKind::Database;
            break;
        case ResultErrorCode::InvalidHandle:
        case ResultErrorCode::InvalidRange:
            kind = ErrorKind::InvalidInput;
            break;
        case ResultErrorCode::StorageLimit:
            kind = ErrorKind::Unavailable;
            break;
        case ResultErrorCode::Conflict:
            kind = ErrorKind::AlreadyExists;
            break;
    }
    return Error{message, kind, std::string(code_text())};
}

// ---- ReadRequest ----

std::expected<ReadRequest, ResultError> ReadRequest::parse(nlohmann::json const& value) {
    // Takes an object with named members or an array in the order handle, offset, limit. Thus
    // {"handle":"h","offset":0} and ["h",0] mean the same, and both leave limit at the default of
    // ReadRequest. A limit that is present must be a nonnegative integer, so null is refused
    // rather than read as absent. Only the shape is checked here; handle format and bounds are
    // left to read_in_db.
    ReadRequest request;
    if (value.is_object()) {
        for (auto const& [key, member] : value.items()) {
            // Refusing unknown members makes a misspelt "limit" an error instead of a silent fall
            // back to the default.
            if (key != "handle" && key != "offset" && key != "limit") return invalid_request();
        }
        auto const handle = value.find("handle");
        auto const offset = value.find("offset");
        if (handle == value.end() || !handle->is_string() || offset == value.end()) return invalid_request();
        auto const offset_value = read_unsigned(*offset);
        if (!offset_value) return invalid_request();
        request.handle = handle->get<std::string>();
        request.offset = *offset_value;
        if (auto const limit = value.find("limit"); limit != value.end()) {
            auto const limit_value = read_unsigned(*limit);
            if (!limit_value) return invalid_request();
            request.limit = *limit_value;
        }
        return request;
    }
    if (value.is_array()) {
        if (value.size() != 2 && value.size() != 3) return invalid_request();
        if (!value[0].is_string()) return invalid_request();
        auto const offset_value = read_unsigned(value[1]);
        if (!offset_value) return invalid_request();
        request.handle = value[0].get<std::string>();
        request.offset = *offset_value;
        if (value.size() == 3) {
            auto const limit_value = read_unsigned(value[2]);
            if (!limit_value) return invalid_request();
            request.limit = *limit_value;
        }
        return request;
    }
    return invalid_request();
}

std::expected<ReadRequest, ResultError> ReadRequest::parse_text(std::string_view text) {
    // nlohmann keeps the last of two equal keys, so duplicates are caught while parsing.
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;
    // Keeps one key set per object still open, so a key counts as a duplicate only within its own
    // object and may recur at another depth. In {"handle":"a","handle":"b"} the second insert
    // fails and sets the flag. The callback always returns true, which leaves the parsed value
    // whole, and the request is refused once parsing ends.
    auto const watch_keys = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        switch (event) {
            case nlohmann::json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case nlohmann::json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case nlohmann::json::parse_event_t::key:
                if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) {
                    duplicate = true;
                }
                break;
            default:
                break;
        }
        return true;
    };
    auto const value = nlohmann::json::parse(text.begin(), text.end(), watch_keys, /*allow_exceptions=*/false);
    // With exceptions off, a syntax error shows up as a discarded value, so it has to be tested
    // before the value is used.
    if (value.is_discarded() || duplicate) return invalid_request();
    return parse(value);
}

// ---- on a connection ----

Result<void> setup_tool_results_schema(Db& db, std::int64_t now) {
    // The conversations table must exist already, because SQLite refuses a trigger on a missing
    // table. The triggers repeat what the ON DELETE CASCADE clauses do, so results and chunks go
    // with their conversation even on a connection where foreign key enforcement is off.
    // Everything is IF NOT EXISTS, so the batch can run at every start.
    TRY(db.execute_batch(kCreateToolResults));
    return purge_expired(db, now);
}

// The payload goes at expires_at, but the row stays for one more retention period so that a read
// can answer Expired instead of NotFound. For a result captured at T with retention R, the bytes
// go at T + R and the row at T + 2R. Running it again with the same time changes nothing more.
Result<void> purge_expired(Db& db, std::int64_t now) {
    TRY(db.execute("UPDATE tool_result_artifacts SET payload = NULL WHERE expires_at <= ?1 AND payload IS NOT NULL",
                   now));
    TRY(
        db.execute("DELETE FROM tool_result_chunks WHERE handle IN "
                   "(SELECT handle FROM tool_result_artifacts WHERE expires_at <= ?1)",
                   now));
    TRY(db.execute("DELETE FROM tool_result_artifacts WHERE expires_at <= ?1", now - kResultRetentionMs));
    return {};
}

// The outer test is for a failed query, the inner one for no matching row. An unknown
// conversation, one of another profile and one with a NULL owner all give the same AccessDenied.
std::expected<void, ResultError> authorize(Db& db, std::string_view profile_id, std::string_view conversation_id) {
    auto const found = db.query_optional<std::int64_t>("SELECT 1 FROM conversations WHERE id = ?1 AND profile_id = ?2",
                                                       conversation_id, profile_id);
    if (!found) return storage_failed();
    if (!*found) return result_error(ResultErrorCode::AccessDenied, kAccessDeniedToProfile);
    return {};
}

// Capturing is idempotent per conversation and tool call: the same bytes again return the existing
// handle, different bytes are a Conflict. Nothing counts as stored until the commit at the end,
// and every early return leaves before it.
ToolResultReply capture_in_db(Db& db, std::string_view profile_id, std::string_view conversation_id,
                              std::string_view tool_call_id, std::string_view content, std::int64_t now) {
    // Immediate: the quota check and the insert must not interleave with another writer.
    auto transaction = Transaction::begin(db, TransactionBehavior::Immediate);
    if (!transaction) return storage_failed();
    if (auto allowed = authorize(db, profile_id, conversation_id); !allowed) return std::unexpected(allowed.error());
    // Purging first keeps expired payloads from counting against the quota below.
    if (!purge_expired(db, now)) return storage_failed();
    // Before the digest: hashing a payload that is refused anyway would be wasted work.
    if (content.size() > static_cast<std::size_t>(kMaxResultBytes)) {
        return result_error(ResultErrorCode::StorageLimit, kTooLargeMessage);
    }
    Sha256Digest const digest = sha256(content);
    auto const existing = db.query_optional<std::tuple<std::string, std::vector<std::byte>>>(
        "SELECT handle, digest FROM tool_result_artifacts WHERE conversation_id = ?1 AND tool_call_id = ?2 "
        "AND profile_id = ?3",
        conversation_id, tool_call_id, profile_id);
    if (!existing) return storage_failed();

    std::string handle;
    // A repeat is settled before the quota check, so it works even when the profile's quota is
    // full. It writes no row and leaves expires_at as the first capture set it, so repeating a
    // call does not extend retention.
    if (*existing) {
        auto const& [stored_handle, stored_digest] = **existing;
        auto const stored = std::as_bytes(std::span(stored_digest));
        auto const computed = std::as_bytes(std::span(digest));
        if (!std::equal(stored.begin(), stored.end(), computed.begin(), computed.end())) {
            return result_error(ResultErrorCode::Conflict, kConflictMessage);
        }
        handle = stored_handle;
    } else {
        // A kept payload counts its length, inline or in chunks; length() reads no bytes of a blob.
        auto const retained = db.query_one<std::int64_t>(
            "SELECT COALESCE(SUM(COALESCE(length(payload), CASE WHEN EXISTS (SELECT 1 FROM tool_result_chunks k "
            "WHERE k.handle = a.handle AND k.chunk = 0) THEN a.total_bytes END)), 0) "
            "FROM tool_result_artifacts a WHERE a.profile_id = ?1",
            profile_id);
        if (!retained) return storage_failed();
        auto const size = static_cast<std::int64_t>(content.size());
        // The sum skips purged rows, which have neither an inline payload nor a chunk 0: an inline
        // row of 10 bytes, a chunked one of 20 and a purged one of 50 make 30. Filling the quota
        // exactly is allowed; one byte more is refused.
        if (saturating_add(*retained, size) > kProfileResultQuotaBytes) {
            return result_error(ResultErrorCode::StorageLimit, kQuotaFullMessage);
        }
        handle = new_uuid_v4_string();
        bool const is_json = nlohmann::json::accept(content.begin(), content.end());
        // The payload column is not set, and its NULL is what sends read_in_db to the chunks. The
        // row must go in before write_chunks, since each chunk refers to its handle.
        auto const inserted = db.execute(
            "INSERT INTO tool_result_artifacts (handle, conversation_id, profile_id, tool_call_id, digest, "
            "total_bytes, original_format, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
            handle, conversation_id, profile_id, tool_call_id, BlobRef{std::as_bytes(std::span(digest))}, size,
            is_json ? "json" : "text", now + kResultRetentionMs);
        if (!inserted || !write_chunks(db, handle, content)) return storage_failed();
    }

    // The first page is read back from the database inside the transaction, so a result that
    // cannot be read is never committed. It also gives a new capture and a repeated one the same
    // reply.
    auto reply = read_in_db(db, profile_id, conversation_id, ReadRequest{handle, 0, kMaxReadBytes}, now);
    if (!reply) return reply;
    if (!transaction->commit()) return storage_failed();
    return reply;
}

// Ownership is checked before the handle is looked at, so a profile without access learns nothing
// about whether the handle is well formed or known.
ToolResultReply read_in_db(Db& db, std::string_view profile_id, std::string_view conversation_id,
                           ReadRequest const& request, std::int64_t now) {
    if (auto allowed = authorize(db, profile_id, conversation_id); !allowed) return std::unexpected(allowed.error());
    auto const handle = canonical_uuid(request.handle);
    if (!handle) return result_error(ResultErrorCode::InvalidHandle, kInvalidHandleMessage);
    // The offset is bounded while still unsigned, before the cast to a signed type below. The
    // smallest limit, 4 bytes, holds the widest UTF-8 character, so a page that starts on a
    // boundary of valid text always has room for at least one.
    if (request.limit < kMinReadBytes || request.limit > kMaxReadBytes || request.offset > kMaxReadOffset) {
        return result_error(ResultErrorCode::InvalidRange, kInvalidBoundsMessage);
    }
    auto const row = db.query_optional<
        std::tuple<std::int64_t, std::int64_t, std::string, std::int64_t, std::optional<std::int64_t>, bool>>(
        "SELECT rowid, total_bytes, original_format, expires_at, length(payload), EXISTS (SELECT 1 FROM "
        "tool_result_chunks k WHERE k.handle = a.handle AND k.chunk = 0) FROM tool_result_artifacts a "
        "WHERE a.handle = ?1 AND a.conversation_id = ?2 AND a.profile_id = ?3",
        *handle, conversation_id, profile_id);
    if (!row) return storage_failed();
    if (!*row) return not_found();
    // payload_length is empty when no inline payload is kept, and chunked tells whether chunk 0
    // exists. Together they pick the source of the bytes: inline, chunks or neither.
    auto const& [rowid, total_bytes, original_format, expires_at, payload_length, chunked] = **row;

    // Uses the same boundary as purge_expired, so the row being refused is also among those whose
    // payload is removed.
    if (expires_at <= now) {
        if (!purge_expired(db, now)) return storage_failed();
        return result_error(ResultErrorCode::Expired, kExpiredMessage);
    }
    auto const offset = static_cast<std::int64_t>(request.offset);
    // An offset equal to the total is valid and gives an empty page with end_of_result set. That
    // is also how an empty result reads, at offset 0.
    if (offset > total_bytes) return result_error(ResultErrorCode::InvalidRange, kPastEndMessage);
    auto const limit = static_cast<std::int64_t>(request.limit);
    std::string bytes;
    if (payload_length) {
        // A row written before the chunks: its payload is one inline blob.
        if (offset > *payload_length) return storage_failed();
        bytes.resize(static_cast<std::size_t>(std::min(limit, *payload_length - offset)));
        if (!bytes.empty()) {
            auto blob = db.open_blob("tool_result_artifacts", "payload", rowid);
            if (!blob) return storage_failed();
            if (!blob->read(offset, std::as_writable_bytes(std::span<char>(bytes)))) return storage_failed();
        }
    } else if (chunked) {
        bytes.resize(static_cast<std::size_t>(std::min(limit, total_bytes - offset)));
        if (!read_chunks(db, *handle, offset, std::as_writable_bytes(std::span<char>(bytes)))) return storage_failed();
    } else {
        return not_found();
    }
    // Take a limit of 4 on "abc" followed by the three-byte euro sign. The first page holds a, b,
    // c and a lone E2; the prefix is 3, so it returns "abc" with next_offset 3. A read at 3
    // returns the sign and next_offset 6, the end. A read at 4 starts on a continuation byte and
    // is refused. The check also matters for dump() below, which throws on invalid UTF-8.
    auto const prefix = valid_utf8_prefix(bytes);
    if (prefix.tail == Utf8Tail::Invalid) return result_error(ResultErrorCode::InvalidRange, kSplitsCodePointMessage);
    bytes.resize(prefix.valid_up_to);

    // Computed after the cut, so the next page starts with the character left out of this one, and
    // before bytes is moved into the reply.
    auto const next_offset = offset + static_cast<std::int64_t>(bytes.size());
    // truncated says that this page is not the whole result, so it is also true for the last page
    // of several; end_of_result is the field that tells a reader to stop. The handle is echoed as
    // the caller wrote it, not in canonical form.
    nlohmann::json const reply{
        {"content", std::move(bytes)},        {"end_of_result", next_offset == total_bytes},
        {"expires_at_unix_ms", expires_at},   {"handle", request.handle},
        {"length_unit", "utf8_bytes"},        {"max_read_bytes", kMaxReadBytes},
        {"next_offset", next_offset},         {"offset", offset},
        {"original_format", original_format}, {"read_tool", "read_tool_result"},
        {"total_length", total_bytes},        {"truncated", offset > 0 || next_offset < total_bytes},
        {"type", "tool_result_range"},
    };
    return reply.dump();
}

Result<std::string> profile_id_for_conversation(Db& db, std::string_view conversation_id) {
    auto const found = TRY(db.query_optional<std::optional<std::string>>(
        "SELECT profile_id FROM conversations WHERE id = ?1", conversation_id));
    // Separates no such row from a row whose owner is NULL, then treats both as NotFound, so
    // callers never receive an empty optional as an owner.
    if (!found || !*found) return fail(ErrorKind::NotFound, "Conversation has no owning profile");
    return **found;
}

// ---- asynchronous ----

PendingToolCalls::~PendingToolCalls() = default;

// Finds the profile to act for from the conversation itself, then decides whether the caller may
// do so. Either ground is enough: the owner is the active profile, or the tool call is still
// pending in this conversation. The second lets a running request finish after the user has
// switched profiles.
asio::awaitable<std::expected<std::string, ResultError>> ipc_owner(ToolResultServices const& services,
                                                                   std::string conversation_id,
                                                                   std::string tool_call_id) {
    if (services.pool == nullptr) co_return not_found();
    auto lookup = [&](Db& db) { return profile_id_for_conversation(db, conversation_id); };
    auto owner = co_await run_db(services.blocking, *services.pool, lookup);
    if (!owner) co_return not_found();

    std::optional<std::string> active;
    // Without this callback, or with no active profile, active stays empty and only a pending call
    // can grant access. A callback that fails ends the request rather than counting as no profile.
    if (services.active_profile) {
        auto read_active = services.active_profile();
        if (!read_active) co_return storage_failed();
        active = std::move(*read_active);
    }
    // The bridge's lock is taken only after the shared connection was released.
    bool pending = false;
    if (services.pending_calls != nullptr) {
        pending = co_await services.pending_calls->has_pending_call(tool_call_id, conversation_id);
    }
    if ((active && *active == *owner) || pending) co_return std::move(*owner);
    co_return result_error(ResultErrorCode::AccessDenied, kAccessDeniedToCaller);
}

// The strings are taken by value so that they live in the coroutine frame while the job, which
// holds references to them, runs on another thread. services is only a reference and must outlive
// the await.
asio::awaitable<ToolResultReply> capture(ToolResultServices const& services, std::string profile_id,
                                         std::string conversation_id, std::string tool_call_id, std::string content) {
    auto op = [&](Db& db, std::int64_t now) {
        return capture_in_db(db, profile_id, conversation_id, tool_call_id, content, now);
    };
    auto reply = co_await with_result_db(services, op);
    co_return reply;
}

asio::awaitable<ToolResultReply> read(ToolResultServices const& services, std::string profile_id,
                                      std::string conversation_id, ReadRequest request) {
    auto op = [&](Db& db, std::int64_t now) { return read_in_db(db, profile_id, conversation_id, request, now); };
    auto reply = co_await with_result_db(services, op);
    co_return reply;
}

namespace {

Result<std::string> to_command_result(ToolResultReply reply) {
    if (!reply) return fail(reply.error().to_error());
    return std::move(*reply);
}

}  // namespace

// The owner lookup and the capture are separate jobs, with the connection released in between.
// capture_in_db therefore checks ownership again inside its own transaction, which catches a
// conversation deleted or reassigned meanwhile.
asio::awaitable<Result<std::string>> capture_tool_result(ToolResultServices const& services,
                                                         std::string conversation_id, std::string tool_call_id,
                                                         std::string content) {
    // Passes copies of the ids, since both are needed again for the capture, where they are moved.
    auto owner = co_await ipc_owner(services, conversation_id, tool_call_id);
    if (!owner) co_return fail(owner.error().to_error());
    auto reply = co_await capture(services, std::move(*owner), std::move(conversation_id), std::move(tool_call_id),
                                  std::move(content));
    co_return to_command_result(std::move(reply));
}

asio::awaitable<Result<std::string>> read_tool_result(ToolResultServices const& services, std::string conversation_id,
                                                      std::string tool_call_id, nlohmann::json request) {
    auto owner = co_await ipc_owner(services, conversation_id, tool_call_id);
    if (!owner) co_return fail(owner.error().to_error());
    // Parsed only after access is granted, so a caller without access gets the access error
    // whatever its request looks like.
    auto parsed = ReadRequest::parse(request);
    if (!parsed) co_return fail(parsed.error().to_error());
    auto reply = co_await read(services, std::move(*owner), std::move(conversation_id), std::move(*parsed));
    co_return to_command_result(std::move(reply));
}

}  // namespace tavro::database
