#include "orchestrator/active_runs.hpp"

#include <fmt/format.h>
#include <utility>
#include "core/logging.hpp"

namespace tavro::orchestrator {
namespace {

log::Logger& active_runs_log() {
    static log::Logger& logger = log::get("orchestrator");
    return logger;
}

}  // namespace

CancelSender::~CancelSender() = default;

ActiveRunGuard::ActiveRunGuard(std::shared_ptr<ActiveRuns> runs, std::string conversation_id, std::uint64_t generation)
    : m_runs(std::move(runs)), m_conversation_id(std::move(conversation_id)), m_generation(generation) {}

ActiveRunGuard::~ActiveRunGuard() { m_runs->release_session(m_conversation_id, m_generation); }

Result<std::uint64_t> ActiveRuns::register_session(std::string const& conversation_id,
                                                   std::shared_ptr<CancelSender> cancel_tx) {
    std::lock_guard lock(m_mutex);
    if (m_sessions.contains(conversation_id)) {
        return fail(ErrorKind::Busy, fmt::format("A response is already in progress for conversation {}. Stop it or "
                                                 "wait for it to finish before sending another message.",
                                                 conversation_id));
    }
    std::uint64_t const generation = m_next_generation.fetch_add(1);
    m_sessions.emplace(conversation_id, ActiveSession{std::move(cancel_tx), generation});
    return generation;
}

void ActiveRuns::release_session(std::string const& conversation_id, std::uint64_t generation) {
    std::lock_guard lock(m_mutex);
    auto const found = m_sessions.find(conversation_id);
    if (found != m_sessions.end() && found->second.generation == generation) m_sessions.erase(found);
}

void ActiveRuns::cancel_session(std::string const& conversation_id) {
    std::lock_guard lock(m_mutex);
    bool reached = false;
    if (auto const sectioned = m_sectioned.find(conversation_id); sectioned != m_sectioned.end()) {
        for (auto const& [token, stop] : sectioned->second)
            stop.stop();
        reached = !sectioned->second.empty();
    }
    auto const found = m_sessions.find(conversation_id);
    if (found == m_sessions.end()) {
        if (reached) {
            active_runs_log().info("[Orchestrator] Sent cancel signal for conversation {}", conversation_id);
        } else {
            active_runs_log().warn("[Orchestrator] No active session for conversation {}", conversation_id);
        }
        return;
    }
    if (found->second.cancel_tx->is_cancelled()) {
        active_runs_log().debug("[Orchestrator] Cancel re-requested for conversation {} (already cancelling)",
                                conversation_id);
        return;
    }
    found->second.cancel_tx->cancel();
    active_runs_log().info("[Orchestrator] Sent cancel signal for conversation {}", conversation_id);
}

std::set<std::string> ActiveRuns::active_conversation_ids() const {
    std::lock_guard lock(m_mutex);
    std::set<std::string> ids;
    for (auto const& [id, session] : m_sessions)
        ids.insert(id);
    return ids;
}

std::uint64_t ActiveRuns::add_sectioned_run(std::string const& conversation_id, rlm::SectionedStop stop) {
    std::lock_guard lock(m_mutex);
    std::uint64_t const token = m_next_sectioned++;
    m_sectioned[conversation_id].emplace(token, std::move(stop));
    return token;
}

void ActiveRuns::remove_sectioned_run(std::string const& conversation_id, std::uint64_t token) {
    std::lock_guard lock(m_mutex);
    auto const found = m_sectioned.find(conversation_id);
    if (found == m_sectioned.end()) return;
    found->second.erase(token);
    if (found->second.empty()) m_sectioned.erase(found);
}

}  // namespace tavro::orchestrator
