// Runs the end-to-end cases: each on the real application under a virtual display with a
// temporary home, driven over its web view, checking what the back end answered and stored.
import { rmSync } from 'node:fs';
import { root, startApp, stopAndWait } from './app.mjs';

const { tests } = await import('./cases.mjs');

let passed = 0;
let failed = 0;
const only = process.env.E2E_ONLY;
for (const [name, fn] of Object.entries(tests)) {
  if (only && !name.includes(only)) continue;
  let app;
  // A case may bring a rig of its own (a build configured for it, a peer), set up before the app.
  let rig;
  try {
    rig = fn.rig ? await fn.rig(root) : undefined;
    app = await startApp(undefined, rig?.executable, rig?.env);
    await fn(app, rig);
    passed++;
    console.log(`ok - ${name}`);
  } catch (e) {
    failed++;
    console.log(`not ok - ${name}\n  ${e && e.stack ? e.stack : e}`);
    if (app) {
      // What the window showed when the case gave up, for looking at by eye.
      if (process.env.E2E_SCREENSHOTS) {
        const file = `${process.env.E2E_SCREENSHOTS}/failed-${name.replace(/[^A-Za-z0-9]+/g, '-').slice(0, 60)}.png`;
        await app.page.screenshot({ path: file }).catch(() => undefined);
      }
      console.log(app.output());
    }
  } finally {
    if (app) {
      try {
        app.browser.disconnect();
      } catch {}
      await stopAndWait(app.child);
      rmSync(app.home, { recursive: true, force: true });
    }
    await rig?.close();
  }
}
console.log(`e2e: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
