#pragma once
// The remote schema `tavro_desktop`: seven mirrored tables, the unused `sync_state`, four indexes.
// Shared by every installation syncing to the same database, so names, types, defaults and the
// default constraint names (which rejection texts quote) are a wire format.
#include "core/result.hpp"

namespace tavro::sync {

class RemoteClient;

// Creates whatever is missing, one statement at a time in the order of references, outside any
// transaction; drops the legacy unique (conversation_id, seq) of `messages` when it exists. A
// failure ends it with "failed to apply history sync schema: {}", the earlier statements applied.
// Blocking; on the thread that owns the client.
Result<void> ensure_remote_schema(RemoteClient& client);

}  // namespace tavro::sync
