/*
 * Defines the error changed() can return for a receiver without state or senders.
 */
#include "core/watch.hpp"

namespace tavro::detail {

std::unexpected<Error> watch_closed_error() { return fail(ErrorKind::Unavailable, "watch closed"); }

}  // namespace tavro::detail
