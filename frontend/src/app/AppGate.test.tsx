import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { answerStart, deferred, EULA_NEEDED, ONBOARDED } from '../test/fixtures';
import { AppRoot } from './AppRoot';
import { page } from './page';

const fake = installFakeBridge();

const NOT_ONBOARDED = { completed: false, has_whisper_model: false, llama_ready: false, has_llama_model: false };

function mainShown() {
  return screen.queryByText('Select a client or create a new one') !== null;
}

async function start() {
  const view = render(<AppRoot />);
  await act(settle);
  return view;
}

describe('the start-up gate', () => {
  it('shows the blank loading screen until both first answers are in', async () => {
    answerStart(fake);
    const dbError = deferred<string | null>();
    fake.answer('cmd_get_db_setup_error', () => dbError.promise);
    await start();
    expect(screen.getByTestId('loading-screen')).toBeTruthy();
    expect(fake.argsOf('cmd_needs_model_update')).toHaveLength(1);
    await act(async () => dbError.resolve(null));
    expect(await screen.findByText('Select a client or create a new one')).toBeTruthy();
  });

  it('shows the database error with its text as plain text', async () => {
    answerStart(fake, { dbError: 'Key file error: <b>bad</b> key' });
    await start();
    expect(screen.getByRole('heading', { name: 'Cannot open database' })).toBeTruthy();
    const detail = screen.getByText('Key file error: <b>bad</b> key');
    expect(detail.children).toHaveLength(0);
    expect(mainShown()).toBe(false);
  });

  it.each([
    ['an empty error text', { dbError: '' }],
    ['a failed error question', {}],
  ])('treats %s as no error', async (_, options) => {
    answerStart(fake, options);
    if (!('dbError' in options)) {
      fake.answer('cmd_get_db_setup_error', () => {
        throw 'boom';
      });
    }
    await start();
    expect(mainShown()).toBe(true);
  });

  it('shows "Resetting…" while the reset runs, then its failure (no reload) or the reload', async () => {
    const reload = vi.spyOn(page, 'reload').mockImplementation(() => undefined);
    answerStart(fake, { dbError: 'Database error: file is not a database' });
    let reset = deferred<null>();
    fake.answer('cmd_reset_database', () => reset.promise);
    await start();
    fireEvent.click(screen.getByRole('button', { name: 'Reset database and start fresh' }));
    const running = screen.getByRole('button', { name: 'Resetting…' });
    expect((running as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByText('Done — reopen Tessarine to start fresh')).toBeNull();
    fireEvent.click(running);
    expect(fake.argsOf('cmd_reset_database')).toHaveLength(1);
    await act(async () => reset.reject('could not back up tessarine.db to tessarine.db.bak-1: denied'));
    expect(reload).not.toHaveBeenCalled();
    expect(screen.getByRole('alert').textContent).toBe('could not back up tessarine.db to tessarine.db.bak-1: denied');
    const again = screen.getByRole('button', { name: 'Reset database and start fresh' });
    expect((again as HTMLButtonElement).disabled).toBe(false);

    reset = deferred<null>();
    fireEvent.click(again);
    await act(async () => reset.resolve(null));
    expect(screen.getByRole('button', { name: 'Done — reopen Tessarine to start fresh' })).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it('offers a retry and no reset when the keyring is locked, and reloads once the retry opens the data', async () => {
    const reload = vi.spyOn(page, 'reload').mockImplementation(() => undefined);
    answerStart(fake, {
      dbError:
        'The system keyring that protects the database key is locked or not available. Unlock the keyring and try again.',
    });
    let retry = deferred<null>();
    fake.answer('cmd_retry_database_open', () => retry.promise);
    await start();
    expect(screen.queryByRole('button', { name: 'Reset database and start fresh' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect((screen.getByRole('button', { name: 'Retrying…' }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => retry.reject('The system keyring that protects the database key is locked or not available. Unlock the keyring and try again.'));
    expect(reload).not.toHaveBeenCalled();
    expect(screen.getByRole('alert').textContent).toContain('Unlock the keyring and try again.');
    retry = deferred<null>();
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await act(async () => retry.resolve(null));
    expect(reload).toHaveBeenCalledTimes(1);
    expect(fake.argsOf('cmd_reset_database')).toHaveLength(0);
  });

  it('leads to the onboarding when it is not complete, or when its status cannot be read', async () => {
    answerStart(fake, { onboarding: NOT_ONBOARDED, eula: EULA_NEEDED });
    // A step named by the developer shortcut skips the splash.
    fake.answer('cmd_dev_onboarding_step', 'eula');
    const { unmount } = await start();
    expect(screen.getByRole('heading', { name: 'End User License Agreement', hidden: true })).toBeTruthy();
    expect(fake.argsOf('cmd_needs_model_update')).toHaveLength(0);
    unmount();

    fake.reset();
    answerStart(fake, { eula: EULA_NEEDED });
    fake.answer('cmd_dev_onboarding_step', 'eula');
    fake.answer('cmd_get_onboarding_status', () => {
      throw 'status failed';
    });
    await start();
    expect(screen.getByRole('heading', { name: 'End User License Agreement', hidden: true })).toBeTruthy();
  });

  it('asks the model and agreement questions only once onboarding finishes in the page', async () => {
    answerStart(fake, { onboarding: NOT_ONBOARDED });
    const update = deferred<boolean>();
    fake
      .answer('cmd_needs_model_update', () => update.promise)
      .answer('cmd_complete_onboarding', null)
      .answer('cmd_dev_onboarding_step', 'done');
    await start();
    fireEvent.click(await screen.findByRole('button', { name: 'Go to Tessarine' }));
    await act(settle);
    expect(fake.argsOf('cmd_complete_onboarding')).toHaveLength(1);
    expect(fake.argsOf('cmd_needs_model_update')).toHaveLength(1);
    expect(fake.argsOf('cmd_get_eula_status')).toHaveLength(2);
    expect(screen.getByTestId('loading-screen')).toBeTruthy();
    await act(async () => update.resolve(false));
    expect(mainShown()).toBe(true);
  });

  it('shows the agreement when acceptance is needed, and goes on after accepting', async () => {
    answerStart(fake, { eula: EULA_NEEDED });
    await start();
    const accept = screen.getByRole('button', { name: 'Accept & continue' }) as HTMLButtonElement;
    expect(accept.disabled).toBe(true);
    fireEvent.click(screen.getByRole('checkbox', { name: 'I have read and agree to the End User License Agreement.' }));
    expect(accept.disabled).toBe(false);
    fireEvent.click(accept);
    await act(settle);
    expect(fake.argsOf('cmd_accept_eula')).toHaveLength(1);
    expect(mainShown()).toBe(true);
  });

  it('covers the agreement with the lock screen while locked, and verifies only once on the way in', async () => {
    answerStart(fake, { eula: EULA_NEEDED, lockEnabled: true });
    const auth = deferred<null>();
    fake.answer('cmd_authenticate', () => auth.promise);
    await start();
    expect(screen.getByRole('dialog', { name: 'Tessarine is locked' })).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'End User License Agreement', hidden: true })).toBeTruthy();
    await act(async () => auth.resolve(null));
    expect(screen.queryByRole('dialog', { name: 'Tessarine is locked' })).toBeNull();
    fireEvent.click(screen.getByRole('checkbox', { name: 'I have read and agree to the End User License Agreement.' }));
    fireEvent.click(screen.getByRole('button', { name: 'Accept & continue' }));
    await act(settle);
    expect(fake.argsOf('cmd_accept_eula')).toHaveLength(1);
    expect(mainShown()).toBe(true);
    expect(screen.queryByRole('dialog', { name: 'Tessarine is locked' })).toBeNull();
    expect(fake.argsOf('cmd_authenticate')).toHaveLength(1);
  });

  it('replaces the main application when the agreement status arrives late', async () => {
    answerStart(fake);
    const status = deferred();
    fake.answer('cmd_get_eula_status', () => status.promise);
    await start();
    expect(mainShown()).toBe(true);
    await act(async () => status.resolve(EULA_NEEDED));
    expect(mainShown()).toBe(false);
    expect(screen.getByRole('heading', { name: 'End User License Agreement', hidden: true })).toBeTruthy();
  });

  it('goes on when the model-update and agreement questions fail', async () => {
    answerStart(fake);
    fake
      .answer('cmd_needs_model_update', () => {
        throw 'no';
      })
      .answer('cmd_get_eula_status', () => {
        throw 'no';
      });
    await start();
    expect(mainShown()).toBe(true);
  });
});

describe('the notes-model update', () => {
  const GIB = 1024 ** 3;

  async function startUpdate() {
    answerStart(fake, { onboarding: ONBOARDED, needsModelUpdate: true });
    const download = deferred<null>();
    fake.answer('cmd_download_llama_model', () => download.promise);
    await start();
    return download;
  }

  function bar() {
    return screen.getByRole('progressbar');
  }

  it('follows the download, never shows a full bar before the answer, then continues', async () => {
    const download = await startUpdate();
    expect(screen.getByRole('heading', { name: 'Improved AI model' })).toBeTruthy();
    expect(fake.argsOf('cmd_download_llama_model')).toEqual([{}]);
    expect(screen.getByText('Starting download…')).toBeTruthy();
    expect(bar().getAttribute('aria-valuenow')).toBeNull();

    act(() => fake.emit('llama-setup-progress', { step: 'download-model', downloaded: 1.2 * GIB, total: 4.9 * GIB }));
    expect(screen.getByText('1.2 GB of 4.9 GB')).toBeTruthy();
    expect(bar().getAttribute('aria-valuenow')).toBe('24');

    act(() => fake.emit('llama-setup-progress', { step: 'download-model', downloaded: 4.9 * GIB, total: 4.9 * GIB }));
    expect(bar().getAttribute('aria-valuenow')).toBe('99');
    act(() => fake.emit('llama-setup-progress', { step: 'start-server', downloaded: 0, total: 0 }));
    act(() => fake.emit('llama-setup-progress', { step: 'verify-model', downloaded: 0, total: 0 }));
    expect(screen.getByText('Verifying…')).toBeTruthy();

    await act(async () => download.resolve(null));
    expect(bar().getAttribute('aria-valuenow')).toBe('100');
    expect(screen.getByText('Model updated successfully.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    await act(settle);
    expect(mainShown()).toBe(true);
    expect(fake.listenerCount('llama-setup-progress')).toBe(0);
  });

  it('shows the failure and lets the user skip', async () => {
    const download = await startUpdate();
    await act(async () => download.reject('Download failed: connection reset'));
    expect(screen.getByRole('alert').textContent).toBe('Download failed: connection reset');
    fireEvent.click(screen.getByRole('button', { name: 'Skip for now' }));
    await act(settle);
    expect(mainShown()).toBe(true);
  });

  it('lets the user skip while the download still runs', async () => {
    await startUpdate();
    act(() => fake.emit('llama-setup-progress', { step: 'download-model', downloaded: GIB, total: 4 * GIB }));
    fireEvent.click(screen.getByRole('button', { name: 'Skip for now' }));
    await act(settle);
    expect(mainShown()).toBe(true);
    expect(fake.listenerCount('llama-setup-progress')).toBe(0);
  });
});
