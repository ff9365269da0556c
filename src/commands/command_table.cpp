#include "commands/command_table.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tavro {

namespace {

// Lower-case ASCII letters, digits and '_', 5 to 38 characters: what the page's names look like.
bool is_command_name(std::string_view name) {
    if (name.size() < 5 || name.size() > 38) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

}  // namespace

CommandTable::CommandTable() = default;
CommandTable::~CommandTable() = default;
CommandTable::CommandTable(CommandTable&&) noexcept = default;
CommandTable& CommandTable::operator=(CommandTable&&) noexcept = default;

CommandEntry const* CommandTable::find(std::string_view name) const {
    auto position = std::lower_bound(
        m_by_name.begin(), m_by_name.end(), name,
        [&](std::size_t index, std::string_view wanted) { return std::string_view(m_entries[index].name) < wanted; });
    if (position == m_by_name.end() || m_entries[*position].name != name) return nullptr;
    return &m_entries[*position];
}

void CommandTable::add(CommandEntry entry) {
    if (!is_command_name(entry.name)) {
        m_faults.push_back(fmt::format("`{}` ({}): not a command name", entry.name, entry.area));
        return;
    }
    auto position =
        std::lower_bound(m_by_name.begin(), m_by_name.end(), entry.name,
                         [&](std::size_t index, std::string const& wanted) { return m_entries[index].name < wanted; });
    if (position != m_by_name.end() && m_entries[*position].name == entry.name) {
        m_faults.push_back(
            fmt::format("`{}` ({}): registered twice, first by {}", entry.name, entry.area, m_entries[*position].area));
        return;
    }
    m_by_name.insert(position, m_entries.size());
    m_entries.push_back(std::move(entry));
}

}  // namespace tavro
