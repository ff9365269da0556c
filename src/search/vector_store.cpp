#include "search/vector_store.hpp"

#include <bit>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "database/connection.hpp"

namespace tavro::search {

std::vector<std::byte> embedding_to_blob(std::span<float const> values) {
    std::vector<std::byte> blob;
    blob.reserve(values.size() * 4);
    for (float const value : values) {
        auto const bits = std::bit_cast<std::uint32_t>(value);
        for (int shift = 0; shift < 32; shift += 8)
            blob.push_back(static_cast<std::byte>((bits >> shift) & 0xFFU));
    }
    return blob;
}

std::string vector_table_sql(database::SqlName table) {
    return fmt::format(
        "CREATE VIRTUAL TABLE IF NOT EXISTS {} USING vec0(chunk_id INTEGER PRIMARY KEY, embedding float[{}])",
        table.view(), kEmbeddingDim);
}

Result<std::filesystem::path> index_file_path(std::filesystem::path const& data_dir, std::string_view file_name) {
    if (data_dir.empty()) return fail(ErrorKind::Io, "app data dir");
    auto const folder = data_dir / "indexes";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder / file_name;
}

namespace {

// The last connection to a file in WAL mode to close checkpoints the whole log into the file,
// syncing both, and deletes it; the next one to open starts a new log and its shared-memory index.
// As every call opens and drops its own connection, each would pay that. One idle connection per
// recently opened index file, never handed out and holding no transaction, keeps the log between
// calls: the automatic checkpoint still copies it back every 200 pages, and the last close, at
// exit, checkpoints what is left.
class LogKeepers {
public:
    void keep(std::filesystem::path const& path) {
        std::deque<std::pair<std::filesystem::path, database::Db>> evicted;
        {
            std::lock_guard lock(m_mutex);
            for (auto const& [kept, db] : m_kept) {
                if (kept == path) return;
            }
            auto db = database::Db::open(path);
            // Joining the log needs one read; without a keeper the file still works, only slower.
            if (!db || !db->set_busy_timeout(database::kBusyTimeout) ||
                !db->query_one<std::int64_t>("PRAGMA schema_version")) {
                return;
            }
            m_kept.emplace_back(path, std::move(*db));
            while (m_kept.size() > kMaxKept) {
                evicted.push_back(std::move(m_kept.front()));
                m_kept.pop_front();
            }
        }
        // An evicted keeper may be the last connection and checkpoint as it closes: not under the lock.
    }

private:
    // The conversation and transcript indexes of a data folder or two.
    static constexpr std::size_t kMaxKept = 4;
    std::mutex m_mutex;
    std::deque<std::pair<std::filesystem::path, database::Db>> m_kept;
};

LogKeepers& log_keepers() {
    static LogKeepers keepers;
    return keepers;
}

}  // namespace

Result<database::Db> open_index_file(std::filesystem::path const& path) {
    database::init_sqlite_vec();
    auto db = TRY(database::Db::open(path));
    TRY(database::configure_connection_with_timeout(db));
    log_keepers().keep(path);
    return db;
}

}  // namespace tavro::search
