// @vitest-environment happy-dom
import { expect, it } from 'vitest';
import { restoreSnapshot, takeSnapshot } from './sharedPrototypes';

it("puts back what a file set, replaced or took away on the DOM's and Node's classes, and nothing else", () => {
  const scroll = Element.prototype.scrollIntoView;
  const append = Object.getOwnPropertyDescriptor(Node.prototype, 'appendChild')!;
  const textarea = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!;
  const before = takeSnapshot();
  const untouched = document.createElement('div');

  Element.prototype.scrollIntoView = () => {};
  (HTMLElement.prototype as unknown as Record<string, unknown>).addedByAFile = 1;
  Object.defineProperty(HTMLTextAreaElement.prototype, 'value', { configurable: true, get: () => 'fixed' });
  delete (Node.prototype as unknown as Record<string, unknown>).appendChild;
  (URL as unknown as Record<string, unknown>).staticOfAFile = 1;
  (untouched as unknown as Record<string, unknown>).ownMark = 1;

  expect(restoreSnapshot(before).sort()).toEqual([
    'Element.prototype.scrollIntoView',
    'HTMLElement.prototype.addedByAFile',
    'HTMLTextAreaElement.prototype.value',
    'Node.prototype.appendChild',
    'URL.staticOfAFile',
  ]);
  expect(Element.prototype.scrollIntoView).toBe(scroll);
  expect('addedByAFile' in document.createElement('span')).toBe(false);
  expect(Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')).toEqual(textarea);
  expect(Object.getOwnPropertyDescriptor(Node.prototype, 'appendChild')).toEqual(append);
  expect('staticOfAFile' in URL).toBe(false);
  // An object of the file's own is not the kit's to put back.
  expect((untouched as unknown as Record<string, unknown>).ownMark).toBe(1);
  expect(restoreSnapshot(before)).toEqual([]);
});
