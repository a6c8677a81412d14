// The whole application with a practice's years of data: 500 clients and 10,000 sessions (each
// with a transcript of about six thousand characters; nineteen in twenty with a saved note),
// made through the application's own commands in a home of its own. Then measured on the real
// application under a virtual display:
//   - start-up to the first patient list: from the program's start to the list showing the
//     last client, and from the page's own start to it;
//   - the idle cost: the CPU time the application and its web view processes use in a minute
//     in which nobody touches it, as a share of one core.
// Built with `bash scripts/build.sh --test-rig` (the benchmark drives the window as the
// end-to-end cases do). Run: `node bench/app_scale.mjs [clients] [sessions]`.
import { readdirSync, readFileSync, rmSync } from 'node:fs';
import { startApp, stopAndWait } from '../tests/e2e/app.mjs';
import { invokeFromPage } from '../tests/e2e/helpers.mjs';

const clients = Number(process.argv[2] ?? 500);
const sessions = Number(process.argv[3] ?? 10000);
const IDLE_SECONDS = 60;
const TICKS_PER_SECOND = 100; // USER_HZ on Linux

function transcript(n) {
  let text = '';
  while (text.length < 6000) {
    text += `Therapist: How did the week go, ${n}? Client: Better than the last one, I slept most nights and went back to the walking group.\n`;
  }
  return text;
}

async function call(page, name, args) {
  const answer = await invokeFromPage(page, name, args);
  if (!answer.ok) throw new Error(`${name}: ${JSON.stringify(answer.value)}`);
  return answer.value;
}

// Runs `make(i)` for i in [0, count), `width` at a time.
async function inBatches(count, width, make) {
  const out = [];
  for (let start = 0; start < count; start += width) {
    const batch = [];
    for (let i = start; i < Math.min(count, start + width); i++) batch.push(make(i));
    out.push(...(await Promise.all(batch)));
  }
  return out;
}

// The processes under `root` (the virtual display's wrapper): the application and the web
// engine's helpers it starts.
function processTree(root) {
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parents.set(Number(entry), { parent: Number(fields[1]), name: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) });
    } catch {}
  }
  const tree = [];
  const walk = (pid) => {
    for (const [child, { parent, name }] of parents) {
      if (parent === pid) {
        tree.push({ pid: child, name });
        walk(child);
      }
    }
  };
  walk(root);
  return tree;
}

function cpuTicks(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(fields[11]) + Number(fields[12]); // utime + stime
  } catch {
    return 0;
  }
}

const loadAverage = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

let app = await startApp();
try {
  let { page } = app;
  await call(page, 'cmd_complete_onboarding');
  await call(page, 'cmd_accept_eula');
  // The help bubble's first-run state is not what a practice with years of data sees.
  await call(page, 'cmd_set_config', { key: 'help_tooltip_seen', value: '1' });

  const made = Date.now();
  const patients = await inBatches(clients, 25, (p) => call(page, 'create_patient', { name: `Client ${String(p).padStart(3, '0')}` }));
  const note = 'n'.repeat(1500);
  await inBatches(sessions, 25, async (s) => {
    const typed = await call(page, 'cmd_create_typed_session', {
      patientId: patients[s % clients].id,
      text: transcript(s),
      sessionType: 'individual',
      sessionSetting: 'in-person',
      startedAt: null,
      endedAt: null,
      cptCode: null,
    });
    if (s % 20 === 0) return;
    await call(page, 'cmd_save_notes', {
      sessionId: typed.id,
      subjective: note,
      objective: note,
      assessment: note,
      plan: note,
      noteFormat: 'soap',
      recap: 'A steady week.',
      changedFields: [],
    });
  });
  console.log(`made ${clients} clients and ${sessions} sessions through the commands in ${((Date.now() - made) / 1000).toFixed(0)} s`);

  // Start-up on that home, as a therapist's morning start.
  app.browser.disconnect();
  await stopAndWait(app.child);
  const started = Date.now();
  const next = await startApp(app.home);
  app = { ...next, home: app.home };
  page = app.page;
  const last = `Client ${String(clients - 1).padStart(3, '0')}`;
  const pageMs = await page.waitForFunction(
    (last) => ([...document.querySelectorAll('a')].some((a) => a.textContent.includes(last)) ? performance.now() : false),
    { timeout: 120000, polling: 20 },
    last,
  );
  const fromStart = Date.now() - started;
  const fromPage = await pageMs.jsonValue();
  console.log(
    `start-up to the first patient list (${clients} clients, ${sessions} sessions): ${fromStart} ms from the spawn ` +
      `(the runner's reload of the page for its hooks included), ${Math.round(fromPage)} ms from the page's own start; load ${loadAverage()}`,
  );

  // A minute of nobody touching it, after ten seconds to settle.
  app.browser.disconnect();
  await new Promise((r) => setTimeout(r, 10000));
  const tree = processTree(app.child.pid);
  const before = new Map(tree.map(({ pid }) => [pid, cpuTicks(pid)]));
  await new Promise((r) => setTimeout(r, IDLE_SECONDS * 1000));
  const rows = tree.map(({ pid, name }) => ({ name, ticks: cpuTicks(pid) - before.get(pid) }));
  const total = rows.reduce((sum, r) => sum + r.ticks, 0);
  const share = (ticks) => `${((100 * ticks) / (TICKS_PER_SECOND * IDLE_SECONDS)).toFixed(2)} %`;
  const byName = new Map();
  for (const { name, ticks } of rows) byName.set(name, (byName.get(name) ?? 0) + ticks);
  console.log(`idle for ${IDLE_SECONDS} s: ${share(total)} of one core in all; load ${loadAverage()}`);
  for (const [name, ticks] of byName) console.log(`  ${name}: ${share(ticks)}`);
} finally {
  try {
    app.browser.disconnect();
  } catch {}
  await stopAndWait(app.child);
  rmSync(app.home, { recursive: true, force: true });
}
