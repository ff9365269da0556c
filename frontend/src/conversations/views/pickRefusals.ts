// A pick of several files where some could not be read: the readable ones still attach, and the
// error names each refused file with its reason. Shared by the chat and agent composers.
export class PickRefused<T> extends Error {
  constructor(
    readonly attachments: T[],
    readonly refused: ReadonlyArray<{ name: string; reason: string }>,
  ) {
    super(refused.map(({ name, reason }) => `Could not attach ${name}: ${reason}`).join('; '));
    this.name = 'PickRefused';
  }
}

// What a pick gave to attach, and the line that says what it refused (null when nothing was).
export async function settlePick<T>(pick: () => Promise<T[]>): Promise<{ attachments: T[]; refusal: string | null }> {
  try {
    return { attachments: await pick(), refusal: null };
  } catch (error) {
    if (error instanceof PickRefused) return { attachments: error.attachments as T[], refusal: error.message };
    throw error;
  }
}
