import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { apiAccessToken, apiFetch } from './api/apiFetch';
import { kVendorApiBase } from './api/apiBase';
import { bindAppearanceToRoot, bindAppearanceToShell } from './appearance/appearanceStore';
import { attachLoggingConsole, invoke, isDesktop, validationRuntimeInfo } from './bridge/invoke';
import { openExternal } from './bridge/opener';
import { installLinkHandler } from './bridge/links';
import { createServices, ServicesContext } from './shell/services';
import { installSupportReporting } from './support/install';
import './styles.css';

const root = document.getElementById('root');
if (root === null) {
  throw new Error('index.html has no #root element');
}

// First of all, so failures during start-up are caught too. Outside the desktop shell the page sends its
// reports itself, as the signed-in user.
installSupportReporting({ accessToken: apiAccessToken, post: (url, init) => apiFetch(url, init), apiBase: kVendorApiBase });

const services = createServices();

// Before anything renders, so the first paint already has the user's theme.
services.appearance.getState().earlyApply(document.documentElement);
bindAppearanceToRoot(services.appearance, document.documentElement);
// The shell's own pop-ups and dialogs follow the page's theme.
if (isDesktop()) bindAppearanceToShell(services.appearance, (theme) => invoke('set_window_theme', { theme }));

// Build stamps: support can tell from a screenshot of the inspector which page build this is.
const buildCommit = import.meta.env.VITE_TAVRO_BUILD_COMMIT ?? 'dev';
const buildTimestamp = import.meta.env.VITE_TAVRO_BUILD_TIMESTAMP ?? '';
root.dataset.buildCommit = buildCommit;
root.dataset.buildTimestamp = buildTimestamp;
for (const [name, content] of [
  ['tavro-build-commit', buildCommit],
  ['tavro-build-timestamp', buildTimestamp],
]) {
  let meta = document.querySelector<HTMLMetaElement>(`meta[name="${name}"]`);
  if (meta === null) {
    meta = document.createElement('meta');
    meta.name = name as string;
    document.head.append(meta);
  }
  meta.content = content as string;
}
document.title = 'Tavro';

void attachLoggingConsole();
installLinkHandler(document, openExternal);
if (isDesktop()) void validationRuntimeInfo();

createRoot(root).render(
  <StrictMode>
    <ServicesContext.Provider value={services}>
      <App />
    </ServicesContext.Provider>
  </StrictMode>,
);
