import { afterAll } from 'vitest';

// A worker runs one file after another in fresh contexts, but the classes its DOM and Node's web
// globals come from are loaded once a worker, so a method one file sets on Element.prototype (or
// a static on URL) would still be there in the next. Each file's changes to the global classes are
// undone when it ends, as a process of its own would have dropped them.
type Snapshot = Map<object, Map<PropertyKey, PropertyDescriptor>>;

function globalClassObjects(): Set<object> {
  const objects = new Set<object>();
  const scope = globalThis as Record<string, unknown>;
  for (const name of Object.getOwnPropertyNames(globalThis)) {
    let value: unknown;
    try {
      value = scope[name];
    } catch {
      continue;
    }
    if (typeof value !== 'function') continue;
    objects.add(value);
    for (let proto: unknown = (value as { prototype?: unknown }).prototype; typeof proto === 'object' && proto !== null && proto !== Object.prototype; proto = Object.getPrototypeOf(proto)) {
      if (objects.has(proto)) break;
      objects.add(proto);
    }
  }
  return objects;
}

function ownDescriptors(target: object): Map<PropertyKey, PropertyDescriptor> {
  const descriptors = new Map<PropertyKey, PropertyDescriptor>();
  for (const key of Reflect.ownKeys(target)) {
    const descriptor = Reflect.getOwnPropertyDescriptor(target, key);
    if (descriptor !== undefined) descriptors.set(key, descriptor);
  }
  return descriptors;
}

function sameDescriptor(a: PropertyDescriptor, b: PropertyDescriptor): boolean {
  return Object.is(a.value, b.value) && a.get === b.get && a.set === b.set && a.writable === b.writable && a.enumerable === b.enumerable && a.configurable === b.configurable;
}

export function takeSnapshot(): Snapshot {
  const snapshot: Snapshot = new Map();
  for (const target of globalClassObjects()) snapshot.set(target, ownDescriptors(target));
  return snapshot;
}

// Returns the "Class.key" names it had to put back, for the kit's own test.
export function restoreSnapshot(snapshot: Snapshot): string[] {
  const restored: string[] = [];
  const label = (target: object, key: PropertyKey) => {
    const owner = typeof target === 'function' ? target.name : ((target as { constructor?: { name?: string } }).constructor?.name ?? '?');
    return `${owner}${typeof target === 'function' ? '' : '.prototype'}.${String(key)}`;
  };
  for (const [target, before] of snapshot) {
    for (const key of Reflect.ownKeys(target)) {
      const now = Reflect.getOwnPropertyDescriptor(target, key);
      const was = before.get(key);
      if (now === undefined || (was !== undefined && sameDescriptor(now, was))) continue;
      if (was === undefined ? Reflect.deleteProperty(target, key) : Reflect.defineProperty(target, key, was)) restored.push(label(target, key));
    }
    for (const [key, was] of before) {
      if (!Reflect.getOwnPropertyDescriptor(target, key) && Reflect.defineProperty(target, key, was)) restored.push(label(target, key));
    }
  }
  return restored;
}

const atStart = takeSnapshot();
afterAll(() => {
  restoreSnapshot(atStart);
});
