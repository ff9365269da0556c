#pragma once
// Files granted to the web view at run time, one path at a time (a window preview, a recording's
// picture, a file the page chose). The shell's asset scope consults the set; grants last until revoked. Thread-safe.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace tavro {

class AssetGrants {
public:
    // Adds exactly this file (an absolute path, taken lexically normal), with the device and inode
    // it has now when it exists. Fails for a relative or empty path.
    Result<void> allow(std::filesystem::path const& file);
    // Takes back the grant of this file (a file deleted, so the set follows the files there are).
    void revoke(std::filesystem::path const& file);
    bool allows(std::filesystem::path const& file) const;
    // Granted, and still the file it was when granted: a file swapped in at the path since (another
    // device or inode) is not. `device` and `inode` are those of the file about to be read.
    bool allows_same(std::filesystem::path const& file, dev_t device, ino_t inode) const;
    // Whether the file was granted, taking the grant away: true at most once per grant.
    bool consume(std::filesystem::path const& file);
    std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
    };
    std::map<std::string, std::optional<Identity>> m_files;
};

// The process's one set.
AssetGrants& asset_grants();

// The files the shell's open dialog returned in this process: the only ones the media commands
// read or send (a page cannot name any other file to stream out).
AssetGrants& chosen_files();

// The destinations the shell's save dialog returned in this process and no download has written
// yet: the only paths an employee file download writes to.
AssetGrants& saved_destinations();

}  // namespace tavro
