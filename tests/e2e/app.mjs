// Starts the real application under a virtual display with a home of its own and connects to
// its web view over the loopback DevTools port: for the end-to-end cases and the benchmarks
// that drive the whole application.
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, readlinkSync, realpathSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort } from './ports.mjs';

export const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(join(root, 'frontend', 'package.json'));
const puppeteer = require('puppeteer-core');
const { STATE_WAIT } = await import('./helpers.mjs');

const executable = join(root, 'build/app/tessarine');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// `extraEnv`: what a case's rig adds to the environment (only a build made with the test rig
// option reads those settings).
export async function startApp(existingHome, program = executable, extraEnv = {}) {
  const home = existingHome ?? mkdtempSync(join(tmpdir(), 'tessarine-e2e-'));
  const port = await freePort();
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_STATE_HOME: join(home, 'state'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_RUNTIME_DIR: join(home, 'run'),
    TESSARINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    // The file dialogs answer from this file, one line a dialog, instead of showing themselves.
    TESSARINE_TEST_DIALOG_ANSWERS: join(home, 'dialog-answers'),
    // The app lock checks passwords against the PAM services in this folder, when a case made it.
    TESSARINE_TEST_PAM_DIR: join(home, 'pam'),
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    // The small notes model answers greedily and with a fixed seed, on two threads on every
    // machine: left to the server's defaults it samples with a random seed, and now and then a
    // draw of this tiny model is an empty note, which the application rightly refuses. The
    // thread count fixes the sum order of its arithmetic, so the answer does not change with the
    // machine's cores.
    TESSARINE_LLM_TEMPERATURE: '0',
    TESSARINE_LLM_SEED: '1',
    TESSARINE_ENGINE_THREADS: '2',
    ...extraEnv,
  };
  const child = spawn('xvfb-run', ['-a', '-s', '-screen 0 1400x900x24', program], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  // The bounds below suit a loaded 2-core machine; each wait ends as soon as its state is there.
  let browser;
  for (let i = 0; i < 480 && !browser; i++) {
    await sleep(250);
    try {
      browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
    } catch {
      if (child.exitCode !== null) break;
    }
  }
  if (!browser) {
    stop(child);
    throw new Error(`the application did not open its DevTools port:\n${output}`);
  }
  let page;
  for (let i = 0; i < 240 && !page; i++) {
    const pages = await browser.pages();
    page = pages.find((p) => p.url().startsWith('tessarine://'));
    if (!page) await sleep(250);
  }
  if (!page) throw new Error('the interface page did not load');
  // Keep a handle on the interface's own channel object, so a test can call commands and hear
  // events on the same channel as the interface (a second channel on one transport breaks both).
  await page.evaluateOnNewDocument(() => {
    let wrapped;
    Object.defineProperty(window, 'QWebChannel', {
      configurable: true,
      get: () => wrapped,
      set: (Original) => {
        wrapped = function (transport, ready) {
          return new Original(transport, (channel) => {
            const object = channel.objects.tessarine;
            window.__e2eChannel = object;
            ready(channel);
          });
        };
      },
    });
  });
  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction(() => window.__e2eChannel !== undefined, { timeout: STATE_WAIT });
  const app = { home, env, browser, page, child, program, extraEnv, output: () => output };
  // Kills the application itself with SIGKILL, as a crash or a power cut would end it, and
  // waits until the virtual display's wrapper has noticed and ended too.
  app.crash = async () => {
    try {
      app.browser.disconnect();
    } catch {}
    const exited = new Promise((r) => (app.child.exitCode !== null ? r() : app.child.once('exit', r)));
    for (const pid of applicationPids(app.child.pid, app.program)) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {}
    }
    await Promise.race([exited, sleep(15000)]);
  };
  // Ends this run of the application and starts it again on the same home.
  app.restart = async () => {
    try {
      app.browser.disconnect();
    } catch {}
    await stopAndWait(app.child);
    const next = await startApp(home, app.program, app.extraEnv);
    Object.assign(app, next, { restart: app.restart, crash: app.crash });
    return app.page;
  };
  return app;
}

// The processes of the application's executable in the process group that `leader` heads.
function applicationPids(leader, program) {
  const real = realpathSync(program);
  const pids = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const group = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]);
      if (group === leader && readlinkSync(`/proc/${entry}/exe`) === real) pids.push(Number(entry));
    } catch {}
  }
  return pids;
}

export async function stopAndWait(child) {
  if (child.exitCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  stop(child);
  await Promise.race([exited, sleep(30000)]);
}

function stop(child) {
  try {
    process.kill(-child.pid, 'SIGTERM');
  } catch {}
}

