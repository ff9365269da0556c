/*
 * Answers memory requests from an in-memory vector, with one mutex over the memories, the recorded
 * calls, the queued delays and the id counter. A request is checked, given a profile, recorded and
 * then dispatched on its operation name. Successful operations finish in reply(), which wraps the
 * data and uses up a queued delay, while refusals go out directly and leave the queue alone.
 */
#include "support/memory_routes.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>

#include <fmt/format.h>

namespace tavro::support {

namespace {

std::set<std::string> words_of(std::string_view text) {
    std::set<std::string> words;
    std::string word;
    for (char const c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        } else if (!word.empty()) {
            if (word.size() > 2) words.insert(word);
            word.clear();
        }
    }
    // The last word has no separator after it, so the loop has not stored it yet.
    if (word.size() > 2) words.insert(word);
    return words;
}

// A missing key and a value that is not a string both give "", so one empty() check in the callers
// covers both.
std::string text_member(nlohmann::json const& body, char const* key) {
    auto const found = body.find(key);
    return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

Reply refused(int status, std::string_view message) {
    return Reply::json(status, nlohmann::json{{"error", message}}.dump());
}

}  // namespace

// Delays queue up: two calls hold the next two successful replies, in the order given.
void MemoryRoutes::delay_next(std::chrono::milliseconds delay) {
    std::lock_guard lock(m_mutex);
    m_delays.push_back(delay);
}

void MemoryRoutes::add(Memory memory) {
    std::lock_guard lock(m_mutex);
    // A memory that brings its own id keeps it and does not advance the counter. Its profile is
    // stored as given and must equal the one answer() builds for a request to see it.
    if (memory.id.empty()) memory.id = fmt::format("mem-{}", m_next_id++);
    m_memories.push_back(std::move(memory));
}

std::vector<MemoryRoutes::Memory> MemoryRoutes::memories() const {
    std::lock_guard lock(m_mutex);
    return m_memories;
}

std::vector<MemoryRoutes::Call> MemoryRoutes::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

// Under m_mutex.
Reply MemoryRoutes::reply(nlohmann::json data) {
    // Takes no lock itself: answer() already holds m_mutex, and a std::mutex cannot be locked
    // twice by one thread.
    std::string body = nlohmann::json{{"data", std::move(data)}}.dump();
    if (m_delays.empty()) return Reply::json(200, std::move(body));
    auto const delay = m_delays.front();
    m_delays.erase(m_delays.begin());
    auto feed = std::make_shared<ChunkFeed>();
    // The pause has to be queued ahead of the body to hold it back, and end() comes last to close
    // the stream.
    feed->pause(delay);
    feed->send(std::move(body));
    feed->end();
    return Reply::stream(std::move(feed), 200, {{"Content-Type", "application/json"}});
}

Reply MemoryRoutes::answer(RecordedRequest const& request, std::string_view account) {
    if (request.method != "POST") return refused(405, "POST only");
    // With exceptions off, malformed JSON parses to a discarded value, which is not an object and
    // so gets the 400 as well.
    auto const body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return refused(400, "a JSON object is required");
    // Needs a path that handles() accepted, as substr throws when the path is shorter than the
    // prefix. "/publishers/tavro-memory/recall" gives "recall".
    std::string const operation = request.path.substr(kPrefix.size());
    // Account "u1" with the header "work" becomes "u1/work"; without an account it is just "work".
    // Profiles are compared whole, so "u1" does not see what "u1/work" stored.
    std::string profile(account);
    if (auto const scoped = request.header("x-tavro-scoped-profile"); scoped && !scoped->empty())
        profile = profile.empty() ? *scoped : fmt::format("{}/{}", profile, *scoped);
    std::lock_guard lock(m_mutex);
    // Recorded before the dispatch, so calls() also shows unknown operations and those refused
    // with 404 or 422, but not requests turned away above with 405 or 400.
    m_calls.push_back({operation, profile, body});
    // Must run with m_mutex held. Appending keeps m_memories in storing order, which recall relies
    // on for newest first.
    auto const store = [&](std::string content, std::string type, nlohmann::json metadata) {
        std::string id = fmt::format("mem-{}", m_next_id++);
        m_memories.push_back({id, std::move(content), std::move(type), profile, std::move(metadata)});
        return id;
    };
    auto const mine = [&](Memory const& memory) { return memory.profile == profile; };
    if (operation == "remember") {
        std::string content = text_member(body, "content");
        if (content.empty()) return refused(422, "content is required");
        std::string type = text_member(body, "memory_type");
        // body is const, and operator[] on a const object requires the key to exist, hence the
        // contains check.
        auto metadata = body.contains("metadata") ? body["metadata"] : nlohmann::json::object();
        return reply({{"memory_id", store(std::move(content), type.empty() ? "semantic" : type, std::move(metadata))}});
    }
    if (operation == "recall") {
        auto const wanted = words_of(text_member(body, "query"));
        // A negative, fractional or non-numeric limit leaves the 5 in place; 80 is cut to 50, and
        // 0 gives an empty list.
        std::size_t limit = 5;
        if (auto const given = body.find("limit"); given != body.end() && given->is_number_unsigned())
            limit = std::min<std::size_t>(given->get<std::size_t>(), 50);
        auto memories = nlohmann::json::array();
        for (auto it = m_memories.rbegin(); it != m_memories.rend() && memories.size() < limit; ++it) {
            if (!mine(*it)) continue;
            auto const have = words_of(it->content);
            // One common word is enough. A query with no word of three or more characters matches
            // nothing.
            bool const shared =
                std::any_of(wanted.begin(), wanted.end(), [&](std::string const& word) { return have.contains(word); });
            if (!shared) continue;
            memories.push_back(
                {{"id", it->id}, {"content", it->content}, {"memory_type", it->memory_type}, {"relevance_score", 0.8}});
        }
        return reply({{"memories", std::move(memories)}});
    }
    if (operation == "bootstrap") {
        nlohmann::json by_type = nlohmann::json::object();
        std::size_t total = 0;
        for (auto const& memory : m_memories) {
            if (!mine(memory)) continue;
            // operator[] creates a null entry for a type met for the first time, and push_back
            // turns that null into an array.
            by_type[memory.memory_type].push_back({{"id", memory.id}, {"content", memory.content}});
            ++total;
        }
        return reply({{"memories_by_type", std::move(by_type)}, {"total_memories", total}, {"source", "tavro-memory"}});
    }
    if (operation == "forget") {
        std::string const id = text_member(body, "memory_id");
        // Another profile's id counts as not found. remove_if keeps the remaining memories in
        // order, and nothing is erased until a match is certain.
        auto const gone = std::remove_if(m_memories.begin(), m_memories.end(),
                                         [&](Memory const& memory) { return mine(memory) && memory.id == id; });
        if (gone == m_memories.end()) return refused(404, "no such memory");
        m_memories.erase(gone, m_memories.end());
        return reply({{"forgotten", id}});
    }
    if (operation == "learn_from_error") {
        std::string const error = text_member(body, "error_content");
        std::string const fix = text_member(body, "fix_content");
        if (error.empty() || fix.empty()) return refused(422, "error_content and fix_content are required");
        return reply({{"memory_id", store(fmt::format("{} -> {}", error, fix), "error_fix",
                                          body.value("metadata", nlohmann::json::object()))}});
    }
    if (operation == "process_conversation") {
        std::string const transcript = text_member(body, "transcript");
        if (transcript.empty()) return refused(422, "transcript is required");
        // The assistant's part, up to the metadata, is what this model remembers.
        std::string_view said = transcript;
        // 11 is the length of "Assistant: ". "User: hi\nAssistant: hello\n\nMetadata: x" is cut to
        // "hello"; without either marker the whole transcript is kept.
        if (auto const at = said.find("Assistant: "); at != std::string_view::npos) said.remove_prefix(at + 11);
        if (auto const end = said.find("\n\nMetadata:"); end != std::string_view::npos) said = said.substr(0, end);
        std::string summary(said.substr(0, 500));
        nlohmann::json metadata = {{"source_uri", text_member(body, "source_uri")},
                                   {"source_external_id", text_member(body, "source_external_id")}};
        std::string const id = store(summary, "episodic", std::move(metadata));
        return reply({{"episodic", nlohmann::json::array({{{"content", summary}}})},
                      {"semantic", nlohmann::json::array()},
                      {"stored_memory_ids", nlohmann::json::array({id})}});
    }
    return refused(404, "not found");
}

}  // namespace tavro::support
