// @vitest-environment happy-dom
import { expect, it } from 'vitest';

it("gives the DOM tests Node's streams and channels, which pipe into each other", async () => {
  const upper = new TransformStream<string, string>({ transform: (chunk, controller) => controller.enqueue(chunk.toUpperCase()) });
  const body = new Response('paired').body!.pipeThrough(new TextDecoderStream()).pipeThrough(upper);
  const { value } = await body.getReader().read();
  expect(value).toBe('PAIRED');

  const { port1, port2 } = new MessageChannel();
  const heard = new Promise((resolve) => (port2.onmessage = (event) => resolve(event.data)));
  port1.postMessage('linked');
  await expect(heard).resolves.toBe('linked');
  port1.close();
  port2.close();
});
