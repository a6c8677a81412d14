// The update rig of the end-to-end test: a loopback HTTPS peer that serves a release manifest and
// a package signed with a minisign key made here, and the settings that point the application
// (built with the test rig option, which takes them from its environment) at it. The rig's keys
// and certificate live in build/e2e-updates and are made once; later runs reuse them.
import { spawnSync } from 'node:child_process';
import { createHash, createPrivateKey, createPublicKey, generateKeyPairSync, sign } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import https from 'node:https';
import { freePort } from './ports.mjs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const KEY_ID = Buffer.from('e2e-rig!');

function run(command, args, options = {}) {
  const done = spawnSync(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  if (done.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} failed:\n${done.stdout}\n${done.stderr}`);
  }
  return done.stdout;
}

function rawPublicKey(privatePem) {
  const der = createPublicKey(createPrivateKey(privatePem)).export({ format: 'der', type: 'spki' });
  return der.subarray(der.length - 32);
}

/**
 * The minisign signature file of `data`: its BLAKE2b-512 digest signed, then the trusted comment,
 * which names the package's file, version and platform as the application checks them.
 */
export function minisignSignature(privatePem, data) {
  const key = createPrivateKey(privatePem);
  const digest = createHash('blake2b512').update(data).digest();
  const signature = sign(null, digest, key);
  const comment = 'timestamp:1765800000\tfile:package.tar.gz\tversion:1.5.0\tplatform:linux-x86_64';
  const global = sign(null, Buffer.concat([signature, Buffer.from(comment)]), key);
  return [
    'untrusted comment: signature from the e2e rig',
    Buffer.concat([Buffer.from('ED'), KEY_ID, signature]).toString('base64'),
    `trusted comment: ${comment}`,
    global.toString('base64'),
    '',
  ].join('\n');
}

async function rigFiles(root) {
  const dir = join(root, 'build', 'e2e-updates');
  const config = join(dir, 'rig.json');
  if (existsSync(config)) return { dir, ...JSON.parse(readFileSync(config, 'utf8')) };
  mkdirSync(dir, { recursive: true });
  run('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', join(dir, 'peer-key.pem'), '-out', join(dir, 'peer-cert.pem'), '-days', '3650',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
  ]);
  const { privateKey } = generateKeyPairSync('ed25519');
  const signingPem = privateKey.export({ format: 'pem', type: 'pkcs8' });
  writeFileSync(join(dir, 'signing-key.pem'), signingPem, { mode: 0o600 });
  const publicFile =
    'untrusted comment: minisign public key of the e2e rig\n' +
    Buffer.concat([Buffer.from('Ed'), KEY_ID, rawPublicKey(signingPem)]).toString('base64') + '\n';
  const rig = { pubkey: Buffer.from(publicFile).toString('base64') };
  writeFileSync(config, JSON.stringify(rig));
  return { dir, ...rig };
}

// A package as the installer lays one out: the marker and the program's files.
function makePackage(dir) {
  const tree = mkdtempSync(join(tmpdir(), 'tessarine-e2e-package-'));
  writeFileSync(join(tree, 'tessarine-installation'), '');
  // The new "program" only leaves a sign that it was started, in the home of the run.
  writeFileSync(join(tree, 'tessarine'), '#!/bin/sh\necho 1.5.0 > "$HOME/relaunched"\n', { mode: 0o755 });
  // Every program of the installation comes with the package, or the update is refused.
  writeFileSync(join(tree, 'tessarine-pdf-text'), '#!/bin/sh\nexit 2\n', { mode: 0o755 });
  writeFileSync(join(tree, 'release.txt'), '1.5.0\n');
  const file = join(dir, 'package.tar.gz');
  run('tar', ['-czf', file, '-C', tree, '.']);
  rmSync(tree, { recursive: true, force: true });
  return readFileSync(file);
}

/**
 * Starts the rig's peer on a free port and answers the application to run with the environment
 * that points it there; `state.tampered` flips the package. With `installed`, the application
 * runs from a copy laid out as the installer does.
 */
export async function startUpdateRig(root, { installed = false } = {}) {
  const rig = { ...(await rigFiles(root)), port: await freePort() };
  const build = join(root, 'build', 'app');

  const signingPem = readFileSync(join(rig.dir, 'signing-key.pem'), 'utf8');
  const good = makePackage(rig.dir);
  const signature = Buffer.from(minisignSignature(signingPem, good)).toString('base64');
  const tampered = Buffer.from(good);
  tampered[tampered.length - 10] ^= 0x01;
  const state = { tampered: false, requests: [] };
  const manifest = JSON.stringify({
    version: '1.5.0',
    notes: '**Faster notes**\n- One\n- Two\n- Three\n- Four\n- Five\n- Six\n- Seven',
    pub_date: '2026-11-01T10:00:00Z',
    platforms: { 'linux-x86_64': { url: `https://127.0.0.1:${rig.port}/package.tar.gz`, signature } },
  });
  const server = https.createServer(
    { key: readFileSync(join(rig.dir, 'peer-key.pem')), cert: readFileSync(join(rig.dir, 'peer-cert.pem')) },
    (req, res) => {
      state.requests.push({ path: req.url, headers: req.headers });
      if (req.url === '/latest.json') {
        res.writeHead(200, { 'content-type': 'application/json' }).end(manifest);
      } else if (req.url === '/package.tar.gz') {
        res.writeHead(200, { 'content-type': 'application/gzip' }).end(state.tampered ? tampered : good);
      } else {
        res.writeHead(404).end();
      }
    },
  );
  await new Promise((resolve, reject) => {
    server.once('error', (e) => reject(new Error(`the update rig's peer did not start on port ${rig.port} (${e.message})`)));
    server.listen(rig.port, '127.0.0.1', resolve);
  });
  let executable = join(build, 'tessarine');
  let installation;
  if (installed) {
    const parent = mkdtempSync(join(tmpdir(), 'tessarine-e2e-install-'));
    installation = join(parent, 'Tessarine');
    mkdirSync(installation);
    for (const file of ['tessarine', 'tessarine-pdf-text']) copyFileSync(join(build, file), join(installation, file));
    writeFileSync(join(installation, 'tessarine-installation'), '');
    executable = join(installation, 'tessarine');
  }
  return {
    executable,
    env: {
      TESSARINE_TEST_UPDATE_ENDPOINT: `https://127.0.0.1:${rig.port}/latest.json`,
      TESSARINE_TEST_UPDATE_PUBKEY: rig.pubkey,
      TESSARINE_TEST_UPDATE_CA_FILE: join(rig.dir, 'peer-cert.pem'),
    },
    installation,
    state,
    close: async () => {
      await new Promise((resolve) => server.close(resolve));
      if (installation) rmSync(join(installation, '..'), { recursive: true, force: true });
    },
  };
}
