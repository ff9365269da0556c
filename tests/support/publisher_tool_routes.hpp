#pragma once
// A publisher's MCP tools behind the vendor gateway, POST /publishers/{slug}/_mcp/tools/{tool}, for
// the vendor stand-in: every call that reaches it is recorded as received, and queued replies
// answer the next calls in order (a 2xx with settlement headers, a 402 asking for payment, a 500);
// with none queued a call gets 200 {"status":200,"body":{"ok":true}} and no settlement headers.
// The stand-in checks the bearer token first (401 otherwise, nothing queued spent). Thread-safe.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/stand_in_server.hpp"

namespace tavro::support {

class PublisherToolRoutes {
public:
    static constexpr std::string_view kDefaultBody = R"({"status":200,"body":{"ok":true}})";

    // Exactly five segments, "publishers", {slug}, "_mcp", "tools", {tool}, as received.
    static bool is_tool_path(std::string_view path) {
        if (!path.starts_with('/')) return false;
        std::vector<std::string_view> segments;
        path.remove_prefix(1);
        for (;;) {
            auto const slash = path.find('/');
            segments.push_back(path.substr(0, slash));
            if (slash == std::string_view::npos) break;
            path.remove_prefix(slash + 1);
        }
        return segments.size() == 5 && segments[0] == "publishers" && segments[2] == "_mcp" && segments[3] == "tools";
    }

    void queue(Reply reply) {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(reply));
    }

    // Records the call (every caller), then plays the next queued reply or the default one.
    void record(RecordedRequest const& request) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(request);
    }
    Reply answer() {
        std::lock_guard lock(m_mutex);
        if (m_queue.empty()) return Reply::json(200, std::string(kDefaultBody));
        Reply next = std::move(m_queue.front());
        m_queue.pop_front();
        return next;
    }

    // Every call that reached the stand-in, refused ones included, in arrival order.
    std::vector<RecordedRequest> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    std::size_t call_count() const {
        std::lock_guard lock(m_mutex);
        return m_calls.size();
    }

    // A reply with these settlement headers, sent exactly as given (repeats kept, in order).
    static Reply settled(HeaderPairs settlement, int status = 200, std::string body = std::string(kDefaultBody)) {
        return Reply::json(status, std::move(body), std::move(settlement));
    }
    // The gateway asks for payment: 402 with a payment-required header and any extra headers.
    static Reply payment_required(std::string requirements_base64, HeaderPairs extra = {}) {
        extra.emplace_back("payment-required", std::move(requirements_base64));
        return Reply::json(402, R"({"error":{"message":"payment required"}})", std::move(extra));
    }

private:
    mutable std::mutex m_mutex;
    std::deque<Reply> m_queue;
    std::vector<RecordedRequest> m_calls;
};

}  // namespace tavro::support
