// vitest's `bench`, cut to one run of each case when TAVRO_BENCH_SMOKE is set: `make test` runs every
// page bench that way to see that each still loads and runs, without measuring anything.
import { bench as vitestBench } from 'vitest';

type Fn = NonNullable<Parameters<typeof vitestBench>[1]>;
type Options = Parameters<typeof vitestBench>[2];

const kSmoke: Options = { iterations: 1, time: 0, warmupIterations: 0, warmupTime: 0 };

// tinybench calls a case that is not an `async` function once more before each of its two loops, to
// see whether it returns a promise: three runs of it instead of one. An async one it takes as it is.
function once(fn: Fn): Fn {
  return async function (this: ThisParameterType<Fn>) {
    await fn.call(this);
  };
}

// A case's size: `full` in `make bench`, `smoke` in the smoke run (as bench_smoke.hpp's for the native benches).
export const size = (full: number, smoke: number): number => (process.env.TAVRO_BENCH_SMOKE ? smoke : full);

export function bench(name: string, fn: Fn, options?: Options): void {
  if (process.env.TAVRO_BENCH_SMOKE) vitestBench(name, once(fn), { ...options, ...kSmoke });
  else vitestBench(name, fn, options);
}
