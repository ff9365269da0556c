// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { render } from '../test/render';
import { OnceShown } from './OnceShown';

// A dialog that decides itself what it shows keeps showing its result once its trigger is gone, so
// it stays drawn from its first showing.
describe('a part drawn from its first use', () => {
  it('is not drawn before its first showing, and stays drawn after its trigger goes', async () => {
    const part = (when: boolean) => (
      <OnceShown when={when}>
        <p className="part">result</p>
      </OnceShown>
    );
    const view = await render(part(false));
    expect(view.container.querySelector('.part')).toBeNull();
    await act(async () => view.root.render(part(true)));
    expect(view.container.querySelector('.part')?.textContent).toBe('result');
    await act(async () => view.root.render(part(false)));
    expect(view.container.querySelector('.part')?.textContent).toBe('result');
  });
});
