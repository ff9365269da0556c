#pragma once
// Driving a stream reader from a body cut into pieces: a chunk source over the pieces and a way to
// run the reader's coroutine to its end on a context of its own.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/result.hpp"
#include "workers/chat_stream_reader.hpp"

namespace tavro::fuzz {

// The body in pieces of `piece` bytes (the last may be shorter), then its end.
class PieceSource final : public chat_model_worker::ChunkSource {
public:
    PieceSource(std::string_view body, std::size_t piece) : m_body(body), m_piece(piece) {}
    boost::asio::awaitable<Result<std::optional<std::string>>> next_chunk() override {
        if (m_at >= m_body.size()) co_return std::optional<std::string>();
        auto piece = m_body.substr(m_at, m_piece);
        m_at += piece.size();
        co_return std::optional<std::string>(std::string(piece));
    }

private:
    std::string_view m_body;
    std::size_t m_piece;
    std::size_t m_at = 0;
};

// Runs `task` to its end; what it returned.
template <class T>
T run_to_end(boost::asio::awaitable<T> task) {
    boost::asio::io_context context;
    std::optional<T> out;
    boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr error, T value) {
        if (error) std::abort();
        out.emplace(std::move(value));
    });
    context.run();
    if (!out) std::abort();
    return std::move(*out);
}

}  // namespace tavro::fuzz
