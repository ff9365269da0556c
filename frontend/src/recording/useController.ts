// A view's reading of the recorder controller's state, shared by the control and its start dialog.
import { useSyncExternalStore } from 'react';
import type { RecorderController } from './recorderController';

export function useController(controller: RecorderController) {
  return useSyncExternalStore(
    (listener) => controller.subscribe(listener),
    () => controller.state,
  );
}
