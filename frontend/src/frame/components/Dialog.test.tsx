// @vitest-environment happy-dom
import { act, useRef, useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { pressKey, render, settle } from '../../test/render';
import { AlertDialog, Dialog, kDialogLayerId, type DialogProps } from './Dialog';

type Kind = 'dialog' | 'alertdialog';

// An opener button, a control behind the dialog, and the dialog with three controls once opened.
function Screen({ kind, onClose, startOnConfirm, ...props }: { kind: Kind; onClose?: () => void; startOnConfirm?: boolean } & Partial<DialogProps>) {
  const [open, setOpen] = useState(false);
  const confirm = useRef<HTMLButtonElement>(null);
  const Shown = kind === 'dialog' ? Dialog : AlertDialog;
  return (
    <div>
      <button type="button" data-testid="opener" onClick={() => setOpen(true)}>
        open
      </button>
      <button type="button" data-testid="behind">
        behind
      </button>
      {open ? (
        <Shown
          title="Rename the file?"
          overlayTestId="backdrop"
          testId="surface"
          {...props}
          {...(startOnConfirm ? { initialFocus: confirm } : {})}
          onClose={() => {
            onClose?.();
            setOpen(false);
          }}
        >
          <input data-testid="name" />
          <button type="button" disabled>
            never
          </button>
          <button type="button" data-testid="cancel">
            Cancel
          </button>
          <button type="button" data-testid="confirm" ref={confirm}>
            Rename
          </button>
        </Shown>
      ) : null}
    </div>
  );
}

const byId = (id: string) => document.querySelector<HTMLElement>(`[data-testid="${id}"]`);
const focused = () => document.activeElement?.getAttribute('data-testid') ?? document.activeElement?.tagName;
const mouse = (target: Element, type: 'mousedown' | 'click') =>
  act(async () => void target.dispatchEvent(new MouseEvent(type, { bubbles: true })));

async function open(kind: Kind, props: Partial<DialogProps> & { onClose?: () => void; startOnConfirm?: boolean } = {}) {
  await render(<Screen kind={kind} {...props} />);
  const opener = byId('opener')!;
  opener.focus();
  await act(async () => opener.click());
  await settle();
  return opener;
}

describe.each<Kind>(['dialog', 'alertdialog'])('a %s', (kind) => {
  it('is named by its heading and starts with the focus on its first control', async () => {
    await open(kind);
    const surface = byId('surface')!;
    expect(surface.getAttribute('role')).toBe(kind);
    const heading = document.getElementById(surface.getAttribute('aria-labelledby')!);
    expect(heading?.tagName).toBe('H2');
    expect(heading?.textContent).toBe('Rename the file?');
    expect(focused()).toBe('name');
  });

  it('keeps Tab and Shift+Tab among its own enabled controls', async () => {
    await open(kind);
    const walk: (string | undefined)[] = [];
    for (const shiftKey of [false, false, false, true, true]) {
      await pressKey(document.activeElement!, { key: 'Tab', shiftKey });
      walk.push(focused());
    }
    expect(walk).toEqual(['cancel', 'confirm', 'name', 'confirm', 'cancel']);
  });

  it('closes on Escape, gives the focus back to its opener, and the press goes no further', async () => {
    const behind = vi.fn();
    document.addEventListener('keydown', behind);
    const opener = await open(kind);
    await pressKey(byId('confirm')!, { key: 'Escape' });
    document.removeEventListener('keydown', behind);
    expect(byId('surface')).toBeNull();
    expect(document.activeElement).toBe(opener);
    expect(behind).not.toHaveBeenCalled();
  });

  it('starts where the screen asks', async () => {
    await open(kind, { startOnConfirm: true });
    expect(focused()).toBe('confirm');
  });

  it('stays open while its work runs: neither Escape nor the backdrop closes it', async () => {
    const onClose = vi.fn();
    await open(kind, { dismissible: false, backdropCloses: true, onClose });
    await pressKey(byId('name')!, { key: 'Escape' });
    await mouse(byId('backdrop')!, 'mousedown');
    await mouse(byId('backdrop')!, 'click');
    expect(onClose).not.toHaveBeenCalled();
    expect(byId('surface')).not.toBeNull();
  });
});

describe('the focus given back', () => {
  // The opener is disabled while the dialog's content loads, as a button that starts work is: the
  // focus has gone from it when the dialog shows, and the screen names where it goes back.
  function Loading({ named }: { named: boolean }) {
    const [phase, setPhase] = useState<'idle' | 'loading' | 'shown'>('idle');
    const opener = useRef<HTMLButtonElement>(null);
    return (
      <div>
        <button
          type="button"
          ref={opener}
          data-testid="opener"
          disabled={phase === 'loading'}
          onClick={(event) => {
            setPhase('loading');
            // A disabled button gives its focus up, as the window does.
            event.currentTarget.blur();
            setTimeout(() => setPhase('shown'), 0);
          }}
        >
          open
        </button>
        {phase === 'shown' ? (
          <Dialog title="Loaded" testId="surface" {...(named ? { returnFocus: opener } : {})} onClose={() => setPhase('idle')}>
            <button type="button">Close</button>
          </Dialog>
        ) : null}
      </div>
    );
  }

  it.each([
    [true, 'opener'],
    [false, 'BODY'],
  ])('with the opener named (%s), goes to %s', async (named, expected) => {
    await render(<Loading named={named} />);
    await act(async () => {
      byId('opener')!.focus();
      byId('opener')!.click();
    });
    await settle();
    expect(byId('surface')).not.toBeNull();
    await pressKey(document.activeElement ?? document.body, { key: 'Escape' });
    expect(byId('surface')).toBeNull();
    expect(focused()).toBe(expected);
  });
});

describe('the backdrop', () => {
  it.each<[string, Kind, Partial<DialogProps>, boolean]>([
    ['closes a dialog', 'dialog', {}, true],
    ['leaves a dialog that keeps its backdrop open', 'dialog', { backdropCloses: false }, false],
    ['leaves a confirmation open', 'alertdialog', {}, false],
    ['cancels a confirmation that asks it to', 'alertdialog', { backdropCloses: true }, true],
  ])('%s', async (_name, kind, props, closes) => {
    for (const event of ['mousedown', 'click'] as const) {
      const onClose = vi.fn();
      const { unmount } = await render(<Screen kind={kind} {...props} onClose={onClose} />);
      await act(async () => byId('opener')!.click());
      await mouse(byId('backdrop')!, event);
      expect(onClose).toHaveBeenCalledTimes(closes ? 1 : 0);
      await unmount();
    }
  });

  it('does not close for a press that began inside the dialog and was let go over the backdrop', async () => {
    const onClose = vi.fn();
    await open('dialog', { onClose });
    await mouse(byId('name')!, 'mousedown');
    await mouse(byId('backdrop')!, 'click');
    expect(onClose).not.toHaveBeenCalled();
    expect(byId('surface')).not.toBeNull();
    await mouse(byId('backdrop')!, 'mousedown');
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe('in the window, with the dialog layer at the end of the body', () => {
  const withLayer = async (run: (layer: HTMLElement) => Promise<void>) => {
    const layer = document.createElement('div');
    layer.id = kDialogLayerId;
    document.body.append(layer);
    try {
      await run(layer);
    } finally {
      layer.remove();
    }
  };

  it.each<Kind>(['dialog', 'alertdialog'])('a %s goes to the layer, the screen behind is inert until it closes', async (kind) => {
    await withLayer(async (layer) => {
      const opener = await open(kind);
      const screen = opener.closest('div')!.parentElement!;
      expect(layer.contains(byId('surface'))).toBe(true);
      expect(screen.contains(byId('surface'))).toBe(false);
      expect(screen.inert).toBe(true);
      expect(layer.inert).toBe(false);
      await pressKey(byId('confirm')!, { key: 'Escape' });
      expect(byId('surface')).toBeNull();
      expect(screen.inert).toBe(false);
      expect(document.activeElement).toBe(opener);
    });
  });

  it('a dialog over a dialog makes the first inert and gives it back when it goes', async () => {
    await withLayer(async (layer) => {
      function Two() {
        const [second, setSecond] = useState(false);
        return (
          <Dialog title="First" testId="first" onClose={() => undefined}>
            <button type="button" data-testid="more" onClick={() => setSecond(true)}>
              More
            </button>
            {second ? (
              <Dialog title="Second" testId="second" onClose={() => setSecond(false)}>
                <button type="button">Fine</button>
              </Dialog>
            ) : null}
          </Dialog>
        );
      }
      await render(<Two />);
      await settle();
      await act(async () => byId('more')!.click());
      await settle();
      const layers = [...layer.children] as HTMLElement[];
      expect(layers).toHaveLength(2);
      expect(layers.map((element) => element.inert)).toEqual([true, false]);
      await pressKey(document.activeElement!, { key: 'Escape' });
      expect(byId('second')).toBeNull();
      expect((layer.children[0] as HTMLElement).inert).toBe(false);
    });
  });

  it('keeps the screen inert while any dialog shows, when the lower of two closes first', async () => {
    await withLayer(async (layer) => {
      function Two() {
        const [first, setFirst] = useState(true);
        const [second, setSecond] = useState(false);
        return (
          <div>
            <div data-testid="screen">
              <button type="button">behind</button>
            </div>
            {first ? (
              <Dialog title="First" testId="first" onClose={() => setFirst(false)}>
                <button type="button" data-testid="more" onClick={() => setSecond(true)}>
                  More
                </button>
                <button type="button" data-testid="drop-first" onClick={() => setFirst(false)}>
                  Drop
                </button>
              </Dialog>
            ) : null}
            {second ? (
              <Dialog title="Second" testId="second" onClose={() => setSecond(false)}>
                <button type="button" data-testid="drop-lower" onClick={() => setFirst(false)}>
                  Drop the lower
                </button>
              </Dialog>
            ) : null}
          </div>
        );
      }
      const { container } = await render(<Two />);
      await settle();
      await act(async () => byId('more')!.click());
      await settle();
      expect(layer.children).toHaveLength(2);
      await act(async () => byId('drop-lower')!.click());
      await settle();
      expect(byId('first')).toBeNull();
      expect(byId('second')).not.toBeNull();
      expect(container.inert).toBe(true);
      expect((layer.children[0] as HTMLElement).inert).toBe(false);
      await pressKey(document.activeElement!, { key: 'Escape' });
      expect(byId('second')).toBeNull();
      expect(container.inert).toBe(false);
    });
  });
});
