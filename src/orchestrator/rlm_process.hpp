#pragma once
// Answers one request whose input is too large for the chosen model: separates the document from
// the question, cuts the document into sections, has the model answer on every section (one after
// another, each seeing the previous answer, or all side by side and then merged), and streams its
// progress as worker events: rlm_start, one rlm_chunk_complete per section in section order,
// content, complete.
//
// At most kMaxSectionCallsAtOnce section calls run at the same time, so a very large paste does not
// become dozens of simultaneous paid calls. A run can be stopped: no call starts after the stop,
// calls still running are let go (their answers unused), and nothing more is sent.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <limits>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>
#include "core/app_handle.hpp"
#include "core/channel.hpp"
#include "core/result.hpp"
#include "orchestrator/types.hpp"

namespace tavro::http {
class HttpClient;
}

namespace tavro::orchestrator::rlm {

inline constexpr std::size_t kMaxSectionCallsAtOnce = 8;

// What reaches a run while it waits: the answer of one of its calls, or a stop.
struct SectionMessage {
    static constexpr std::size_t kClassification = std::numeric_limits<std::size_t>::max();
    bool stop = false;
    std::size_t index = 0;  // the section, or kClassification
    Result<std::string> answer;
};

// The stopping side of one run; copyable, any thread. Stopping twice is stopping once.
class SectionedStop {
public:
    SectionedStop() = default;
    SectionedStop(std::shared_ptr<std::atomic<bool>> stopped, std::shared_ptr<std::atomic<std::size_t>> calls,
                  Sender<SectionMessage> wake);
    void stop() const;
    bool stopped() const;
    // Section and merge calls the run has started so far.
    std::size_t calls_started() const;

private:
    std::shared_ptr<std::atomic<bool>> m_stopped;
    std::shared_ptr<std::atomic<std::size_t>> m_calls;
    Sender<SectionMessage> m_wake;
};

// The state one run waits on, made by the caller so that it can keep the stop before the run starts.
struct SectionedRun {
    SectionedStop stop;
    std::shared_ptr<std::atomic<bool>> stopped;
    std::shared_ptr<std::atomic<std::size_t>> calls_started;
    Sender<SectionMessage> post;  // copied into every call the run starts
    Receiver<SectionMessage> inbox;
};
SectionedRun make_sectioned_run();

struct ChunkResult {
    std::uint64_t index = 0;
    std::uint64_t total = 0;
    std::string summary;
};

// {"index", "total", "summary"} in that order.
nlohmann::ordered_json to_ordered_json(ChunkResult const& result);

// "Question: ...\n\nI processed a large document in N sections. ..." over "Section i answer:\n..." parts.
std::string build_merge_prompt(std::string const& question, std::vector<std::string> const& answers);

// The whole run. Succeeds once `complete` was sent; fails with the first failure text (the
// owning-profile lookup, a section call, the merge), or Cancelled when stopped, having sent nothing
// more. A failed classification falls back to sequential processing. Sends that find the receiver
// gone are ignored.
boost::asio::awaitable<Result<void>> process(AppHandle& app, std::shared_ptr<http::HttpClient> client,
                                             std::string conversation_id, std::string prompt,
                                             std::vector<nlohmann::json> history, std::string model,
                                             std::vector<nlohmann::json> tools, Sender<WorkerEvent> events,
                                             SectionedRun run);

}  // namespace tavro::orchestrator::rlm
