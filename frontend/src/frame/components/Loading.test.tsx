// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { render } from '../../test/render';
import { lazyView } from './Loading';

function Greeting({ name }: { name: string }) {
  return <p className="greeting">Hello {name}</p>;
}

// A module load the test lets finish when it chooses.
function heldLoad() {
  let finish: () => void = () => undefined;
  const loaded = new Promise<typeof Greeting>((resolve) => {
    finish = () => resolve(Greeting);
  });
  return { load: () => loaded, finish };
}

describe('a view loaded on first use', () => {
  it.each([
    ['the loading line', {}, 'Loading...'],
    ['its own loading text', { label: 'Loading agent thread...' }, 'Loading agent thread...'],
  ])('shows %s until its code is in, then the view with its props', async (_name, options, shown) => {
    const held = heldLoad();
    const View = lazyView(held.load, options);
    const view = await render(<View name="Ada" />);
    expect(view.container.querySelector('[role="status"]')?.textContent).toBe(shown);
    expect(view.container.querySelector('.greeting')).toBeNull();
    await act(async () => held.finish());
    await act(async () => undefined);
    expect(view.container.querySelector('[role="status"]')).toBeNull();
    expect(view.container.querySelector('.greeting')?.textContent).toBe('Hello Ada');
  });

  it('a quiet one shows nothing meanwhile', async () => {
    const held = heldLoad();
    const View = lazyView(held.load, { quiet: true });
    const view = await render(<View name="Ada" />);
    expect(view.container.innerHTML).toBe('');
    await act(async () => held.finish());
    await act(async () => undefined);
    expect(view.container.querySelector('.greeting')?.textContent).toBe('Hello Ada');
  });
});
