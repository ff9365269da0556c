#pragma once
// Old builds kept a memory cache beside the database. Nothing writes it any more; start-up
// only deletes what is left of it.
#include <filesystem>

namespace tavro {

// Deletes "memory_cache.db", its "-wal" and its "-shm" file in the application data folder, in
// that order. Logs one Info line per deleted file, nothing for a missing one, and one Warn line
// for any other failure, then goes on with the next file. Never fails.
void remove_legacy_memory_cache(std::filesystem::path const& app_data_dir);

}  // namespace tavro
