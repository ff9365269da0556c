import { describe, expect, it } from 'vitest';
import { aboutCopyText } from './AboutDialog';

describe('the About view', () => {
  it('copies nine lines in the order of its rows', () => {
    const text = aboutCopyText({
      app_version: '3.122.1',
      release_tag: 'v3.122.1',
      commit: 'a'.repeat(40),
      build_date: '2026-11-30T21:12:38Z',
      build_type: 'Alpha',
      shell_version: '2.4.0',
      webview: 'WebKitGTK (Linux)',
      toolchain_version: 'g++ (Debian 12.2.0-14) 12.2.0',
      os: 'linux x86_64 ',
    });
    expect(text.split('\n')).toEqual([
      'Version: 3.122.1',
      'Release: v3.122.1',
      `Commit: ${'a'.repeat(40)}`,
      'Date: 2026-11-30T21:12:38Z',
      'Build Type: Alpha',
      'Desktop Shell: 2.4.0',
      'WebView: WebKitGTK (Linux)',
      'Compiler: g++ (Debian 12.2.0-14) 12.2.0',
      'OS: linux x86_64 ',
    ]);
  });
});
