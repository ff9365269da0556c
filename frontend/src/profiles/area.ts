// The profile area as the shell plugs it in: the window's profile store, the switcher's open
// state, and the vendor client's view of the active profile and the organization step-up.
import { apiFetch, configureApiRuntime } from '../api/apiFetch';
import { createOtpService, type OtpService } from '../api/otpService';
import { isDesktop, listen } from '../bridge/invoke';
import { purgeProfileSessionState } from '../core/profileScopedStore';
import { defaultProfileService, type ProfileService } from './profileService';
import { createProfileStore, type ProfileStore } from './profileStore';
import { createSwitcherUi, type SwitcherUi } from './ProfileSwitcher';
import type { StoreApi } from 'zustand/vanilla';

// What the profile store asks of the sign-in state after it changed the active profile.
export interface ProfileSessionHooks {
  switchAuthenticatedProfile: () => Promise<boolean>;
  signOutAfterLastProfileRemoved: () => Promise<void>;
  beforeProfileSwitch?: () => Promise<void>;
}

export interface ProfilesArea {
  service: ProfileService;
  store: ProfileStore;
  ui: StoreApi<SwitcherUi>;
  otp: OtpService;
  // The auth store is made after this one (it reads the active profile), so it plugs in later.
  connectSession: (hooks: ProfileSessionHooks) => void;
}

export interface ProfilesAreaOptions {
  desktop?: () => boolean;
  listen?: typeof listen;
}

export function createProfilesArea(
  service: ProfileService = defaultProfileService(),
  options: ProfilesAreaOptions = {},
): ProfilesArea {
  let session: ProfileSessionHooks | null = null;
  const store = createProfileStore({
    service,
    desktop: options.desktop ?? isDesktop,
    listen: options.listen ?? listen,
    switchAuthenticatedProfile: async () => {
      await session?.switchAuthenticatedProfile();
    },
    signOutAfterLastProfileRemoved: async () => {
      await session?.signOutAfterLastProfileRemoved();
    },
    beforeProfileSwitch: async () => {
      await session?.beforeProfileSwitch?.();
    },
    purgeProfileState: purgeProfileSessionState,
  });
  const otp = createOtpService({
    post: (path, body) =>
      apiFetch(path, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        ...(body === undefined ? {} : { body: JSON.stringify(body) }),
      }),
    organizationId: () => store.activeProfile()?.orgId ?? null,
    // The QR writer loads with the first enrollment that draws one.
    renderQr: async (uri) => (await import('../api/qr')).renderOtpQr(uri),
  });
  configureApiRuntime({ activeProfileId: () => store.get().activeProfileId, stepUp: otp });
  return {
    service,
    store,
    ui: createSwitcherUi(),
    otp,
    connectSession: (hooks) => {
      session = hooks;
    },
  };
}
