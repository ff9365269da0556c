#pragma once
// The table of the system's named commands: every row's name, kind, parameters and handler,
// fixed once built. Each owning subsystem adds its rows in its own file under src/commands/.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_registration.hpp"

namespace tavro {

// Immutable after it is built; lookups are safe from any thread.
class CommandTable {
public:
    CommandTable();
    ~CommandTable();
    CommandTable(CommandTable&&) noexcept;
    CommandTable& operator=(CommandTable&&) noexcept;

    // Exact, case-sensitive comparison of the whole name; null for any other name.
    CommandEntry const* find(std::string_view name) const;
    // In registration order.
    std::span<CommandEntry const> entries() const { return m_entries; }
    // Rows the registrar refused (duplicate or badly formed names). Empty in a sound build.
    std::span<std::string const> faults() const { return m_faults; }

private:
    friend class CommandRegistrar;
    void add(CommandEntry entry);

    std::vector<CommandEntry> m_entries;
    std::vector<std::size_t> m_by_name;  // indexes into m_entries, sorted by name
    std::vector<std::string> m_faults;
};

// Every command of the system, each owner's rows in turn.
CommandTable build_command_table();

// The system's table, built on first use (thread-safe) and kept for the process.
CommandTable const& command_table();

}  // namespace tavro
