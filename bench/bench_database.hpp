#pragma once
// A bench's private temporary folder, removed with all it holds when it goes, and a fresh "chat.db"
// (full schema) in one.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bench_must.hpp"
#include "database/connection.hpp"

namespace tavro::bench {

class BenchFolder {
public:
    explicit BenchFolder(std::string_view prefix = "tavro-bench") {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_root = pattern;
    }
    ~BenchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    BenchFolder(BenchFolder const&) = delete;
    BenchFolder& operator=(BenchFolder const&) = delete;
    std::filesystem::path const& path() const { return m_root; }

private:
    std::filesystem::path m_root;
};

class BenchDatabase {
public:
    explicit BenchDatabase(std::string_view prefix = "tavro-bench") : m_folder(prefix) { open(); }
    // A connection of its own, without what earlier statements set up on the last one.
    void reopen() {
        m_db.reset();
        open();
    }
    database::Db& db() { return *m_db; }
    std::filesystem::path path() const { return m_folder.path() / database::kDbFileName; }

private:
    void open() {
        database::DbOpenOptions options;
        options.path = path();
        m_db.emplace(must(database::init_db(options)));
    }

    BenchFolder m_folder;
    std::optional<database::Db> m_db;  // closed before the folder goes
};

}  // namespace tavro::bench
