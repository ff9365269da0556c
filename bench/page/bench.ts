// vitest's `bench`, cut to one run of each case when TAVRO_BENCH_SMOKE is set: `make test` runs every
// page bench that way to see that each still loads and runs, without measuring anything.
import { bench as vitestBench } from 'vitest';

type Options = Parameters<typeof vitestBench>[2];

const kSmoke: Options = { iterations: 1, time: 0, warmupIterations: 0, warmupTime: 0 };

export function bench(name: string, fn: Parameters<typeof vitestBench>[1], options?: Options): void {
  vitestBench(name, fn, process.env.TAVRO_BENCH_SMOKE ? { ...options, ...kSmoke } : options);
}
