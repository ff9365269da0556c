/*
 * Keeps sets of granted files, keyed by absolute, lexically normal path, with the device and inode
 * seen at grant time. Lookups normalize their path the same way, so /a/b/../c.png finds a grant
 * for /a/c.png. The three accessors return separate process-wide sets, so a grant in one says
 * nothing about another.
 */
#include "core/asset_grants.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

namespace tavro {

Result<void> AssetGrants::allow(std::filesystem::path const& file) {
    if (file.empty() || !file.is_absolute())
        return fail(fmt::format("not an absolute path: {}", file.string()), ErrorKind::InvalidInput);
    std::optional<Identity> identity;
    struct stat status{};
    // Runs before the lock, so a slow file system holds up no other caller. When it fails, the
    // grant has no identity and allows_same goes by path alone.
    if (::stat(file.c_str(), &status) == 0) identity = Identity{status.st_dev, status.st_ino};
    std::lock_guard lock(m_mutex);
    // Granting a path again replaces its recorded identity.
    m_files.insert_or_assign(file.lexically_normal().native(), identity);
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

bool AssetGrants::allows_same(std::filesystem::path const& file, dev_t device, ino_t inode) const {
    if (file.empty() || !file.is_absolute()) return false;
    std::lock_guard lock(m_mutex);
    auto const found = m_files.find(file.lexically_normal().native());
    if (found == m_files.end()) return false;
    return !found->second || (found->second->device == device && found->second->inode == inode);
}

bool AssetGrants::consume(std::filesystem::path const& file) {
    if (file.empty() || !file.is_absolute()) return false;
    std::lock_guard lock(m_mutex);
    // Lookup and removal are one step under the lock, so of two threads consuming one grant only
    // one gets true.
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
