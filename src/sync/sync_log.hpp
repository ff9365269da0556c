#pragma once
// The history-sync logger; its lines begin with "[HistorySync]".
#include "core/logging.hpp"

namespace tavro::sync {

inline log::Logger& sync_log() {
    static auto& logger = log::get("history_sync");
    return logger;
}

}  // namespace tavro::sync
