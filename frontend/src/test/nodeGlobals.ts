// The page tests run each file in its own VM context, and the DOM environment there brings only a
// part of Node's web globals: the streams' helper classes, the channels, SubtleCrypto and the
// performance entries are missing, and its TransformStream and WritableStream are not the ones
// its ReadableStream pipes into. Node's own classes go in their place, as every other context has them.
import { BroadcastChannel, MessageChannel } from 'node:worker_threads';
import { PerformanceMark, PerformanceMeasure, PerformanceResourceTiming } from 'node:perf_hooks';
import { webcrypto } from 'node:crypto';
import * as webStreams from 'node:stream/web';

const nodeGlobals: Record<string, unknown> = {
  ...webStreams,
  BroadcastChannel,
  MessageChannel,
  PerformanceMark,
  PerformanceMeasure,
  PerformanceResourceTiming,
  SubtleCrypto: webcrypto.subtle.constructor,
};

const scope = globalThis as Record<string, unknown>;
for (const [name, value] of Object.entries(nodeGlobals)) {
  if (name === 'default' || typeof value !== 'function' || scope[name] === value) continue;
  Object.defineProperty(scope, name, { value, writable: true, configurable: true, enumerable: false });
}
