#pragma once
// The time the orchestrator's runs read: the clock that stamps stored replies and the timers
// behind every wait (back-offs, the cancel time limit, the priors' time limit). Start-up may
// register one; without it the system clock and steady timers are used. Tests register a
// ManualClock and ManualTimers:
//
//     states.put(std::make_shared<OrchestratorServices>(OrchestratorServices{.timers = &timers}));
#include "core/clock.hpp"
#include "core/timeout.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::orchestrator {

struct OrchestratorServices {
    TimerSource* timers = &steady_timers();
    Clock const* clock = &system_clock();
};

// The registered OrchestratorServices, or the defaults.
OrchestratorServices const& orchestrator_services(AppHandle& app);

}  // namespace tavro::orchestrator
