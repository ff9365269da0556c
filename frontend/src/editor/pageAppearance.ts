// The appearance the page shows now, read from the class the appearance store puts on the root
// element (it resolves "system" there), and followed as the store changes it.
import { useSyncExternalStore } from 'react';

export type PageAppearance = 'dark' | 'light';

export function pageAppearance(root: HTMLElement = document.documentElement): PageAppearance {
  return root.classList.contains('light') ? 'light' : 'dark';
}

export function watchPageAppearance(onChange: () => void, root: HTMLElement = document.documentElement): () => void {
  const observer = new MutationObserver(onChange);
  observer.observe(root, { attributes: true, attributeFilter: ['class'] });
  return () => observer.disconnect();
}

export function usePageAppearance(): PageAppearance {
  return useSyncExternalStore(
    (onChange) => watchPageAppearance(onChange),
    () => pageAppearance(),
    () => 'dark',
  );
}
