#pragma once
// The model's local file tools: the gate that applies the turn's file-access policy (asking the
// page for approval where the policy says so) and the operations behind it.
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/timeout.hpp"
#include "workers/file_access.hpp"
#include "workers/pdf_printer.hpp"
#include "workers/tool_bridge.hpp"

namespace tavro {
class EventEmitter;
}

namespace tavro::chat_model_worker {

inline constexpr std::string_view kFileApprovalRequestEvent = "file-access-approval-request";
inline constexpr std::string_view kFileApprovalResponseEvent = "file-access-approval-response";
inline constexpr std::chrono::seconds kFileApprovalWait{300};

struct FileToolServices {
    EventEmitter* events = nullptr;
    boost::asio::any_io_executor blocking;  // the file operations and printers run there
    TimerSource* timers = &steady_timers();
    std::chrono::milliseconds converter_limit = pdf::kConverterTimeLimit;
    // The executable whose sandbox mode confines the printers; empty: this one.
    std::filesystem::path pdf_launcher;
};

// One file tool with its arguments as the model wrote them; the gate has already allowed it.
boost::asio::awaitable<ToolExecutionResult> execute_local_tool(FileToolServices const& services, std::string name,
                                                               std::string arguments);

// One turn's gate: the policy (or the error building it gave) and the folders trusted this turn.
class FileToolGate {
public:
    FileToolGate(FileToolServices services, Result<FileAccessPolicy> policy, std::string conversation_id);

    boost::asio::awaitable<ToolExecutionResult> execute_model_file_tool(std::string name, std::string arguments);
    // True when the page approved; refusals, time-outs and emit failures are all false.
    boost::asio::awaitable<bool> request_file_access_approval(FileAccessTarget const& target);

private:
    bool trusted(FileAccessTarget const& target) const;

    FileToolServices m_services;
    Result<FileAccessPolicy> m_policy;
    std::string m_conversation_id;
    std::vector<std::pair<FileAccessKind, std::filesystem::path>> m_trusted;
};

}  // namespace tavro::chat_model_worker
