// End-to-end cases: The command channel, the content policy and the single instance.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { invokeFromPage, recordEvents, waitForEvent, snapshot } from '../helpers.mjs';

export const tests = {
  'a command invoked from the page is answered by the back end': Object.assign(async ({ page }) => {
    const answer = await invokeFromPage(page, 'cmd_get_app_version');
    assert.deepEqual(answer, { ok: true, value: '1.4.0' });
    await snapshot(page, 'start');
  }, { sharesApp: true }),

  'an unknown command is refused with its name': Object.assign(async ({ page }) => {
    const answer = await invokeFromPage(page, 'cmd_no_such_thing');
    assert.deepEqual(answer, { ok: false, value: 'Command cmd_no_such_thing not found' });
  }, { sharesApp: true }),

  async 'a command that changes state sends its event to the page'({ page }) {
    await recordEvents(page, 'app-lock-changed');
    const answer = await invokeFromPage(page, 'cmd_set_app_lock_enabled', { enabled: true });
    assert.deepEqual(answer, { ok: true, value: null });
    const event = await waitForEvent(page, 'app-lock-changed');
    assert.equal(event.payload, true);
    const stored = await invokeFromPage(page, 'cmd_get_app_lock_enabled');
    assert.deepEqual(stored, { ok: true, value: true });
  },

  'a script from another origin is blocked by the content policy': Object.assign(async ({ page }) => {
    const outcome = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const violations = [];
          document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
          const s = document.createElement('script');
          s.src = 'https://example.invalid/x.js';
          s.onload = () => resolve({ loaded: true, violations });
          s.onerror = () => setTimeout(() => resolve({ loaded: false, violations }), 100);
          document.head.appendChild(s);
        }),
    );
    assert.equal(outcome.loaded, false);
    assert.ok(outcome.violations.some((d) => d.startsWith('script-src')), JSON.stringify(outcome));
  }, { sharesApp: true }),

  'a trivial command sent after a long query is answered first': Object.assign(async ({ page }) => {
    // Counting rows through a recursive query holds the database for seconds; the version
    // needs none of it and must not wait, nor may the window that relays both answers.
    const rows = 4_000_000;
    const answers = await page.evaluate(
      (rows) =>
        new Promise((resolve) => {
          const bridge = window.__e2eChannel;
          const names = { 990001: 'query', 990002: 'version' };
          const seen = [];
          const start = performance.now();
          const onAnswer = (callId, ok, payload) => {
            if (!(callId in names)) return;
            seen.push({ name: names[callId], ok, value: JSON.parse(payload), ms: performance.now() - start });
            if (seen.length === 2) {
              bridge.answered.disconnect(onAnswer);
              resolve(seen);
            }
          };
          bridge.answered.connect(onAnswer);
          const statement = `WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < ${rows}) SELECT count(*) AS n FROM r`;
          bridge.invoke(990001, 'db_query', JSON.stringify({ statement, params: [] }));
          bridge.invoke(990002, 'cmd_get_app_version', '{}');
        }),
      rows,
    );
    assert.deepEqual(
      answers.map((a) => a.name),
      ['version', 'query'],
      JSON.stringify(answers),
    );
    assert.deepEqual(answers[0].value, '1.4.0');
    // On a busy machine the count may reach the time limit; it is stopped then, and still last.
    if (answers[1].ok) assert.deepEqual(answers[1].value, [{ n: rows }]);
    else assert.equal(answers[1].value, 'The statement ran longer than 10 seconds and was stopped.');
    assert.ok(answers[1].ms - answers[0].ms > 500, `the query was not long enough to show it: ${JSON.stringify(answers)}`);
  }, { sharesApp: true }),

  'an argument nested past the bound is refused and the application goes on': Object.assign(async ({ page }) => {
    const depth = 100_000;
    const text = `{"id":${'['.repeat(depth)}${']'.repeat(depth)}}`;
    const answer = await page.evaluate(
      (text) =>
        new Promise((resolve) => {
          const bridge = window.__e2eChannel;
          const onAnswer = (callId, ok, payload) => {
            if (callId !== 990003) return;
            bridge.answered.disconnect(onAnswer);
            resolve({ ok, value: JSON.parse(payload) });
          };
          bridge.answered.connect(onAnswer);
          bridge.invoke(990003, 'get_patient', text);
        }),
      text,
    );
    assert.deepEqual(answer, { ok: false, value: 'The arguments of get_patient nest deeper than 32 levels.' });
    assert.deepEqual(await invokeFromPage(page, 'cmd_get_app_version'), { ok: true, value: '1.4.0' });
  }, { sharesApp: true }),

  async 'a second launch on the same data hands over and ends'(app) {
    const env = { ...app.env, TESSARINE_REMOTE_DEBUGGING: '' };
    const exe = app.child.spawnargs[app.child.spawnargs.length - 1];
    const second = spawn('xvfb-run', ['-a', exe, '--some-argument'], { env, stdio: 'ignore' });
    const code = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the second launch did not end')), 30000);
      second.once('exit', (c) => {
        clearTimeout(timer);
        resolve(c);
      });
    });
    assert.equal(code, 0);
    const answer = await invokeFromPage(app.page, 'cmd_get_app_version');
    assert.deepEqual(answer, { ok: true, value: '1.4.0' });
  },
};
