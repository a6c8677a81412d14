// The notes-server rig of the end-to-end cases: the scripted stand-in of tests/peers put where
// the application keeps its notes server, and the digest that a build made with the test rig
// option then runs in place of the pinned one (the shipped build runs only the pinned server).
// The stand-in is a small program that starts the peer with this rig's script.
import { createHash } from 'node:crypto';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { enginesFolder } from './helpers.mjs';

export async function startNotesPeerRig(root) {
  const dir = mkdtempSync(join(tmpdir(), 'tessarine-notes-peer-'));
  const scriptFile = join(dir, 'script.json');
  const logFile = join(dir, 'requests.jsonl');
  const peer = join(root, 'tests', 'peers', 'notes_server.mjs');
  const server = join(dir, 'llama-server');
  const quote = (text) => `'${text.replace(/'/g, `'\\''`)}'`;
  writeFileSync(server, `#!/bin/sh\nexec ${quote(process.execPath)} ${quote(peer)} --script ${quote(scriptFile)} "$@"\n`);
  chmodSync(server, 0o755);
  const digest = createHash('sha256').update(readFileSync(server)).digest('hex');
  // The side file names the pinned download, as an installation of it would have written it.
  const manifest = JSON.parse(readFileSync(join(dirname(enginesFolder()), 'download-source', 'manifest.json'), 'utf8'));
  const pinned = Object.values(manifest.files).find((f) => f.file.startsWith('llama-server-')).sha256;

  let rounds = 0;
  const rig = {
    env: { TESSARINE_TEST_NOTES_SERVER_SHA256: digest },
    logFile,
    /** Replaces the script: the peer reads it at each request. */
    script(script) {
      rounds += 1;
      writeFileSync(scriptFile, JSON.stringify({ log: logFile, round: rounds, ...script }));
    },
    /** The requests and answers the peer logged, in order. */
    requests() {
      try {
        return readFileSync(logFile, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
      } catch {
        return [];
      }
    },
    /** Puts the stand-in into the application's notes-server folder. */
    install(app) {
      const folder = join(app.home, 'data', 'com.tessarine.notes', 'llama');
      mkdirSync(folder, { recursive: true });
      copyFileSync(server, join(folder, 'llama-server'));
      chmodSync(join(folder, 'llama-server'), 0o755);
      writeFileSync(join(folder, 'llama-server.sha256'), pinned);
    },
    close: async () => rmSync(dir, { recursive: true, force: true }),
  };
  rig.script({ replies: [{ content: '{}' }] });
  return rig;
}
