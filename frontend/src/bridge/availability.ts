// Whether the backend has built a command yet, learnt from the backend itself: a call without
// arguments answers the shared "not available yet" placeholder while the handler is missing, and
// an argument error (having done nothing) once it is there. Only for commands that take
// arguments; each is asked once per page and invoker.
import { isNotAvailableYet } from './invoke';

type Invoker = (command: string, args: Record<string, unknown>) => Promise<unknown>;

const asked = new WeakMap<Invoker, Map<string, Promise<boolean>>>();

export function commandBuilt(invoke: Invoker, command: string): Promise<boolean> {
  let answers = asked.get(invoke);
  if (answers === undefined) {
    answers = new Map();
    asked.set(invoke, answers);
  }
  let answer = answers.get(command);
  if (answer === undefined) {
    answer = invoke(command, {}).then(
      () => true,
      (error: unknown) => !isNotAvailableYet(error, command),
    );
    answers.set(command, answer);
  }
  return answer;
}
