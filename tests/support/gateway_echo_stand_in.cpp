/*
 * One catch-all route leads to answer(), which takes the oldest queued answer if there is one and
 * otherwise echoes with the standing status and headers. The setters and answer() share that state
 * under one mutex.
 */
#include "support/gateway_echo_stand_in.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace tavro::support {

GatewayEchoStandIn::GatewayEchoStandIn(StandInServer& server) {
    // The handler keeps `this`, so the object must stay alive and in place while the server can
    // still call the route.
    server.on_prefix("*", "/", [this](RecordedRequest const& request) { return answer(request); });
}

void GatewayEchoStandIn::set_echo(int status, HeaderPairs headers) {
    std::lock_guard lock(m_mutex);
    m_status = status;
    m_headers = std::move(headers);
}

void GatewayEchoStandIn::answer_next(int status) {
    std::lock_guard lock(m_mutex);
    // A null feed marks a queued echo. It goes out without the headers given to set_echo.
    m_queue.push_back({status, nullptr, {}});
}

void GatewayEchoStandIn::stream_next(std::shared_ptr<ChunkFeed> feed, int status, HeaderPairs headers) {
    std::lock_guard lock(m_mutex);
    m_queue.push_back({status, std::move(feed), std::move(headers)});
}

std::string GatewayEchoStandIn::echo_of(RecordedRequest const& request) {
    nlohmann::json headers = nlohmann::json::object();
    for (auto const& [name, value] : request.headers) {
        std::string lower = name;
        for (auto& c : lower)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        // Names that match after lower-casing share one key, so the last value of a repeated
        // header wins.
        headers[lower] = value;
    }
    // The body may be any bytes; the echo carries it as text with invalid UTF-8 replaced.
    return nlohmann::json{
        {"method", request.method}, {"target", request.target}, {"headers", headers}, {"body", request.body}}
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Reply GatewayEchoStandIn::answer(RecordedRequest const& request) {
    std::lock_guard lock(m_mutex);
    if (!m_queue.empty()) {
        auto next = std::move(m_queue.front());
        // Taken off the queue before answering, so each entry serves one request, in the order
        // queued.
        m_queue.pop_front();
        if (next.feed) return Reply::stream(std::move(next.feed), next.status, std::move(next.headers));
        return Reply::json(next.status, echo_of(request));
    }
    return Reply::json(m_status, echo_of(request), m_headers);
}

}  // namespace tavro::support
