// The profile area as the shell plugs it in: the window's profile store, the switcher's open
// state, and the vendor client's view of the active profile and the organization step-up.
import { apiFetch, configureApiRuntime } from '../api/apiFetch';
import { createOtpService, type OtpService } from '../api/otpService';
import { isDesktop, listen } from '../bridge/invoke';
import { defaultProfileService, type ProfileService } from './profileService';
import { createProfileStore, type ProfileStore } from './profileStore';
import { createSwitcherUi, type SwitcherUi } from './ProfileSwitcher';
import type { StoreApi } from 'zustand/vanilla';

export interface ProfilesArea {
  store: ProfileStore;
  ui: StoreApi<SwitcherUi>;
  otp: OtpService;
}

export function createProfilesArea(service: ProfileService = defaultProfileService()): ProfilesArea {
  const store = createProfileStore({ service, desktop: isDesktop, listen });
  const otp = createOtpService({
    post: (path, body) =>
      apiFetch(path, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        ...(body === undefined ? {} : { body: JSON.stringify(body) }),
      }),
    organizationId: () => store.activeProfile()?.orgId ?? null,
  });
  configureApiRuntime({ activeProfileId: () => store.get().activeProfileId, stepUp: otp });
  return { store, ui: createSwitcherUi(), otp };
}
