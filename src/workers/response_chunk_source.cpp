// The reader's body from the HTTP client, apart from the reader so that the reader builds without it.
#include <utility>

#include "core/http_client.hpp"
#include "workers/chat_stream_reader.hpp"

namespace tavro::chat_model_worker {

boost::asio::awaitable<Result<std::optional<std::string>>> ResponseChunkSource::next_chunk() {
    auto reading = m_stream.next_chunk();
    auto read = co_await std::move(reading);
    co_return read;
}

}  // namespace tavro::chat_model_worker
