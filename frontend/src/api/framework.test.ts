import { beforeEach, describe, expect, it } from 'vitest';
import { settle, installFakeBridge } from '../test/fakeBridge';
import {
  checkForUpdate,
  confirmDialog,
  currentWindow,
  exitProcess,
  firstPath,
  openFileDialog,
} from './framework';

const fake = installFakeBridge();

describe('native dialogs', () => {
  it.each([
    ['a title text shows the preset buttons', 'Delete?', 'Ok', { title: 'Delete?', buttons: 'OkCancel' }, true],
    ['Cancel under the preset answers false', 'Delete?', 'Cancel', { title: 'Delete?', buttons: 'OkCancel' }, false],
    [
      'a custom OK label gives custom buttons and counts as OK',
      { title: 'Remove', okLabel: 'Remove', kind: 'warning' as const },
      'Remove',
      { title: 'Remove', kind: 'warning', buttons: { ok: 'Remove', cancel: 'Cancel' } },
      true,
    ],
    [
      'a custom Cancel label alone keeps "Ok" as the OK label',
      { cancelLabel: 'Keep' },
      'Ok',
      { buttons: { ok: 'Ok', cancel: 'Keep' } },
      true,
    ],
    [
      'with custom labels the preset label no longer counts as OK',
      { okLabel: 'Yes, delete' },
      'Ok',
      { buttons: { ok: 'Yes, delete', cancel: 'Cancel' } },
      false,
    ],
  ])('confirm: %s', async (_, titleOrOptions, pressed, sent, expected) => {
    fake.answer('shell_message_dialog', pressed);
    await expect(confirmDialog('Really?', titleOrOptions)).resolves.toBe(expected);
    expect(fake.argsOf('shell_message_dialog')).toEqual([{ message: 'Really?', ...sent }]);
  });

  it('opens files with the given filters and takes the first chosen path', async () => {
    fake.answer('shell_open_file_dialog', ['/a.txt', '/b.txt']);
    const filters = [{ name: 'Transcript', extensions: ['txt', 'md', 'vtt', 'srt', 'rtf'] }];
    expect(firstPath(await openFileDialog({ filters }))).toBe('/a.txt');
    expect(fake.argsOf('shell_open_file_dialog')).toEqual([{ filters }]);
    expect(firstPath('/c.txt')).toBe('/c.txt');
    expect(firstPath(null)).toBeNull();
    expect(firstPath([])).toBeNull();
  });

  it('exits with code 0 unless another is given', async () => {
    fake.answer('shell_exit', null);
    await exitProcess();
    await exitProcess(3);
    expect(fake.argsOf('shell_exit')).toEqual([{ code: 0 }, { code: 3 }]);
  });
});

describe('the close request of the window', () => {
  beforeEach(() => {
    fake.answer('shell_window_intercept_close', null).answer('shell_window_destroy', null);
  });

  it('keeps the window open while a handler prevents the close, and closes it otherwise', async () => {
    let keepOpen = true;
    const stop = await currentWindow.onCloseRequested((request) => {
      if (keepOpen) request.preventDefault();
    });
    expect(fake.argsOf('shell_window_intercept_close')).toEqual([{ enabled: true }]);

    fake.emit('window-close-requested');
    await settle();
    expect(fake.argsOf('shell_window_destroy')).toHaveLength(0);

    keepOpen = false;
    fake.emit('window-close-requested');
    await settle();
    expect(fake.argsOf('shell_window_destroy')).toHaveLength(1);

    stop();
    stop();
    expect(fake.argsOf('shell_window_intercept_close')).toEqual([{ enabled: true }, { enabled: false }]);
    await settle();
    expect(fake.listenerCount('window-close-requested')).toBe(0);
  });

  it('stops intercepting only when the last handler is gone', async () => {
    const first = await currentWindow.onCloseRequested(() => undefined);
    const second = await currentWindow.onCloseRequested(() => undefined);
    first();
    expect(fake.argsOf('shell_window_intercept_close')).toHaveLength(2);
    second();
    expect(fake.argsOf('shell_window_intercept_close').at(-1)).toEqual({ enabled: false });
  });

  it('fails the subscription when the shell cannot intercept', async () => {
    fake.answer('shell_window_intercept_close', () => {
      throw 'not supported';
    });
    await expect(currentWindow.onCloseRequested(() => undefined)).rejects.toBe('not supported');
    await settle();
    // Nothing is left listening: the shell goes on closing the window by itself.
    expect(fake.listenerCount('window-close-requested')).toBe(0);
    expect(fake.argsOf('shell_window_intercept_close')).toEqual([{ enabled: true }]);
  });
});

describe('the updater', () => {
  it('answers null when there is nothing newer', async () => {
    fake.answer('shell_update_check', null);
    await expect(checkForUpdate({ 'X-Tessarine-Install-Id': 'id' })).resolves.toBeNull();
    expect(fake.argsOf('shell_update_check')).toEqual([{ headers: { 'X-Tessarine-Install-Id': 'id' } }]);
  });

  it('installs the very version it found', async () => {
    const found = { available: true, version: '1.5.0', currentVersion: '1.4.0', date: null, body: 'notes' };
    fake.answer('shell_update_check', found).answer('shell_update_download_and_install', null);
    const update = await checkForUpdate({});
    expect(update).toMatchObject(found);
    await update!.downloadAndInstall();
    expect(fake.argsOf('shell_update_download_and_install')).toEqual([{ version: '1.5.0' }]);
  });
});
