#pragma once
// Two coroutines side by side, the first to end wins: the other is cancelled and the race ends
// once both have ended, so either may use the caller's locals.
//
//     auto winner = co_await first_of(receive_into(inbox, event), wait_change(cancel));
//
// Neither side has priority. Both run on one new strand over the caller's executor.
// Cancelling the awaiting coroutine cancels both and gives Neither.
#include <boost/asio/awaitable.hpp>

namespace tavro {

enum class RaceWinner { First, Second, Neither };

boost::asio::awaitable<RaceWinner> first_of(boost::asio::awaitable<void> first, boost::asio::awaitable<void> second);

}  // namespace tavro
