// Runs the end-to-end cases: each on the real application under a virtual display with a
// temporary home, driven over its web view, checking what the back end answered and stored.
// Cases marked `sharesApp` only ask the running application and leave nothing a later case
// could trip on: they run first, one after the other on one started application, since a start
// is most of what such a case costs. A shared case that fails ends that application; the next
// one starts its own.
import { rmSync } from 'node:fs';
import { root, startApp, stopAndWait } from './app.mjs';

const { tests } = await import('./cases.mjs');

const only = process.env.E2E_ONLY;
const chosen = Object.entries(tests).filter(([name]) => !only || name.includes(only));
// A case with a rig of its own always gets its own application.
const sharing = (fn) => fn.sharesApp === true && !fn.rig;
const order = [...chosen.filter(([, fn]) => sharing(fn)), ...chosen.filter(([, fn]) => !sharing(fn))];

async function close(app) {
  try {
    app.browser.disconnect();
  } catch {}
  await stopAndWait(app.child);
  rmSync(app.home, { recursive: true, force: true });
}

let passed = 0;
let failed = 0;
let shared;
for (const [index, [name, fn]] of order.entries()) {
  let app;
  // A case may bring a rig of its own (a build configured for it, a peer), set up before the app.
  let rig;
  let ok = false;
  const began = Date.now();
  const took = () => `${((Date.now() - began) / 1000).toFixed(1)} s`;
  try {
    rig = fn.rig ? await fn.rig(root) : undefined;
    app = shared ?? (await startApp(undefined, rig?.executable, rig?.env));
    shared = undefined;
    await fn(app, rig);
    ok = true;
    passed++;
    console.log(`ok - ${name} (${took()})`);
  } catch (e) {
    failed++;
    console.log(`not ok - ${name} (${took()})\n  ${e && e.stack ? e.stack : e}`);
    if (app) {
      // What the window showed when the case gave up, for looking at by eye.
      if (process.env.E2E_SCREENSHOTS) {
        const file = `${process.env.E2E_SCREENSHOTS}/failed-${name.replace(/[^A-Za-z0-9]+/g, '-').slice(0, 60)}.png`;
        await app.page.screenshot({ path: file }).catch(() => undefined);
      }
      // The end of the application's output, where a crash or an error it logged stands, and
      // how it ended: a whole run's output is long, and a log reader may show only its start.
      const { exitCode, signalCode } = app.child;
      const state = exitCode === null && signalCode === null ? 'still running' : `ended (${signalCode ?? `exit ${exitCode}`})`;
      const lines = app.output().trimEnd().split('\n');
      console.log(`  the application: ${state}; the last ${Math.min(lines.length, 80)} of ${lines.length} lines it printed:`);
      console.log(lines.slice(-80).join('\n'));
    }
  } finally {
    const next = order[index + 1];
    if (app && ok && sharing(fn) && next && sharing(next[1])) shared = app;
    else if (app) await close(app);
    await rig?.close();
  }
}
console.log(`e2e: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
