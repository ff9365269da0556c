// What the page sends the transcript index, read apart from the database: the chunks of a meeting
// and the text of a literal search.
#include "search/transcript_index.hpp"

#include <nlohmann/json.hpp>

namespace tavro::search {

std::string like_escape(std::string_view query) {
    std::string out;
    out.reserve(query.size() + 2);
    for (char const c : query) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace tavro::search

tavro::Result<tavro::search::TranscriptChunkInput> tavro::JsonRead<tavro::search::TranscriptChunkInput>::read(
    nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct TranscriptChunkInput");
    search::TranscriptChunkInput chunk{.seq_start = object.required<std::int64_t>("seqStart"),
                                       .seq_end = object.required<std::int64_t>("seqEnd"),
                                       .text = object.required<std::string>("text"),
                                       .embedding = object.required<std::vector<float>>("embedding")};
    return object.finish(std::move(chunk));
}
