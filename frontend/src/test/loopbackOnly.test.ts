import { expect, it } from 'vitest';

it('refuses every address but loopback before anything leaves the machine', async () => {
  await expect(fetch('https://api.tavro.ai/publishers')).rejects.toThrow('page tests reach loopback only, not https://api.tavro.ai');
  await expect(fetch(new URL('http://10.0.0.1:8080/x'))).rejects.toThrow('not http://10.0.0.1:8080');
});
