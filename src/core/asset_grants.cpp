#include "core/asset_grants.hpp"

#include <fmt/format.h>

namespace tavro {

Result<void> AssetGrants::allow(std::filesystem::path const& file) {
    if (file.empty() || !file.is_absolute())
        return fail(fmt::format("not an absolute path: {}", file.string()), ErrorKind::InvalidInput);
    std::lock_guard lock(m_mutex);
    m_files.insert(file.lexically_normal().native());
    return {};
}

bool AssetGrants::allows(std::filesystem::path const& file) const {
    if (file.empty() || !file.is_absolute()) return false;
    std::lock_guard lock(m_mutex);
    return m_files.contains(file.lexically_normal().native());
}

bool AssetGrants::consume(std::filesystem::path const& file) {
    if (file.empty() || !file.is_absolute()) return false;
    std::lock_guard lock(m_mutex);
    return m_files.erase(file.lexically_normal().native()) == 1;
}

std::size_t AssetGrants::size() const {
    std::lock_guard lock(m_mutex);
    return m_files.size();
}

AssetGrants& asset_grants() {
    static AssetGrants grants;
    return grants;
}

AssetGrants& chosen_files() {
    static AssetGrants chosen;
    return chosen;
}

AssetGrants& saved_destinations() {
    static AssetGrants saved;
    return saved;
}

}  // namespace tavro
