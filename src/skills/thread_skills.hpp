#pragma once
// A conversation's own skill selection within one project, kept in "chat.db": none (the thread
// follows its project) or an explicit set of skill references, possibly empty. Each call opens a
// connection of its own and closes it; replacing and clearing are each one transaction, so a
// reader sees the old selection or the new one and a failure leaves the old one.
// Blocking (SQLite); the commands are direct ones.
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "core/result.hpp"
#include "database/connection.hpp"

namespace tavro::skills {

Result<std::optional<std::vector<std::string>>> get_thread_skills_in(database::DbOpenOptions const& options,
                                                                     std::string const& project_root,
                                                                     std::string const& thread_id);
Result<void> set_thread_skills_in(database::DbOpenOptions const& options, std::string const& project_root,
                                  std::string const& thread_id, std::vector<std::string> const& skill_refs);
Result<void> clear_thread_skills_in(database::DbOpenOptions const& options, std::string const& project_root,
                                    std::string const& thread_id);

// The commands, on the application's "chat.db".
Result<std::optional<std::vector<std::string>>> get_thread_skills(AppHandle& app, std::string const& project_root,
                                                                  std::string const& thread_id);
Result<void> set_thread_skills(AppHandle& app, std::string const& project_root, std::string const& thread_id,
                               std::vector<std::string> const& skill_refs);
Result<void> clear_thread_skills(AppHandle& app, std::string const& project_root, std::string const& thread_id);

}  // namespace tavro::skills
