#include "phone_bridge/project_roots.hpp"

#include <algorithm>
#include <utility>

#include "conversations/conversation_handlers.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/run_blocking.hpp"
#include "phone_bridge/recent_sessions.hpp"
#include "terminals/agent_descriptors.hpp"

namespace tavro::phone_bridge {

Result<std::vector<std::string>> discovered_project_roots(
    Result<std::vector<conversations::UnifiedConversationRow>> conversations, std::vector<std::string> terminals,
    std::vector<std::string> sessions) {
    if (!conversations) {
        return fail(conversations.error().kind,
                    "Failed to read Dadod project folders: " + conversations.error().message);
    }
    std::vector<std::string> out;
    auto add = [&out](std::string root) {
        if (std::ranges::find(out, root) == out.end()) out.push_back(std::move(root));
    };
    for (auto& row : *conversations) {
        if (row.project_root) {
            add(std::move(*row.project_root));
        } else if (row.agent_cwd) {
            add(std::move(*row.agent_cwd));
        }
    }
    for (auto& root : terminals)
        add(std::move(root));
    for (auto& root : sessions)
        add(std::move(root));
    return out;
}

boost::asio::awaitable<Result<std::vector<std::string>>> discover_project_roots(AppHandle& app,
                                                                                std::string const& owner) {
    auto listing =
        conversations::list_unified_conversations(app, owner, std::string("agent"), std::nullopt, std::nullopt);
    auto rows = co_await std::move(listing);
    auto const data = app.paths().data_dir();
    auto gathering =
        run_blocking(app.runtime(), [data]() -> Result<std::pair<std::vector<std::string>, std::vector<std::string>>> {
            return std::pair{terminals::dadod_terminal_project_roots(terminals::read_descriptor_store(data)),
                             project_roots()};
        });
    auto gathered = co_await std::move(gathering);
    if (!gathered) co_return fail(std::move(gathered).error());
    co_return discovered_project_roots(std::move(rows), std::move(gathered->first), std::move(gathered->second));
}

}  // namespace tavro::phone_bridge
