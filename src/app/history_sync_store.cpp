/*
 * Forwards the start-up permission step to the sync area's store.
 */
#include "app/history_sync_store.hpp"

#include "sync/connection_cache.hpp"

namespace tavro {

void restrict_history_sync_store(AppHandle const& app) { sync::restrict_store_permissions(app); }

}  // namespace tavro
