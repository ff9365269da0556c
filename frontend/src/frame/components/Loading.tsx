// What a screen shows while its code loads on first use: one quiet line, announced politely, so a
// slow load reads as loading and never as an empty screen.
import { lazy, Suspense, type ComponentType, type ReactNode } from 'react';

export function Loading({ label = 'Loading...' }: { label?: string }) {
  return (
    <p className="ui-loading" role="status" aria-live="polite">
      {label}
    </p>
  );
}

// A view that loads with its module the first time it is drawn, the frame's loading line meanwhile
// (`quiet`: nothing, for a part too small to announce, such as a dialog that opens once loaded).
export function lazyView<P extends object>(load: () => Promise<ComponentType<P>>, options: { label?: string; quiet?: boolean } = {}): ComponentType<P> {
  const Loaded = lazy(async () => ({ default: await load() })) as unknown as ComponentType<P>;
  const fallback: ReactNode = options.quiet === true ? null : <Loading {...(options.label === undefined ? {} : { label: options.label })} />;
  function LazyView(props: P) {
    return (
      <Suspense fallback={fallback}>
        <Loaded {...props} />
      </Suspense>
    );
  }
  return LazyView;
}
