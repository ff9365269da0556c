#pragma once
// The logger every file of the database writes to.
#include "core/logging.hpp"

namespace tavro::database {

inline log::Logger& db_log() {
    static auto& logger = log::get("database");
    return logger;
}

}  // namespace tavro::database
