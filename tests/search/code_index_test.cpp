// The project code index through the page's commands: file names, a missing index, the length
// checks, partial batches, deletion, the reindex check and the nearest-first search, on real
// files with the real sqlite-vec.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_harness.hpp"
#include "core/hash.hpp"
#include "search/code_index.hpp"
#include "search_fixture.hpp"

namespace tavro::search::test {
namespace {

using nlohmann::json;

constexpr char kProject[] = "/home/user/project";

json chunk(std::string const& file, std::vector<float> const& embedding, json symbol = nullptr,
           std::string const& hash = "h1") {
    json out = {{"file_path", file},        {"start_line", 1},    {"end_line", 9},     {"content", "fn " + file},
                {"chunk_type", "function"}, {"language", "rust"}, {"file_hash", hash}, {"embedding", embedding}};
    if (!symbol.is_null()) out["symbol_name"] = symbol;
    return out;
}

class CodeIndexTest : public CommandHarness {
protected:
    json project(json more = json::object()) {
        more["projectPath"] = kProject;
        return more;
    }
    std::filesystem::path index_file(std::string const& name) const { return indexes() / name; }
    std::int64_t vectors() {
        auto db = must(database::Db::open(index_file("fef3650b8c4f41e5.db")));
        database::init_sqlite_vec();
        return scalar<std::int64_t>(db, "SELECT COUNT(*) FROM code_embeddings");
    }
};

TEST_F(CodeIndexTest, NamesEachIndexFileByThePathExactlyAsWritten) {
    EXPECT_EQ(text("init_project_index", project()),
              R"({"total_chunks":0,"total_files":0,"last_indexed":null,"vectorSearch":null})");
    EXPECT_TRUE(std::filesystem::exists(index_file("fef3650b8c4f41e5.db")));
    resolve("init_project_index", {{"projectPath", ""}});
    EXPECT_TRUE(std::filesystem::exists(index_file("30406ea523c53def.db")));
    resolve("init_project_index", {{"projectPath", "/home/user/project/"}});
    std::size_t files = 0;
    for (auto const& entry : std::filesystem::directory_iterator(indexes())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 3u) << "the trailing slash names a third file";
}

TEST(CodeIndexFingerprint, HasNoLeadingZeros) {
    EXPECT_EQ(fingerprint("abc"), "ef09e0f4895a251d");
    // About one input in sixteen hashes below 2^60.
    for (int i = 0; i < 1000; ++i) {
        auto const input = std::to_string(i);
        std::vector<std::uint8_t> bytes(input.begin(), input.end());
        bytes.push_back(0xFF);
        if ((siphash13(std::span<std::uint8_t const>(bytes)) >> 60) != 0) continue;
        auto const name = fingerprint(input);
        EXPECT_LT(name.size(), 16u) << input;
        EXPECT_NE(name.front(), '0') << input;
        return;
    }
    FAIL() << "no short hash among the inputs";
}

TEST_F(CodeIndexTest, AProjectNeverInitialisedHasNoIndexAndEveryStaleFile) {
    auto const missing = "Invalid path: " + index_file("fef3650b8c4f41e5.db").string();
    auto const v = basis(0);
    EXPECT_EQ(resolve("has_project_index", project()), false);
    EXPECT_EQ(resolve("file_needs_reindex", project({{"filePath", "a.rs"}, {"fileHash", "h1"}})), true);
    EXPECT_EQ(reject("get_index_status", project()), missing);
    EXPECT_EQ(reject("index_chunk", project({{"chunk", chunk("a.rs", v)}})), missing);
    EXPECT_EQ(reject("index_chunks", project({{"chunks", json::array()}})), missing);
    EXPECT_EQ(reject("search_codebase", project({{"queryEmbedding", v}, {"limit", 5}})), missing);
    EXPECT_EQ(reject("delete_file_index", project({{"filePath", "a.rs"}})), missing);
    EXPECT_FALSE(std::filesystem::exists(indexes() / "fef3650b8c4f41e5.db"));
}

TEST_F(CodeIndexTest, InitialisingTwiceKeepsTheIndexAndItsCounts) {
    auto const empty = R"({"total_chunks":0,"total_files":0,"last_indexed":null,"vectorSearch":null})";
    EXPECT_EQ(text("init_project_index", project()), empty);
    EXPECT_EQ(text("init_project_index", project()), empty);
    EXPECT_EQ(resolve("has_project_index", project()), true);
    resolve("index_chunk", project({{"chunk", chunk("a.rs", basis(0))}}));
    resolve("index_chunk", project({{"chunk", chunk("b.rs", basis(1))}}));
    auto const again = resolve("init_project_index", project());
    EXPECT_EQ(again, resolve("get_index_status", project()));
    EXPECT_EQ(again["total_chunks"], 2);
    EXPECT_EQ(again["total_files"], 2);
    auto const hits = resolve("search_codebase", project({{"queryEmbedding", basis(0)}, {"limit", 5}}));
    auto const latest = std::max(hits[0]["chunk"]["indexed_at"].get<std::int64_t>(),
                                 hits[1]["chunk"]["indexed_at"].get<std::int64_t>());
    EXPECT_EQ(again["last_indexed"], latest);
}

TEST_F(CodeIndexTest, CheckTheVectorLengthsWithTheirOwnTexts) {
    std::vector<float> const short_vector(1535, 0.5F);
    EXPECT_EQ(reject("index_chunk", project({{"chunk", chunk("a.rs", short_vector)}})),
              "Embedding dimension mismatch: expected 1536, got 1535")
        << "before the index file is looked at";
    resolve("init_project_index", project());
    EXPECT_EQ(reject("search_codebase", project({{"queryEmbedding", std::vector<float>(3, 1.0F)}, {"limit", 5}})),
              "Query embedding dimension mismatch: expected 1536, got 3");

    json const batch = {chunk("a.rs", basis(0)), chunk("b.rs", basis(1)), chunk("c.rs", std::vector<float>{1, 2}),
                        chunk("d.rs", basis(3))};
    EXPECT_EQ(reject("index_chunks", project({{"chunks", batch}})),
              "Embedding dimension mismatch for c.rs: expected 1536, got 2");
    EXPECT_EQ(resolve("get_index_status", project())["total_chunks"], 2) << "the two before it stay";
}

TEST_F(CodeIndexTest, ABatchAnswersItsIdsInOrder) {
    resolve("init_project_index", project());
    auto const ids = resolve("index_chunks", project({{"chunks", {chunk("a.rs", basis(0)), chunk("a.rs", basis(1))}}}));
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_LT(ids[0].get<std::int64_t>(), ids[1].get<std::int64_t>());
}

TEST_F(CodeIndexTest, DeletingAFileRemovesItsChunksAndTheirVectors) {
    resolve("init_project_index", project());
    resolve("index_chunks", project({{"chunks",
                                      {chunk("a.rs", basis(0)), chunk("a.rs", basis(1)), chunk("a.rs", basis(2)),
                                       chunk("b.rs", basis(3))}}}));
    EXPECT_EQ(resolve("delete_file_index", project({{"filePath", "none.rs"}})), 0);
    EXPECT_EQ(resolve("delete_file_index", project({{"filePath", "a.rs"}})), 3);
    EXPECT_EQ(vectors(), 1);
    EXPECT_EQ(resolve("get_index_status", project())["total_files"], 1);
}

TEST_F(CodeIndexTest, TheReindexCheckComparesTheHashByteForByte) {
    resolve("init_project_index", project());
    resolve("index_chunk", project({{"chunk", chunk("a.rs", basis(0), nullptr, "ab12")}}));
    EXPECT_EQ(resolve("file_needs_reindex", project({{"filePath", "a.rs"}, {"fileHash", "ab12"}})), false);
    EXPECT_EQ(resolve("file_needs_reindex", project({{"filePath", "a.rs"}, {"fileHash", "AB12"}})), true);
    EXPECT_EQ(resolve("file_needs_reindex", project({{"filePath", "A.rs"}, {"fileHash", "ab12"}})), true);
}

TEST_F(CodeIndexTest, SearchAnswersTheNearestChunksFirstUpToTheLimit) {
    resolve("init_project_index", project());
    resolve("index_chunks", project({{"chunks",
                                      {chunk("far.rs", basis(0, 3.0F), "far"), chunk("near.rs", basis(0, 1.1F)),
                                       chunk("mid.rs", basis(0, 2.0F), "mid")}}}));
    auto const hits = resolve("search_codebase", project({{"queryEmbedding", basis(0)}, {"limit", 2}}));
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0]["chunk"]["file_path"], "near.rs");
    EXPECT_TRUE(hits[0]["chunk"]["symbol_name"].is_null());
    EXPECT_NEAR(hits[0]["distance"].get<double>(), 0.1, 1e-5);
    EXPECT_EQ(hits[1]["chunk"]["file_path"], "mid.rs");
    EXPECT_EQ(hits[1]["chunk"]["symbol_name"], "mid");
    EXPECT_EQ(hits[1]["chunk"]["content"], "fn mid.rs");
    EXPECT_EQ(resolve("search_codebase", project({{"queryEmbedding", basis(0)}, {"limit", 0}})), json::array());
    EXPECT_EQ(reject("search_codebase", project({{"queryEmbedding", basis(0)}, {"limit", 4097}})),
              "k value in knn query too large, provided 4097 and the limit is 4096");
}

TEST_F(CodeIndexTest, ChunkKeysAreSnakeCaseAndLineNumbersThirtyTwoBit) {
    resolve("init_project_index", project());
    auto camel = chunk("a.rs", basis(0));
    camel.erase("file_path");
    camel["filePath"] = "a.rs";
    EXPECT_EQ(reject("index_chunk", project({{"chunk", camel}})),
              "invalid args `chunk` for command `index_chunk`: missing field `file_path`");
    auto wide = chunk("a.rs", basis(0));
    wide["end_line"] = 2147483648LL;
    EXPECT_NE(reject("index_chunk", project({{"chunk", wide}})).find("invalid args `chunk`"), std::string::npos);
    EXPECT_EQ(resolve("get_index_status", project())["total_chunks"], 0);
}

// The page's indexing path end to end: what chunk_file answers, stored by index_chunks with the
// file's language and hash, is what search_codebase reads back, field for field.
TEST_F(CodeIndexTest, AChunkedFileReadsBackUnchangedFromTheSearch) {
    auto const folder = home.root() / "roundtrip";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "lib.py", std::ios::binary)
        << "def area(r):\n    return 3.14 * r * r\n\n\nclass Shape:\n    pass\n";
    json const files = resolve("discover_project_files", {{"projectPath", folder.string()}});
    ASSERT_EQ(files.size(), 1u);
    json const file = files[0];
    json const chunked = resolve("chunk_file", {{"file", file}});
    ASSERT_FALSE(chunked["chunks"].empty());
    json inputs = json::array();
    std::size_t i = 0;
    for (auto const& c : chunked["chunks"]) {
        json input = c;
        input["file_path"] = file["relative_path"];
        input["language"] = file["language"];
        input["file_hash"] = file["hash"];
        input["embedding"] = basis(i++);
        inputs.push_back(std::move(input));
    }
    json const root = {{"projectPath", folder.string()}};
    resolve("init_project_index", root);
    resolve("index_chunks", {{"projectPath", folder.string()}, {"chunks", inputs}});
    for (std::size_t n = 0; n < inputs.size(); ++n) {
        auto const hits =
            resolve("search_codebase", {{"projectPath", folder.string()}, {"queryEmbedding", basis(n)}, {"limit", 1}});
        ASSERT_EQ(hits.size(), 1u);
        auto const& stored = hits[0]["chunk"];
        for (char const* key :
             {"file_path", "start_line", "end_line", "content", "chunk_type", "symbol_name", "language", "file_hash"})
            EXPECT_EQ(stored[key], inputs[n][key]) << key << " of chunk " << n;
    }
    EXPECT_EQ(
        resolve("file_needs_reindex",
                {{"projectPath", folder.string()}, {"filePath", file["relative_path"]}, {"fileHash", file["hash"]}}),
        false);
}

}  // namespace
}  // namespace tavro::search::test
