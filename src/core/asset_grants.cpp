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

void AssetGrants::revoke(std::filesystem::path const& file) {
    if (file.empty() || !file.is_absolute()) return;
    std::lock_guard lock(m_mutex);
    m_files.erase(file.lexically_normal().native());
}

bool AssetGrants::allows(std::filesystem::path const& file) const {
    if (file.empty() || !file.is_absolute()) return false;
    std::lock_guard lock(m_mutex);
    return m_files.contains(file.lexically_normal().native());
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

}  // namespace tavro
