import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { answerStart, deferred, makePatient } from '../test/fixtures';
import { AppRoot } from './AppRoot';
import { noteVerifiedBeforeGate } from './lockVerified';

const fake = installFakeBridge();

async function start() {
  render(<AppRoot />);
  await act(settle);
  await act(settle);
}

function lockScreen() {
  return screen.queryByRole('dialog', { name: 'Tessarine is locked' });
}

/** The element that holds the layout under the lock layer. */
function layoutHolder() {
  return document.querySelector('.lock-gate__content') as HTMLElement;
}

function press(key: string, init: KeyboardEventInit = {}) {
  fireEvent.keyDown(window, { key, ctrlKey: true, ...init });
}

describe('the app lock', () => {
  it('covers the layout, which takes no input, until verification succeeds', async () => {
    answerStart(fake, { lockEnabled: true, patients: [makePatient({ name: 'Jane Smith' })] });
    const auth = deferred<null>();
    fake.answer('cmd_authenticate', () => auth.promise);
    await start();
    expect(lockScreen()).toBeTruthy();
    expect(screen.getByText('Your client data is protected.')).toBeTruthy();
    // The verification starts by itself; the button waits for it.
    expect(fake.argsOf('cmd_authenticate')).toHaveLength(1);
    const button = screen.getByRole('button', { name: 'Authenticating…' }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    // The layout is drawn, but inert and hidden from assistive technology.
    expect(layoutHolder().hasAttribute('inert')).toBe(true);
    expect(layoutHolder().getAttribute('aria-hidden')).toBe('true');
    expect(screen.queryByRole('link', { name: /Jane Smith/ })).toBeNull();
    press(',');
    press('n');
    expect(screen.queryByRole('heading', { name: 'New client' })).toBeNull();
    expect(document.querySelector('.nav-link')?.getAttribute('aria-current')).toBeNull();

    await act(async () => auth.resolve(null));
    expect(lockScreen()).toBeNull();
    expect(layoutHolder().hasAttribute('inert')).toBe(false);
    expect(screen.getByRole('link', { name: /Jane Smith/ })).toBeTruthy();
  });

  it('opens without asking again right after the onboarding verified the user, and asks on the next start', async () => {
    answerStart(fake, { lockEnabled: true, patients: [makePatient({ name: 'Jane Smith' })] });
    fake.answer('cmd_authenticate', () => deferred<null>().promise);
    noteVerifiedBeforeGate();
    const first = render(<AppRoot />);
    await act(settle);
    await act(settle);
    expect(lockScreen()).toBeNull();
    expect(fake.argsOf('cmd_authenticate')).toHaveLength(0);
    expect(screen.getByRole('link', { name: /Jane Smith/ })).toBeTruthy();
    first.unmount();

    await start();
    expect(lockScreen()).toBeTruthy();
    expect(fake.argsOf('cmd_authenticate')).toHaveLength(1);
  });

  it('loads the layout again after an unlock, since reads are refused while locked', async () => {
    answerStart(fake, { lockEnabled: true, patients: [makePatient({ name: 'Jane Smith' })] });
    const auth = deferred<null>();
    fake.answer('cmd_authenticate', () => auth.promise);
    let locked = true;
    fake.answer('list_patients', () =>
      locked ? Promise.reject('Tessarine is locked. Unlock it to access patient data.') : [makePatient({ name: 'Jane Smith' })],
    );
    await start();
    expect(screen.queryByRole('link', { name: /Jane Smith/ })).toBeNull();
    locked = false;
    await act(async () => auth.resolve(null));
    await act(settle);
    expect(screen.getByRole('link', { name: /Jane Smith/ })).toBeTruthy();

    // A later lock (screen sleep) keeps what the layout holds, unsaved input included.
    fireEvent.click(screen.getByRole('button', { name: '+ New' }));
    const name = screen.getByLabelText(/Full name/) as HTMLInputElement;
    fireEvent.change(name, { target: { value: 'Half typed' } });
    const again = deferred<null>();
    fake.answer('cmd_authenticate', () => again.promise);
    await act(async () => fake.emit('screen-did-sleep', null));
    expect(lockScreen()).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Unlock' }));
    await act(async () => again.resolve(null));
    await act(settle);
    expect(lockScreen()).toBeNull();
    expect((screen.getByLabelText(/Full name/) as HTMLInputElement).value).toBe('Half typed');
  });

  it('shows a failed verification unchanged and retries on "Unlock", one request at a time', async () => {
    answerStart(fake, { lockEnabled: true });
    let answer = deferred<null>();
    fake.answer('cmd_authenticate', () => answer.promise);
    await start();
    await act(async () => answer.reject('Authentication was cancelled.'));
    expect(screen.getByRole('alert').textContent).toBe('Authentication was cancelled.');

    answer = deferred<null>();
    fireEvent.click(screen.getByRole('button', { name: 'Unlock' }));
    expect(screen.queryByRole('alert')).toBeNull();
    act(() => fake.emit('app-lock-changed', true));
    await act(settle);
    expect(fake.argsOf('cmd_authenticate')).toHaveLength(2);
    await act(async () => answer.resolve(null));
    expect(lockScreen()).toBeNull();
  });

  it('unlocks at once when the lock is turned off', async () => {
    answerStart(fake, { lockEnabled: true });
    fake.answer('cmd_authenticate', () => new Promise(() => undefined));
    await start();
    expect(lockScreen()).toBeTruthy();
    act(() => fake.emit('app-lock-changed', false));
    expect(lockScreen()).toBeNull();
    expect(layoutHolder().hasAttribute('inert')).toBe(false);
  });

  it('switches the stored lock off and shows the layout when verification is unavailable', async () => {
    answerStart(fake, { lockEnabled: true });
    fake.answer('cmd_check_auth_availability', false).answer('cmd_set_app_lock_enabled', () => {
      throw 'ignored';
    });
    await start();
    expect(lockScreen()).toBeNull();
    expect(fake.argsOf('cmd_set_app_lock_enabled')).toEqual([{ enabled: false }]);
    expect(fake.argsOf('cmd_authenticate')).toHaveLength(0);
  });

  it('leans towards locking when the questions fail', async () => {
    answerStart(fake);
    const fail = () => {
      throw 'unavailable';
    };
    fake.answer('cmd_get_app_lock_enabled', fail).answer('cmd_check_auth_availability', fail);
    fake.answer('cmd_authenticate', () => new Promise(() => undefined));
    await start();
    expect(lockScreen()).toBeTruthy();
  });

  it('locks on screen sleep only while the lock is on, and waits for "Unlock"', async () => {
    answerStart(fake, { lockEnabled: false });
    await start();
    act(() => fake.emit('screen-did-sleep'));
    expect(lockScreen()).toBeNull();
    expect(fake.listenerCount('screen-did-sleep')).toBe(0);
  });

  it('after an earlier unlock, turning the lock on verifies at once and a cancel leaves the layout usable', async () => {
    answerStart(fake, { lockEnabled: true });
    let fail = false;
    fake.answer('cmd_authenticate', () => {
      if (fail) throw 'Authentication was cancelled.';
      return null;
    });
    await start();
    expect(lockScreen()).toBeNull();
    fail = true;
    act(() => fake.emit('app-lock-changed', true));
    await act(settle);
    expect(fake.argsOf('cmd_authenticate')).toHaveLength(2);
    expect(lockScreen()).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();

    act(() => fake.emit('screen-did-sleep'));
    expect(lockScreen()).toBeTruthy();
    expect(fake.argsOf('cmd_authenticate')).toHaveLength(2);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('covers the layout at once when turned on after being off since the start, and keeps its place', async () => {
    answerStart(fake, { lockEnabled: false });
    const auth = deferred<null>();
    fake.answer('cmd_authenticate', () => auth.promise);
    await start();
    expect(lockScreen()).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '+ New' }));
    fireEvent.change(screen.getByLabelText(/Full name/), { target: { value: 'Half typed' } });
    act(() => fake.emit('app-lock-changed', true));
    expect(lockScreen()).toBeTruthy();
    await act(settle);
    expect(fake.argsOf('cmd_authenticate')).toHaveLength(1);
    // The layout was loaded unlocked: the unlock does not start it over.
    await act(async () => auth.resolve(null));
    await act(settle);
    expect(lockScreen()).toBeNull();
    expect((screen.getByLabelText(/Full name/) as HTMLInputElement).value).toBe('Half typed');
  });
});
