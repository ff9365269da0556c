import { describe, expect, it } from 'vitest';
import { errorText, isHtmlPage } from './errorText';

const longObject = { items: 'x'.repeat(300) };

describe('errorText', () => {
  it.each([
    ['no error, known status', undefined, 502, 'fallback', 'Bad Gateway (502)'],
    ['no error, other 5xx', undefined, 507, 'fallback', 'Server Error (507)'],
    ['no error, other 4xx', undefined, 418, 'fallback', 'Request Failed (418)'],
    ['no error, other status', undefined, 302, 'fallback', 'HTTP 302'],
    ['no error, no reply', undefined, undefined, 'fallback', 'fallback'],
    ['status 0', undefined, 0, 'fallback', 'fallback'],
    ['an Error', new Error('socket closed'), undefined, 'fallback', 'socket closed'],
    ['a plain string', 'quota exceeded', 400, '', 'quota exceeded'],
    ['an HTML page', '  <!DOCTYPE html><html><body>502</body></html>', 502, '', 'Bad Gateway (502)'],
    ['a text with a title tag', 'upstream said <title>Oops</title>', 503, '', 'Service Temporarily Unavailable (503)'],
    ['a number', 42, 400, '', '42'],
    ['a boolean', false, 400, '', 'false'],
    ['members in order', { error: 'second', detail: 'first', message: '' }, 400, '', 'first'],
    ['an HTML member skipped', { message: '<html>x</html>', reason: 'rate_limited' }, 429, '', 'rate_limited'],
    ['status and code', { status: 409, code: 'conflict' }, 409, '', 'HTTP 409 conflict'],
    ['code only', { code: 'E_BUSY' }, 500, '', 'HTTP E_BUSY'],
    ['other JSON', { items: [1, 2] }, 400, '', '{"items":[1,2]}'],
    ['empty object', {}, 404, '', 'Not Found (404)'],
    ['long JSON cut', longObject, 400, '', `${JSON.stringify(longObject).slice(0, 237)}...`],
  ])('%s', (_name, error, status, fallback, expected) => {
    expect(errorText(error, status === undefined ? undefined : { status }, fallback)).toBe(expected);
  });

  it('keeps JSON of exactly 240 characters whole', () => {
    const value = { a: 'y'.repeat(240 - '{"a":""}'.length) };
    expect(JSON.stringify(value)).toHaveLength(240);
    expect(errorText(value, { status: 400 }, '')).toBe(JSON.stringify(value));
  });

  it('tells HTML pages from texts that merely mention tags', () => {
    expect(isHtmlPage('<center>nginx</center>')).toBe(true);
    expect(isHtmlPage('the <b> tag is fine')).toBe(false);
  });
});
