#pragma once
// The table of runs that are executing, one per conversation: a second request for a conversation
// with an entry is refused, and a cancel request reaches the run through its cancel signal.
// Sectioned runs of oversized input never take an entry (they do not block another request), but
// a cancel request stops them too.
//
// Thread-safe: one plain mutex, held only for the map operation at hand (nothing waits under it, so
// a guard's destructor can release an entry).
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include "core/result.hpp"
#include "orchestrator/rlm_process.hpp"

namespace tavro::orchestrator {

// The sending end of one run's cancel signal: false at first, true once, never back.
class CancelSender {
public:
    virtual ~CancelSender();
    virtual bool is_cancelled() const = 0;
    virtual void cancel() = 0;
};

class ActiveRuns;

// Releases its run's entry when it goes, however the run ends (a throw included), and only while
// the entry still carries its run number. It shares the table, so a run's frame destroyed after the
// application state (as the run-time ends) still releases into a live table.
class ActiveRunGuard {
public:
    ActiveRunGuard(std::shared_ptr<ActiveRuns> runs, std::string conversation_id, std::uint64_t generation);
    ActiveRunGuard(ActiveRunGuard const&) = delete;
    ActiveRunGuard& operator=(ActiveRunGuard const&) = delete;
    ~ActiveRunGuard();
    std::uint64_t generation() const { return m_generation; }

private:
    std::shared_ptr<ActiveRuns> m_runs;
    std::string m_conversation_id;
    std::uint64_t m_generation;
};

class ActiveRuns {
public:
    // Admits a run: its run number, or the in-progress text when the conversation has an entry.
    // The check and the insert are one hold of the lock.
    Result<std::uint64_t> register_session(std::string const& conversation_id, std::shared_ptr<CancelSender> cancel_tx);
    // Removes the entry if it still carries `generation`.
    void release_session(std::string const& conversation_id, std::uint64_t generation);
    // Sets the signal of the conversation's run (Info), only logs when it is already set (Debug), and
    // stops the conversation's sectioned runs; Warn when there is neither.
    void cancel_session(std::string const& conversation_id);
    // The conversations that have an entry, copied under the lock.
    std::set<std::string> active_conversation_ids() const;

    // A sectioned run of the conversation, reachable by cancel_session until removed.
    std::uint64_t add_sectioned_run(std::string const& conversation_id, rlm::SectionedStop stop);
    void remove_sectioned_run(std::string const& conversation_id, std::uint64_t token);

private:
    struct ActiveSession {
        std::shared_ptr<CancelSender> cancel_tx;
        std::uint64_t generation = 0;
    };
    mutable std::mutex m_mutex;
    std::map<std::string, ActiveSession> m_sessions;
    std::atomic<std::uint64_t> m_next_generation{0};
    std::map<std::string, std::map<std::uint64_t, rlm::SectionedStop>> m_sectioned;
    std::uint64_t m_next_sectioned = 0;
};

}  // namespace tavro::orchestrator
