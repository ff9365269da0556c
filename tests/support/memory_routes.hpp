#pragma once
// The vendor's memory publisher for the vendor stand-in, as a small model: remember, recall (every
// stored memory that shares a word with the query, newest first), bootstrap (the memories by type),
// forget, learn from error (stored as an "error_fix") and process conversation (the transcript's
// assistant part stored as one "episodic" memory), each account's memories apart. Every reply is {"data": …}. The
// stand-in checks the bearer token before it asks here (401 otherwise); its one-shot scripts for the exact path come
// first, so a 503 or a 401 is a script away, and `delay_next` holds the next reply's body.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/stand_in_server.hpp"

namespace tavro::support {

class MemoryRoutes {
public:
    static constexpr std::string_view kPrefix = "/publishers/tavro-memory/";

    struct Memory {
        std::string id;
        std::string content;
        std::string memory_type;
        std::string profile;  // the account it was stored for, and the x-tavro-scoped-profile when sent
        nlohmann::json metadata;
    };
    struct Call {
        std::string operation;  // the path after the prefix
        std::string profile;
        nlohmann::json body;
    };

    static bool handles(RecordedRequest const& request) { return request.path.starts_with(kPrefix); }
    // `account` is the signed-in account's user id; a scoped-profile header, when sent, narrows it.
    Reply answer(RecordedRequest const& request, std::string_view account = {});

    // The next reply's body waits this long after its head (the head goes at once).
    void delay_next(std::chrono::milliseconds delay);
    void add(Memory memory);
    std::vector<Memory> memories() const;
    std::vector<Call> calls() const;

private:
    Reply reply(nlohmann::json data);

    mutable std::mutex m_mutex;
    std::vector<Memory> m_memories;
    std::vector<Call> m_calls;
    std::vector<std::chrono::milliseconds> m_delays;
    std::size_t m_next_id = 1;
};

}  // namespace tavro::support
