/*
 * Supplies stateless helpers that search tests combine: unit vectors as embeddings with known
 * distances, index messages where only ids, text and profile vary, and one-value SQL reads that go
 * through must.
 */
#pragma once
// Real index files in a private data folder, with the real sqlite-vec, for the search tests.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "conversations/conversation_indexer.hpp"
#include "database/sqlite.hpp"
#include "search/vector_store.hpp"
#include "support/must.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::search::test {

using ::tavro::test::must;

// e_i: distance 0 to itself and sqrt(2) to every other basis vector.
inline std::vector<float> basis(std::size_t i, float scale = 1.0F) {
    std::vector<float> v(kEmbeddingDim, 0.0F);
    // The index wraps, so basis(kEmbeddingDim) equals basis(0) and is no new direction. The
    // sqrt(2) distance holds at scale 1; basis(i, 3.0F) lies 2 away from basis(i).
    v[i % kEmbeddingDim] = scale;
    return v;
}

// Messages share the timestamp 1000 unless a test overwrites it, so time alone cannot order them.
inline conversations::IndexableMessage message(std::string id, std::string conversation, std::string content,
                                               std::string profile = "p1") {
    return conversations::IndexableMessage{.message_id = std::move(id),
                                           .conversation_id = std::move(conversation),
                                           .kind = "chat",
                                           .role = "user",
                                           .content = std::move(content),
                                           .title = std::nullopt,
                                           .agent_type = std::nullopt,
                                           .project_root = std::nullopt,
                                           .archived = false,
                                           .is_private = false,
                                           .profile_id = std::move(profile),
                                           .timestamp = 1000};
}

// T appears only in the return type, so callers must name it, as in scalar<std::int64_t>(db, sql).
template <class T>
T scalar(database::Db& db, std::string_view sql) {
    return must(db.query_one<T>(sql));
}

}  // namespace tavro::search::test
