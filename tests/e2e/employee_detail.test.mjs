// An employee's detail screen in the real window, against the vendor stand-in's employees: opening
// it from the sidebar loads the screen on first use, "Pause" stops the deployment at once and
// "Resume" starts it again (the stand-in receives both); "Run now" starts a run that waits on an
// approval, which the run detail approves and resumes until the run completes; an interrupted tool
// call is settled from the session checkpoints; a picture sent over the raw-body wire reaches the
// vendor's template avatar route byte for byte, and a JSON call of that command is refused.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);

const kAccount = {
  email: 'dana@detail.test',
  password: 'look closer',
  user_id: 'user-dana',
  name: 'Dana Detail',
  org_id: 'org-detail',
  org_name: 'Details',
};
const kEmployee = { id: 'dep-e2e-bo', skill_slug: 'bo-reports', name: 'Bo Reports', mode: 'job', organization_id: 'org-detail' };
// A session whose agent was cut off while a mail was on its way.
const kCheckpoint = {
  checkpoint_id: 'cp-e2e-1',
  session_id: 'session-e2e-mail',
  sequence_number: 2,
  iteration_count: 5,
  reason: 'approval_required',
  tool_call_state: { calls: [{ id: 'call-e2e-1', tool: 'send_mail', status: 'dispatched' }] },
};
const env = freshEnv('employee-detail');

const buttonNamed = (session, name) =>
  session.run(
    `return [...document.querySelectorAll('.employee-detail button')].some((b) => b.textContent.trim() === arguments[0] && !b.disabled)`,
    name,
  );
const click = (session, name) =>
  session.run(`[...document.querySelectorAll('.employee-detail button')].find((b) => b.textContent.trim() === arguments[0]).click()`, name);
const lifecycleWrites = async () =>
  (await control('GET', '/test/employees/writes')).map((write) => write.target).filter((target) => /\/(stop|start)$/.test(target));

describe('employee detail screen', () => {
  let driver;
  let session;

  before(async () => {
    await control('POST', '/test/accounts', kAccount);
    await control('POST', '/test/employees', {
      employees: [kEmployee],
      run_approval: { deployment_id: kEmployee.id, tool: 'send_report' },
      checkpoints: [{ deployment_id: kEmployee.id, checkpoint: kCheckpoint }],
    });
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'employee-detail.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('opens from the sidebar, pauses and resumes', async () => {
    const row = `.employees-section .employee-row[aria-label^="Open ${kEmployee.name},"]`;
    await waitFor(() => session.present(row), { what: 'the employee in the sidebar', timeoutMs: 60000 });
    await session.run(`document.querySelector(arguments[0]).click()`, row);
    await waitFor(() => session.present('.employee-detail #employee-detail-name'), { what: 'the detail screen', timeoutMs: 30000 });
    assert.equal(await session.run(`return document.querySelector('#employee-detail-name').textContent`), kEmployee.name);
    await waitFor(() => buttonNamed(session, 'Run now'), { what: '"Run now" enabled for a running employee' });

    await waitFor(() => buttonNamed(session, 'Pause'), { what: '"Pause"' });
    await click(session, 'Pause');
    await waitFor(() => buttonNamed(session, 'Resume'), { what: '"Resume" once paused', timeoutMs: 30000 });
    await waitFor(async () => (await lifecycleWrites()).length === 1, { what: 'the stop at the stand-in' });

    await click(session, 'Resume');
    await waitFor(() => buttonNamed(session, 'Pause'), { what: '"Pause" once resumed', timeoutMs: 30000 });
    const writes = await lifecycleWrites();
    assert.deepEqual(
      writes.map((target) => target.split('/').pop()),
      ['stop', 'start'],
    );
    assert.ok(writes.every((target) => target.includes(`/deployments/${kEmployee.id}/`)));
  });

  it('runs once, and the run detail approves the waiting call and resumes the run to its end', async () => {
    await waitFor(() => buttonNamed(session, 'Run now'), { what: '"Run now"', timeoutMs: 30000 });
    await click(session, 'Run now');
    await waitFor(() => buttonNamed(session, 'Review approvals'), { what: 'the run awaiting approval', timeoutMs: 60000 });
    assert.match(await session.run(`return document.querySelector('[aria-label="Manual run"]').textContent`), /waiting on approval/);
    await click(session, 'Review approvals');
    const dialog = '.employee-run-detail';
    await waitFor(() => session.run(`return document.querySelector(arguments[0] + ' [data-approval]') !== null`, dialog), {
      what: 'the pending approval in the run detail',
      timeoutMs: 30000,
    });
    assert.match(await session.run(`return document.querySelector(arguments[0] + ' [data-approval]').textContent`, dialog), /send_report/);
    const press = (name) =>
      session.run(
        `const b = [...document.querySelectorAll(arguments[0] + ' button')].find((c) => c.textContent.trim() === arguments[1] && !c.disabled);
         if (b) b.click();
         return b !== undefined`,
        dialog,
        name,
      );
    await waitFor(() => press('Approve all'), { what: '"Approve all"' });
    await waitFor(() => press('Resume run'), { what: '"Resume run" enabled once every approval is decided' });
    await waitFor(
      async () => (await session.run(`return document.querySelector(arguments[0] + ' .employee-run-status')?.textContent`, dialog)) === 'Completed',
      { what: 'the run completed after the resume', timeoutMs: 30000 },
    );
    const resumes = (await control('GET', '/test/employees/writes')).filter((write) => write.target.endsWith('/resume'));
    assert.equal(resumes.length, 1, 'one resume');
    const sent = JSON.parse(resumes[0].body);
    assert.match(sent.resume_checkpoint_id, /^cp-/);
    assert.deepEqual(
      sent.approval_decisions.map((decision) => decision.decision),
      ['approve'],
    );
    await session.run(`document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))`);
    await waitFor(async () => !(await session.present(dialog)), { what: 'the run detail closed' });
  });

  it('settles an interrupted tool call from the session checkpoints', async () => {
    const toggle = '[aria-label="Session checkpoints"] .employee-checkpoints-toggle';
    await waitFor(() => session.present(toggle), { what: 'the session checkpoints toggle', timeoutMs: 30000 });
    await session.run(`document.querySelector(arguments[0]).click()`, toggle);
    const call = '[data-checkpoint="cp-e2e-1"] [data-call="call-e2e-1"]';
    await waitFor(() => session.present(call), { what: 'the interrupted call on the newest checkpoint', timeoutMs: 30000 });
    assert.match(await session.run(`return document.querySelector(arguments[0]).textContent`, call), /call-e2e-1 \(send_mail\)/);
    await session.run(`[...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent.trim() === 'Mark completed').click()`, call);
    // The list is read again: a newer checkpoint of the session leads, and the old one offers nothing.
    await waitFor(
      () => session.run(`const first = document.querySelector('.employee-checkpoint'); return first !== null && first.dataset.checkpoint !== 'cp-e2e-1'`),
      { what: 'the new checkpoint first', timeoutMs: 30000 },
    );
    assert.equal(await session.present('.employee-checkpoint-interrupted'), false);
    const resolutions = (await control('GET', '/test/employees/writes')).filter((write) => write.target.endsWith('/resolution'));
    assert.deepEqual(
      resolutions.map((write) => [write.target.split('/').slice(-4).join('/'), JSON.parse(write.body)]),
      [['session-e2e-mail/tool-calls/call-e2e-1/resolution', { status: 'completed', tool: 'send_mail' }]],
    );
  });
});

describe('employee picture upload', () => {
  let driver;
  let session;
  const account = { ...kAccount, email: 'paula@picture.test', user_id: 'user-paula', org_id: 'org-pictures' };

  before(async () => {
    await control('POST', '/test/accounts', account);
    driver = await Driver.start(freshEnv('employee-picture'));
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(account);
  });

  after(async () => {
    await session?.close();
    driver?.stop();
  });

  it('sends the picture as the raw body of its command, and the vendor receives the exact bytes', async () => {
    const active = (await session.call('profiles_get_active'))?.id;
    assert.ok(active, 'an active profile');
    // Every byte value once, over the page bridge's raw-body wire exactly as `invokeRaw` writes it.
    const reply = await session.runAsync(
      `const [profileId] = arguments;
       const bytes = new Uint8Array(256).map((_, i) => i);
       let binary = '';
       for (const b of bytes) binary += String.fromCharCode(b);
       const headers = [['x-file-name', encodeURIComponent('Bo é.png')], ['x-profile-id', profileId],
         ['x-organization-id', 'org-pictures'], ['x-template-slug', encodeURIComponent('bo/reports')],
         ['x-content-type', 'image/png']].map(([n, v]) => encodeURIComponent(n) + '=' + encodeURIComponent(v)).join('&');
       const id = '77';
       const separator = '\\u0000';
       const onReply = (event) => {
         if (typeof event.detail !== 'string' || !event.detail.startsWith(id + separator)) return;
         document.removeEventListener('tavro:ipc-reply', onReply);
         const text = event.detail.slice(id.length + 1);
         done({ kind: text[0], value: JSON.parse(text.slice(1)) });
       };
       document.addEventListener('tavro:ipc-reply', onReply);
       document.dispatchEvent(new CustomEvent('tavro:ipc', { cancelable: true,
         detail: id + separator + 'employee_media_upload_picture' + separator + '\\u0001' + headers + separator + btoa(binary) }));`,
      active,
    );
    assert.equal(reply.kind, 'R', JSON.stringify(reply.value));
    assert.equal(reply.value.status, 200);
    const echo = JSON.parse(reply.value.body).data;
    assert.equal(echo.organization_id, 'org-pictures');
    assert.equal(echo.template_slug, 'bo%2Freports');
    assert.match(echo.content_type, /^multipart\/form-data; boundary=/);
    const body = Buffer.from(echo.body_base64, 'base64');
    const expected = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
    assert.ok(body.includes(expected), 'the picture bytes, unchanged, in the part');
    assert.ok(body.includes(Buffer.from('name="file"; filename="Bo é.png"\r\nContent-Type: image/png\r\n\r\n')));
  });

  it('refuses a JSON call of the picture command', async () => {
    const answer = await session.invoke('employee_media_upload_picture', { bytes: 'AAAA' });
    assert.deepEqual(answer, { kind: 'reject', value: 'The picture was not sent as a file.' });
  });
});
