// End-to-end cases: each gets the running application ({ page, home }) and throws on failure.
import assert from 'node:assert/strict';

// Calls a command through the same channel object the interface uses.
export function invokeFromPage(page, name, args = {}) {
  return page.evaluate(
    (name, args) =>
      new Promise((resolve) => {
        new QWebChannel(qt.webChannelTransport, (ch) => {
          const bridge = ch.objects.tessarine;
          const id = 900000 + Math.floor(Math.random() * 100000);
          const onAnswer = (callId, ok, payload) => {
            if (callId !== id) return;
            bridge.answered.disconnect(onAnswer);
            resolve({ ok, value: JSON.parse(payload) });
          };
          bridge.answered.connect(onAnswer);
          bridge.invoke(id, name, JSON.stringify(args));
        });
      }),
    name,
    args,
  );
}

export const tests = {
  async 'the first screen shows the version answered by the back end'({ page }) {
    await page.waitForFunction(() => document.body.innerText.includes('1.4.0'), { timeout: 15000 });
    const answer = await invokeFromPage(page, 'cmd_get_app_version');
    assert.deepEqual(answer, { ok: true, value: '1.4.0' });
  },

  async 'an unknown command is refused with its name'({ page }) {
    const answer = await invokeFromPage(page, 'cmd_no_such_thing');
    assert.deepEqual(answer, { ok: false, value: 'Command cmd_no_such_thing not found' });
  },
};
