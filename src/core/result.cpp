/*
 * Gives each ErrorKind a fixed lower-case name, as a string literal the caller must not free.
 */
#include "core/result.hpp"

namespace tavro {

char const* error_kind_name(ErrorKind kind) {
    // There is no default case, so a compiler with switch warnings on can report a new kind that
    // has no name here.
    switch (kind) {
        case ErrorKind::Internal:
            return "internal";
        case ErrorKind::InvalidInput:
            return "invalid_input";
        case ErrorKind::NotFound:
            return "not_found";
        case ErrorKind::AlreadyExists:
            return "already_exists";
        case ErrorKind::Busy:
            return "busy";
        case ErrorKind::Unavailable:
            return "unavailable";
        case ErrorKind::Cancelled:
            return "cancelled";
        case ErrorKind::Timeout:
            return "timeout";
        case ErrorKind::Network:
            return "network";
        case ErrorKind::Http:
            return "http";
        case ErrorKind::Io:
            return "io";
        case ErrorKind::Database:
            return "database";
        case ErrorKind::Unauthorized:
            return "unauthorized";
        case ErrorKind::Corrupt:
            return "corrupt";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "internal";
}

}  // namespace tavro
