#pragma once
// The setup hook's first step: "history_sync.json" readable by its owner alone. The shell reaches
// the sync area only through here.
namespace tavro {

class AppHandle;

// Never fails start-up: a missing file (first start, nothing cached yet) is only a warning.
void restrict_history_sync_store(AppHandle const& app);

}  // namespace tavro
