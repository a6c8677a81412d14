// End-to-end cases: The settings page, tab by tab.
import assert from 'node:assert/strict';
import { existsSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { spawnSync } from 'node:child_process';
import { invokeFromPage, STATE_WAIT, snapshotSizes, clickText, clickEnabled, waitForText, answerDialogs, openMainWindow, typeInto } from '../helpers.mjs';

export const tests = {
  async 'the settings page: each tab opens, the practice name reaches the sidebar, an office added, made default and removed'(app) {
    const { page } = app;
    await openMainWindow(page, async () => {
      const office = await invokeFromPage(page, 'cmd_create_office', { name: 'Main Street', address: '' });
      assert.equal(office.ok, true, JSON.stringify(office));
    });
    await clickText(page, 'a', 'Settings');
    await page.waitForSelector('.settings-nav', { timeout: STATE_WAIT });
    // Each tab shows its own sections, read from the back end once the tab opens.
    const tabs = [
      ['Notes', 'Exported Note Header', 'Standard: '],
      ['Recording', 'Audio Input', 'Speaker-separation model'],
      ['Privacy & Security', 'Transcript Retention', 'Audio recordings'],
      ['Account', 'Resources', 'Visit resources page'],
      ['Developer', 'Debug Info', 'Build channel: '],
      ['Profile', 'Offices', null],
    ];
    for (const [tab, heading, loaded] of tabs) {
      await clickText(page, '.settings-nav button', tab);
      await page.waitForFunction((tab) => document.querySelector('.settings-nav [aria-current=page]')?.textContent === tab, { timeout: STATE_WAIT }, tab);
      await page.waitForFunction(
        (heading) => [...document.querySelectorAll('.settings-content h2')].some((h) => h.textContent === heading),
        { timeout: STATE_WAIT },
        heading,
      );
      if (loaded) {
        await waitForText(page, loaded);
        const name = `settings-${tab.split(' ')[0].toLowerCase()}`;
        await snapshotSizes(page, name);
        // The sections further down each tab, as the therapist scrolls to them.
        const further = { Notes: 'Note Generation AI Model', Recording: 'Voice Enrollment', 'Privacy & Security': 'Privacy & Storage' }[tab];
        if (further) await snapshotSizes(page, `${name}-lower`, `[aria-label="${further}"]`);
      }
    }
    await waitForText(page, 'Your name and practice show in the top-left of the app.');

    await typeInto(page, 'input[placeholder="Mountain Therapy Group"]', 'Harbor Counseling');
    await page.click('input[placeholder="LCSW 12345"]');
    await waitForText(page, 'Saved.');
    await page.waitForFunction(() => document.querySelector('aside, nav')?.textContent.includes('Harbor Counseling'), { timeout: STATE_WAIT });
    const stored = await invokeFromPage(page, 'cmd_get_config', { key: 'practice_name' });
    assert.equal(stored.value, 'Harbor Counseling');

    await clickText(page, 'button', '+ Add office');
    await typeInto(page, 'input[placeholder="Main Street Office"]', 'Harbor View');
    await clickText(page, '.office-form button', 'Add office');
    await page.waitForSelector('[data-office="Harbor View"]', { timeout: STATE_WAIT });
    await page.evaluate(() => [...document.querySelectorAll('[data-office="Harbor View"] button')].find((b) => b.textContent === 'Make default').click());
    await page.waitForFunction(() => document.querySelector('[data-office="Harbor View"]')?.textContent.includes('Default'), { timeout: STATE_WAIT });
    await page.evaluate(() => [...document.querySelectorAll('[data-office="Main Street"] button')].find((b) => b.textContent === 'Remove').click());
    await page.evaluate(() => [...document.querySelectorAll('[data-office="Main Street"] button')].find((b) => b.textContent === 'Yes').click());
    await page.waitForFunction(() => !document.querySelector('[data-office="Main Street"]'), { timeout: STATE_WAIT });
    await snapshotSizes(page, 'settings-profile');
    const offices = await invokeFromPage(page, 'cmd_list_offices');
    const active = offices.value.filter((o) => !o.archived_at);
    assert.deepEqual(active.map((o) => [o.name, o.is_default]), [['Harbor View', true]]);
  },
  async 'the settings page: the audio device list shows the sound server\'s sources and the choice survives a restart'(app) {
    assert.ok(process.env.PULSE_SERVER, 'the audio device case needs the private sound server of scripts/test.sh');
    // A second microphone on the rig, so that choosing one is not choosing the default.
    const loaded = spawnSync('pactl', ['load-module', 'module-remap-source', 'source_name=rigmic2', 'master=speakers.monitor', 'source_properties=device.description=SecondRigMic'], { encoding: 'utf8' });
    assert.equal(loaded.status, 0, loaded.stderr);
    try {
      let { page } = app;
      await openMainWindow(page);
      await clickText(page, 'a', 'Settings');
      await clickText(page, '.settings-nav button', 'Recording');
      await page.waitForFunction(() => document.querySelector('[data-testid=audio-device-in-use]')?.textContent === 'RigMicrophone', { timeout: STATE_WAIT });
      await clickText(page, 'button', 'Change device');
      const rows = () => page.evaluate(() => [...document.querySelectorAll('[aria-label="Audio input device"] [role=radio]')].map((r) => [r.querySelector('.choice-row__label').textContent, r.getAttribute('aria-checked')]));
      await page.waitForFunction(() => document.querySelectorAll('[aria-label="Audio input device"] [role=radio]').length >= 3, { timeout: STATE_WAIT });
      const listed = await rows();
      assert.deepEqual(listed[0], ['System Default', 'true']);
      assert.ok(listed.some(([name]) => name === 'RigMicrophone'), JSON.stringify(listed));
      assert.ok(listed.some(([name]) => name === 'SecondRigMic'), JSON.stringify(listed));
      await snapshotSizes(page, 'settings-recording-devices');
      await clickText(page, '[aria-label="Audio input device"] [role=radio]', 'SecondRigMic');
      await page.waitForFunction(
        () => [...document.querySelectorAll('[aria-label="Audio input device"] [role=radio][aria-checked=true]')].map((r) => r.querySelector('.choice-row__label').textContent).join() === 'SecondRigMic',
        { timeout: STATE_WAIT },
      );

      page = await app.restart();
      assert.deepEqual(await invokeFromPage(page, 'cmd_get_audio_device'), { ok: true, value: 'SecondRigMic' });
      await waitForText(page, '+ New');
      await clickText(page, 'a', 'Settings');
      await clickText(page, '.settings-nav button', 'Recording');
      await page.waitForFunction(() => document.querySelector('[data-testid=audio-device-in-use]')?.textContent === 'SecondRigMic', { timeout: STATE_WAIT });
    } finally {
      spawnSync('pactl', ['unload-module', loaded.stdout.trim()]);
    }
  },
  async 'the settings page: the diagnostics switch writes and removes its marker, and usage events can be turned off'(app) {
    const { page } = app;
    await openMainWindow(page);
    const marker = join(app.env.XDG_DATA_HOME, 'com.tessarine.notes', '.diagnostics_disabled');
    assert.equal(existsSync(marker), false);
    await clickText(page, 'a', 'Settings');
    await clickText(page, '.settings-nav button', 'Privacy & Security');
    const toggle = 'button[role=switch][aria-label="Toggle diagnostic logging"]';
    await page.waitForSelector(`${toggle}[aria-checked=true]:not([disabled])`, { timeout: STATE_WAIT });
    await clickEnabled(page, toggle);
    await page.waitForSelector(`${toggle}[aria-checked=false]`, { timeout: STATE_WAIT });
    await waitForText(page, 'Quit and relaunch Tessarine for the change to take effect.');
    assert.equal(existsSync(marker), true);
    await page.waitForSelector(`${toggle}:not([disabled])`, { timeout: STATE_WAIT });
    await clickEnabled(page, toggle);
    await page.waitForSelector(`${toggle}[aria-checked=true]`, { timeout: STATE_WAIT });
    assert.equal(existsSync(marker), false);

    const usage = 'button[role=switch][aria-label="Toggle product usage events"]';
    await page.waitForSelector(`${usage}[aria-checked=true]:not([disabled])`, { timeout: STATE_WAIT });
    await clickEnabled(page, usage);
    await page.waitForSelector(`${usage}[aria-checked=false]`, { timeout: STATE_WAIT });
    assert.deepEqual(await invokeFromPage(page, 'cmd_telemetry_enabled'), { ok: true, value: false });
    await page.evaluate(() => document.querySelector('[aria-label="Diagnostics"]')?.scrollIntoView({ block: 'start' }));
    await snapshotSizes(page, 'settings-privacy-diagnostics', '[aria-label="Product Usage Events"]');
  },
  async 'the settings page: app lock turned on asks for the password on the next start'(app) {
    // A PAM service of the case's own that accepts one password, so no real account is involved.
    const pam = join(app.home, 'pam');
    mkdirSync(pam, { recursive: true });
    const check = join(pam, 'check-password.sh');
    writeFileSync(check, '#!/bin/sh\n[ "$(tr -d \'\\000\')" = "rig-password" ]\n', { mode: 0o755 });
    // pam_exec reports a failing check as a system error; the deny after it makes a wrong
    // password the plain refusal a real password module gives.
    writeFileSync(
      join(pam, 'tessarine'),
      `auth [success=1 default=ignore] pam_exec.so expose_authtok quiet ${check}\nauth requisite pam_deny.so\nauth required pam_permit.so\naccount required pam_permit.so\n`,
    );
    let { page } = app;
    await openMainWindow(page);
    assert.deepEqual(await invokeFromPage(page, 'cmd_check_auth_availability'), { ok: true, value: true });
    await clickText(page, 'a', 'Settings');
    await clickText(page, '.settings-nav button', 'Privacy & Security');
    const lock = 'button[role=switch][aria-label="Lock on launch and screen sleep"]';
    await page.waitForSelector(`${lock}[aria-checked=false]:not([disabled])`, { timeout: STATE_WAIT });
    // Turning the lock on asks for the password at once.
    answerDialogs(app, 'rig-password');
    await clickEnabled(page, lock);
    await page.waitForSelector(`${lock}[aria-checked=true]`, { timeout: STATE_WAIT });
    await page.waitForFunction(() => !document.querySelector('.lock-screen'), { timeout: STATE_WAIT });
    assert.deepEqual(await invokeFromPage(page, 'cmd_get_app_lock_enabled'), { ok: true, value: true });

    // The next start is locked; a cancelled prompt and a wrong password keep it so.
    answerDialogs(app);
    page = await app.restart();
    await page.waitForSelector('.lock-screen', { timeout: STATE_WAIT });
    await waitForText(page, 'Tessarine is locked');
    await page.waitForFunction(() => document.querySelector('.lock-screen button')?.textContent === 'Unlock', { timeout: STATE_WAIT });
    await snapshotSizes(page, 'app-lock-locked');
    answerDialogs(app, 'not-the-password');
    await page.click('.lock-screen button');
    await page.waitForFunction(
      () =>
        document.querySelector('.lock-screen [role=alert]')?.textContent ===
        'That password was not accepted. Enter the password you sign in to this computer with.',
      { timeout: STATE_WAIT },
    );
    assert.ok(await page.$('.lock-screen'));
    await snapshotSizes(page, 'app-lock-wrong-password');
    answerDialogs(app, 'rig-password');
    await page.click('.lock-screen button');
    await page.waitForFunction(() => !document.querySelector('.lock-screen'), { timeout: STATE_WAIT });
    await waitForText(page, '+ New');
  },
};
