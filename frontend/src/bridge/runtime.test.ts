import { describe, expect, it } from 'vitest';
import { resolveRuntime, type Capabilities } from './runtime';

const none: Capabilities = { agents: false, localFiles: false, localMcp: false, terminal: false, updater: false };
const all: Capabilities = { agents: true, localFiles: true, localMcp: true, terminal: true, updater: true };
const local: Capabilities = { ...none, agents: true, localFiles: true };

describe('the runtime mode', () => {
  it.each([
    ['a browser page with nothing configured', { desktop: false, config: undefined, search: '' }, 'browser-hosted', none],
    ['the desktop', { desktop: true, config: undefined, search: '' }, 'desktop-native', all],
    ['the desktop, whatever the configuration says', { desktop: true, config: { mode: 'browser-hosted' }, search: '' }, 'desktop-native', all],
    ['tavro_runtime=local', { desktop: false, config: undefined, search: '?tavro_runtime=local' }, 'browser-local', local],
    ['tavro_runtime=hosted', { desktop: false, config: undefined, search: '?x=1&tavro_runtime=hosted' }, 'browser-hosted', none],
    ['tavro_runtime with another value', { desktop: false, config: undefined, search: '?tavro_runtime=desktop' }, 'browser-hosted', none],
    ['a configured mode over the query parameter', { desktop: false, config: { mode: 'browser-local' }, search: '?tavro_runtime=hosted' }, 'browser-local', local],
    ['an unknown configured mode', { desktop: false, config: { mode: 'cloud' }, search: '?tavro_runtime=local' }, 'browser-local', local],
    ['configured terminals on top of browser-local', { desktop: false, config: { mode: 'browser-local', capabilities: { terminal: true } }, search: '' }, 'browser-local', { ...local, terminal: true }],
    ['agents switched off in the desktop', { desktop: true, config: { capabilities: { agents: false, updater: 'no' } }, search: '' }, 'desktop-native', { ...all, agents: false }],
    ['a configuration that is not an object', { desktop: false, config: 'browser-local', search: '' }, 'browser-hosted', none],
  ] as const)('%s', (_label, environment, mode, capabilities) => {
    expect(resolveRuntime(environment)).toMatchObject({ mode, capabilities });
  });

  it('carries the local runtime addresses and project folder from the configuration', () => {
    const info = resolveRuntime({
      desktop: false,
      config: { apiBaseUrl: 'http://127.0.0.1:4100', wsBaseUrl: 'ws://127.0.0.1:4100', localProjectRoot: '/home/me/code', extra: 1 },
      search: '',
    });
    expect(info).toMatchObject({
      apiBaseUrl: 'http://127.0.0.1:4100',
      wsBaseUrl: 'ws://127.0.0.1:4100',
      localProjectRoot: '/home/me/code',
    });
    expect(resolveRuntime({ desktop: false, config: { apiBaseUrl: 7 }, search: '' }).apiBaseUrl).toBeNull();
  });
});
