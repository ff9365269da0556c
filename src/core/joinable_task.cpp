/*
 * Builds the two join-failure errors outside the JoinableTask template, so its instantiations
 * share one wording.
 */
#include "core/joinable_task.hpp"

namespace tavro::detail {

Error task_failed_error(std::string_view what) {
    return Error{"task failed: " + std::string(what), ErrorKind::Internal, std::nullopt};
}

Error task_aborted_error() { return Error{"task was aborted", ErrorKind::Cancelled, std::nullopt}; }

}  // namespace tavro::detail
