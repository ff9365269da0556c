#pragma once
// The one logger of the meeting files ("[meeting] ..." lines).
#include "core/logging.hpp"

namespace tavro::meetings {

inline log::Logger& meeting_log() {
    static auto& logger = log::get("meetings");
    return logger;
}

}  // namespace tavro::meetings
