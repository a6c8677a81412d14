// End-to-end cases: each gets the running application ({ page, home }) and throws on failure.
import assert from 'node:assert/strict';

// Calls a command on the interface's own channel object and waits for its one answer.
export function invokeFromPage(page, name, args = {}) {
  return page.evaluate(
    (name, args) =>
      new Promise((resolve) => {
        const bridge = window.__e2eChannel;
        const id = 900000 + Math.floor(Math.random() * 100000);
        const onAnswer = (callId, ok, payload) => {
          if (callId !== id) return;
          bridge.answered.disconnect(onAnswer);
          resolve({ ok, value: JSON.parse(payload) });
        };
        bridge.answered.connect(onAnswer);
        bridge.invoke(id, name, JSON.stringify(args));
      }),
    name,
    args,
  );
}

// Starts recording the back-end events of that name that reach the page.
export function recordEvents(page, name) {
  return page.evaluate((name) => {
    window.__e2eEvents ??= [];
    window.__e2eChannel.event.connect((n, payload) => {
      if (n === name) window.__e2eEvents.push({ name: n, payload: JSON.parse(payload) });
    });
  }, name);
}

export async function waitForEvent(page, name) {
  const handle = await page.waitForFunction(
    (name) => (window.__e2eEvents ?? []).find((e) => e.name === name),
    { timeout: 15000 },
    name,
  );
  return handle.jsonValue();
}

// Saves a picture of the page when E2E_SCREENSHOTS names a folder (for looking at it by eye).
export async function snapshot(page, name) {
  const folder = process.env.E2E_SCREENSHOTS;
  if (folder) await page.screenshot({ path: `${folder}/${name}.png` });
}

export const tests = {
  async 'a command invoked from the page is answered by the back end'({ page }) {
    const answer = await invokeFromPage(page, 'cmd_get_app_version');
    assert.deepEqual(answer, { ok: true, value: '1.4.0' });
    await snapshot(page, 'start');
  },

  async 'an unknown command is refused with its name'({ page }) {
    const answer = await invokeFromPage(page, 'cmd_no_such_thing');
    assert.deepEqual(answer, { ok: false, value: 'Command cmd_no_such_thing not found' });
  },
};
