#pragma once
// Unpacking a verified update package (a tar.gz of the executable and its Resources/ folder) and
// swapping it in. The package is unpacked with libarchive into a staging folder beside the
// installation; every entry is checked first (no absolute path, no "..", no link leaving the
// staging folder, regular files, folders and such links only, at the top only the executable and
// Resources/). Then each top-level entry is exchanged with the installed one by an atomic rename
// (renameat2 RENAME_EXCHANGE), undone when a later one fails. Any failure before the swap leaves
// the installation as it was and removes the staging folder. Links are resolved through the links
// staged beside them, and one that leaves the package is refused. A journal beside the installation
// (".update-swap"), written before the first exchange and removed after the last, lets the next
// start settle a swap that a crash cut short. Blocking; one install at a time.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/result.hpp"

namespace tavro::maintenance {

// What one package may unpack to: a release is a few hundred files and well under this, and a
// compressed stream can claim far more than it carries.
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{4} * 1024 * 1024 * 1024;
inline constexpr std::size_t kMaxPackageEntries = 100'000;

struct InstallLayout {
    std::filesystem::path install_dir;  // holds the executable and Resources/
    std::string executable_name;
    std::uint64_t max_unpacked_bytes = kMaxUnpackedBytes;  // the files' bytes together, holes counted
    std::size_t max_entries = kMaxPackageEntries;
};

// Unpacks `package` into a new staging folder in the installation's folder; answers its path.
// Fails with "update package refused: {why}" for a bad entry or a package past the layout's caps
// ("it unpacks to more than {n} bytes", "it holds more than {n} entries"), with "update package
// unreadable: {the archive's error}" for a damaged one, cut short inside a file's data included.
Result<std::filesystem::path> unpack_update_package(InstallLayout const& layout, std::span<std::uint8_t const> package);

// Exchanges the staged entries with the installed ones, then removes the old ones.
Result<void> swap_in_staged_update(InstallLayout const& layout, std::filesystem::path const& staging);

// At start-up, before anything reads Resources/: a swap that a crash cut short is finished when
// the executable was already exchanged (the running one is then the new one), else undone, and
// the staging folder removed. True when there was one to settle; an unreadable journal is removed
// and reported, the tree left as found.
Result<bool> settle_interrupted_swap(InstallLayout const& layout);

// Both steps; the staging folder is removed whatever happens.
Result<void> install_update_package(InstallLayout const& layout, std::span<std::uint8_t const> package);

#ifdef TAVRO_TEST_BUILD
// Makes the swap fail after its first exchange, to show that the tree is put back.
void fail_swap_after_first_exchange_for_testing(bool fail);
#endif

}  // namespace tavro::maintenance
