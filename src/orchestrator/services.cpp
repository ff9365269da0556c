/*
 * Looks up the registered clock and timers on each call, falling back to one shared default
 * without a registry or entry.
 */
#include "orchestrator/services.hpp"

#include "core/app_handle.hpp"
#include "core/state_registry.hpp"

namespace tavro::orchestrator {

OrchestratorServices const& orchestrator_services(AppHandle& app) {
    static OrchestratorServices const defaults;
    if (!app.has_states()) return defaults;
    auto found = app.states().get<OrchestratorServices>();
    return found ? **found : defaults;
}

}  // namespace tavro::orchestrator
