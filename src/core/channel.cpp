/*
 * Fixes the error kind and text for channel failures: Unavailable when closed, Busy when full,
 * Cancelled for a cancelled wait.
 */
#include "core/channel.hpp"

namespace tavro::detail {

std::unexpected<Error> channel_closed_error() { return fail(ErrorKind::Unavailable, "channel closed"); }

std::unexpected<Error> channel_full_error() { return fail(ErrorKind::Busy, "channel full"); }

std::unexpected<Error> wait_cancelled_error() { return fail(ErrorKind::Cancelled, "cancelled"); }

}  // namespace tavro::detail
