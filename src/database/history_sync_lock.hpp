#pragma once
// The application-wide history-sync lock: guards no data, only keeps a sync run, a remote wipe,
// the deletions and erasure, and the purge of a profile's data from running at the same time.
// One instance, registered in the state registry before the shell is built.
//
// Lock order: this lock, then the DbPool mutex for each short step; never wait for it while
// holding the pool.
#include "core/async_mutex.hpp"

namespace tavro::database {

class HistorySyncLock final : public AsyncMutex {};

}  // namespace tavro::database
