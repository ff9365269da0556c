// What the page sends the transcript index (`search/transcript_input.cpp`): a meeting's chunks and
// the text of a literal search. The input is cut at NUL bytes into chunks, query and transcript text. Chunks are read
// exactly when nlohmann reads the text as an array of objects with the four members (no other check of ours is needed
// for well-formed input: unknown members are ignored), with nlohmann's values; written back they read the same (when
// every number is finite: one past a float's range reads as infinity, as nlohmann's conversion gives it); a refusal
// says line and column. The escaped query, matched by SQLite's own LIKE with the statement's ESCAPE, finds the query in
// a text exactly when the text holds it as a substring, ASCII case ignored.
#include <sqlite3.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "search/transcript_index.hpp"

namespace {

using tavro::search::TranscriptChunkInput;

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool has_position(std::string_view message) {
    auto const at = message.rfind(" at line ");
    return at != std::string_view::npos && message.find(" column ", at) != std::string_view::npos;
}

// Whether nlohmann reads the text as the command's chunks: objects with the four members typed.
bool lenient_chunks(std::string_view text, std::vector<TranscriptChunkInput>& out) {
    auto const value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_array()) return false;
    for (auto const& element : value) {
        if (!element.is_object()) return false;
        auto const s = element.find("seqStart");
        auto const e = element.find("seqEnd");
        auto const t = element.find("text");
        auto const v = element.find("embedding");
        if (s == element.end() || e == element.end() || t == element.end() || v == element.end()) return false;
        if (!s->is_number_integer() || !e->is_number_integer() || !t->is_string() || !v->is_array()) return false;
        TranscriptChunkInput chunk{.seq_start = s->get<std::int64_t>(),
                                   .seq_end = e->get<std::int64_t>(),
                                   .text = t->get<std::string>(),
                                   .embedding = {}};
        if (s->is_number_unsigned() && s->get<std::uint64_t>() > INT64_MAX) return false;
        if (e->is_number_unsigned() && e->get<std::uint64_t>() > INT64_MAX) return false;
        for (auto const& number : *v) {
            if (!number.is_number()) return false;
            chunk.embedding.push_back(number.get<float>());
        }
        out.push_back(std::move(chunk));
    }
    return true;
}

bool like(sqlite3* db, std::string const& text, std::string const& pattern) {
    sqlite3_stmt* statement = nullptr;
    FUZZ_CHECK(sqlite3_prepare_v2(db, "SELECT ?1 LIKE ?2 ESCAPE '\\'", -1, &statement, nullptr) == SQLITE_OK,
               sqlite3_errmsg(db));
    sqlite3_bind_text(statement, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_bind_text(statement, 2, pattern.data(), static_cast<int>(pattern.size()), SQLITE_STATIC);
    FUZZ_CHECK(sqlite3_step(statement) == SQLITE_ROW, sqlite3_errmsg(db));
    bool const matched = sqlite3_column_int(statement, 0) != 0;
    sqlite3_finalize(statement);
    return matched;
}

void check_like(std::string const& query, std::string const& text) {
    if (!tavro::unicode::is_valid_utf8(query) || !tavro::unicode::is_valid_utf8(text)) return;
    static sqlite3* db = [] {
        sqlite3* opened = nullptr;
        sqlite3_open(":memory:", &opened);
        return opened;
    }();
    auto const escaped = tavro::search::like_escape(query);
    FUZZ_CHECK(like(db, query, "%" + escaped + "%"), query);
    FUZZ_CHECK(like(db, text, "%" + escaped + "%") == (ascii_lower(text).find(ascii_lower(query)) != std::string::npos),
               query + " | " + text);
    FUZZ_CHECK(like(db, query, escaped) == true, query);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto input = tavro::fuzz::bytes(data, size);
    auto const first = input.find('\0');
    auto const chunks_text = input.substr(0, first);
    std::string query;
    std::string text;
    if (first != std::string_view::npos) {
        auto rest = input.substr(first + 1);
        auto const second = rest.find('\0');
        query = std::string(rest.substr(0, second));
        // SQLite's LIKE ends a text at a NUL, as the page's texts never hold one.
        if (second != std::string_view::npos)
            text = std::string(rest.substr(second + 1).substr(0, rest.substr(second + 1).find('\0')));
    }

    auto const read = tavro::read_text<std::vector<TranscriptChunkInput>>(chunks_text);
    std::vector<TranscriptChunkInput> lenient;
    bool const lenient_ok = lenient_chunks(chunks_text, lenient);
    if (!read) {
        FUZZ_CHECK(read.error().kind == tavro::ErrorKind::InvalidInput, read.error().message);
        FUZZ_CHECK(has_position(read.error().message), read.error().message);
        // What nlohmann takes and we refuse: a repeated member, a fraction where an integer goes,
        // a number past a float or a value an integer cannot hold.
        if (lenient_ok) {
            auto const& message = read.error().message;
            FUZZ_CHECK(message.find("duplicate field") != std::string::npos ||
                           message.find("invalid type") != std::string::npos ||
                           message.find("invalid value") != std::string::npos ||
                           message.find("out of range") != std::string::npos ||
                           message.find("array") != std::string::npos,
                       message);
        }
    } else {
        FUZZ_CHECK(lenient_ok && lenient.size() == read->size(), chunks_text);
        nlohmann::json written = nlohmann::json::array();
        bool finite = true;
        for (std::size_t i = 0; i < read->size(); ++i) {
            auto const& chunk = (*read)[i];
            FUZZ_CHECK(chunk.seq_start == lenient[i].seq_start && chunk.seq_end == lenient[i].seq_end &&
                           chunk.text == lenient[i].text && chunk.embedding.size() == lenient[i].embedding.size(),
                       chunks_text);
            // A number past a float's range reads as infinity, as nlohmann's conversion gives it.
            FUZZ_CHECK(chunk.embedding == lenient[i].embedding, chunks_text);
            for (float const value : chunk.embedding)
                finite = finite && std::isfinite(value);
            written.push_back({{"seqStart", chunk.seq_start},
                               {"seqEnd", chunk.seq_end},
                               {"text", chunk.text},
                               {"embedding", chunk.embedding}});
        }
        if (!finite) {
            check_like(query, text);
            return 0;
        }
        auto const again = tavro::read_text<std::vector<TranscriptChunkInput>>(written.dump());
        FUZZ_CHECK(again.has_value() && again->size() == read->size(), written.dump());
        for (std::size_t i = 0; i < read->size(); ++i) {
            FUZZ_CHECK((*again)[i].seq_start == (*read)[i].seq_start && (*again)[i].text == (*read)[i].text &&
                           (*again)[i].embedding == (*read)[i].embedding,
                       written.dump());
        }
    }
    check_like(query, text);
    return 0;
}
