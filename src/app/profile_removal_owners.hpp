#pragma once
// The owners that exist fill the removal's slots of the profile owner registry: the agent
// runtime's sessions of the profile's leases, its terminals, its leases, the gate's records and
// the skill secret broker's state. Each looks its owner up when it runs and does nothing when the
// owner is not in the application's state.
#include "profiles/profile_owner_steps.hpp"

namespace tavro {

void fill_profile_removal_steps(profiles::ProfileOwnerSteps& steps);

}  // namespace tavro
