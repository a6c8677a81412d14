// End-to-end cases: The update check and install against a signed-release rig.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { invokeFromPage, pause, STATE_WAIT, snapshot, clickText, waitForText, openMainWindow } from '../helpers.mjs';

export const tests = {
  // The app built for the update rig asks its loopback peer: the signed release is offered with
  // its notes; a package that does not match its signature is refused before anything else.
  'update check offers a signed release and refuses a tampered package': Object.assign(
    async (app, rig) => {
      const { page } = app;
      await openMainWindow(page);
      await waitForText(page, 'Tessarine 1.5.0 is here');
      await waitForText(page, '+ 2 more — full notes in Settings after updating');
      await snapshot(page, 'update-prompt');
      // The automatic check says nothing when it is done: the strip goes.
      await page.waitForFunction(() => document.querySelector('.network-strip') === null, { timeout: STATE_WAIT });
      const checked = await invokeFromPage(page, 'shell_update_check', { headers: {} });
      assert.equal(checked.ok, true, JSON.stringify(checked));
      assert.equal(checked.value.version, '1.5.0');
      assert.equal(checked.value.currentVersion, '1.4.0');

      // The signed package passes its check; this build's folder is no installation, so the
      // install stops there and nothing of the build is replaced.
      const signed = await invokeFromPage(page, 'shell_update_download_and_install', { version: '1.5.0' });
      assert.deepEqual(signed, {
        ok: false,
        value: 'This copy of Tessarine was not set up by its installer, so it cannot update itself.',
      });

      rig.state.tampered = true;
      const refused = await invokeFromPage(page, 'shell_update_download_and_install', { version: '1.5.0' });
      assert.deepEqual(refused, { ok: false, value: "The update's signature does not match its package." });
      // Through the prompt: the failure is said and nothing restarts.
      await clickText(page, 'button', 'Update now');
      await waitForText(page, 'Update failed — please quit and reopen Tessarine to try again.');
      await snapshot(page, 'update-failed');
      // "Later" leaves the banner at the top, which keeps saying that the install failed.
      await clickText(page, 'button', 'Later');
      await page.waitForFunction(
        () => document.querySelector('.update-banner')?.textContent === 'Update failed — please quit and reopen Tessarine to try again.',
        { timeout: STATE_WAIT },
      );
      await snapshot(page, 'update-banner');
      assert.equal(app.child.exitCode, null);
      assert.ok(rig.state.requests.filter((r) => r.path === '/package.tar.gz').length >= 3);
    },
    { rig: (root) => import('../update_rig.mjs').then((m) => m.startUpdateRig(root)) },
  ),

  // Run from a folder laid out as the installer does, the signed release replaces the folder's
  // files and the application starts again from it.
  'update installs a signed release into the installation and relaunches': Object.assign(
    async (app, rig) => {
      const { page } = app;
      await openMainWindow(page);
      await waitForText(page, 'Tessarine 1.5.0 is here');
      const exited = new Promise((resolve) => (app.child.exitCode !== null ? resolve() : app.child.once('exit', resolve)));
      await clickText(page, 'button', 'Update now');
      await waitForText(page, 'Installing — restarts when done…').catch(() => undefined);
      await Promise.race([exited, pause(60000)]);
      assert.notEqual(app.child.exitCode, null, 'the application did not end for its relaunch');
      const relaunched = join(app.home, 'relaunched');
      for (let i = 0; i < 100 && !existsSync(relaunched); i++) await pause(100);
      assert.equal(readFileSync(relaunched, 'utf8'), '1.5.0\n');
      assert.deepEqual(readdirSync(rig.installation).sort(), ['release.txt', 'tessarine', 'tessarine-installation', 'tessarine-pdf-text']);
      // Nothing of the former installation or the download stays beside it.
      assert.deepEqual(readdirSync(join(rig.installation, '..')), ['Tessarine']);
    },
    { rig: (root) => import('../update_rig.mjs').then((m) => m.startUpdateRig(root, { installed: true })) },
  ),
};
