import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { AppRoot } from '../app/AppRoot';
import { emitWindowEvent } from '../events/window';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { answerStart, makePatient, type StartOptions } from '../test/fixtures';
import { layoutTitle } from './AppLayout';

const fake = installFakeBridge();

async function start(options: StartOptions = {}) {
  answerStart(fake, options);
  render(<AppRoot />);
  await act(settle);
  await act(settle);
}

function settingsLink() {
  return screen.getByRole('link', { name: 'Settings' });
}

function press(key: string, init: KeyboardEventInit = {}) {
  act(() => {
    fireEvent.keyDown(document.activeElement ?? window, { key, ctrlKey: true, ...init });
  });
}

function newPatientFormShown() {
  return screen.queryByRole('heading', { name: 'New client' }) !== null;
}

describe('the layout', () => {
  it.each([
    ['', '', 'Tessarine'],
    ['  ', '   ', 'Tessarine'],
    ['', 'Dr. Rivera', 'Dr. Rivera'],
    ['Mountain Therapy Group', 'Dr. Rivera', 'Mountain Therapy Group'],
  ])('titles practice %j, therapist %j as %j', (practice, therapist, title) => {
    expect(layoutTitle(practice, therapist)).toBe(title);
  });

  it('reads the names again on profile-updated; a failed read keeps the last value', async () => {
    const config: Record<string, string> = { therapist_name: 'Dr. Rivera' };
    await start({ config });
    expect(screen.getByTitle('Dr. Rivera').textContent).toBe('Dr. Rivera');
    config.practice_name = 'Mountain Therapy Group';
    fake.answer('cmd_get_config', ({ key }) => {
      if (key === 'therapist_name') throw 'locked';
      return config[key as string] ?? null;
    });
    act(() => emitWindowEvent('profile-updated'));
    await act(settle);
    expect(screen.getByTitle('Mountain Therapy Group')).toBeTruthy();
    config.practice_name = '';
    act(() => emitWindowEvent('profile-updated'));
    await act(settle);
    expect(screen.getByTitle('Dr. Rivera')).toBeTruthy();
  });

  it('starts on /patients and follows the sidebar links', async () => {
    const jane = makePatient({ name: 'Jane Smith' });
    await start({ patients: [jane] });
    expect(screen.getByText('Select a client or create a new one')).toBeTruthy();
    fireEvent.click(screen.getByRole('link', { name: /Jane Smith/ }));
    await act(settle);
    expect(screen.getByRole('heading', { name: 'Jane Smith', level: 1 })).toBeTruthy();
    expect(screen.getByRole('link', { name: /Jane Smith/ }).getAttribute('aria-current')).toBe('page');
    fireEvent.click(settingsLink());
    expect(settingsLink().getAttribute('aria-current')).toBe('page');
    expect(screen.queryByText('Select a client or create a new one')).toBeNull();
  });

  it('names every shortcut with Ctrl, never the command-key sign', async () => {
    await start({ patients: [makePatient({ name: 'Jane Smith' })] });
    const shown = [
      document.body.textContent ?? '',
      ...[...document.querySelectorAll('[title], [placeholder], [aria-label]')].flatMap((e) =>
        ['title', 'placeholder', 'aria-label'].map((a) => e.getAttribute(a) ?? ''),
      ),
    ].join('\n');
    expect(shown).not.toMatch(/[⌘⌥]/);
    expect(screen.getByText('Ctrl+K')).toBeTruthy();
    expect(screen.getByPlaceholderText('Search clients… Ctrl+K')).toBeTruthy();
  });

  it('speaks of patients when the practice chose that word', async () => {
    await start({ config: { terminology: 'patient' } });
    expect(screen.getByText('Select a patient or create a new one')).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'Patients' })).toBeTruthy();
    expect(screen.getByText('New patient')).toBeTruthy();
  });

  it('opens the new-patient form from "+ New" and closes it on cancel or on leaving', async () => {
    await start();
    fireEvent.click(screen.getByRole('button', { name: '+ New' }));
    expect(newPatientFormShown()).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(newPatientFormShown()).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: '+ New' }));
    fireEvent.click(settingsLink());
    expect(newPatientFormShown()).toBe(false);
  });

  it('acts on each shortcut outside text fields, with Ctrl or the meta key', async () => {
    await start({ patients: [makePatient({ name: 'Jane Smith' })] });
    press(',', { ctrlKey: false, metaKey: true });
    expect(settingsLink().getAttribute('aria-current')).toBe('page');

    press('k');
    expect(document.activeElement).toBe(screen.getByRole('searchbox'));
    (document.activeElement as HTMLElement).blur();

    press('N');
    expect(newPatientFormShown()).toBe(true);
    (document.activeElement as HTMLElement).blur();

    press('P', { shiftKey: true });
    await act(settle);
    expect(fake.argsOf('cmd_set_privacy_mode')).toEqual([{ enabled: true }]);
    expect(screen.getByRole('link', { name: /J\.S\./ })).toBeTruthy();
    press('p', { shiftKey: true });
    await act(settle);
    expect(fake.argsOf('cmd_set_privacy_mode')).toEqual([{ enabled: true }, { enabled: false }]);

    press('n', { ctrlKey: false });
    expect(fake.calls.filter((call) => call.name === 'cmd_set_privacy_mode')).toHaveLength(2);
  });

  it('inside a text field acts only on Ctrl+,', async () => {
    await start();
    const search = screen.getByRole('searchbox');
    search.focus();
    press('n');
    press('p', { shiftKey: true });
    press('k');
    await act(settle);
    expect(newPatientFormShown()).toBe(false);
    expect(fake.argsOf('cmd_set_privacy_mode')).toEqual([]);
    press(',');
    expect(settingsLink().getAttribute('aria-current')).toBe('page');
  });

  it('suppresses the default action of a shortcut it carries out', async () => {
    await start();
    const event = new KeyboardEvent('keydown', { key: 'n', ctrlKey: true, cancelable: true });
    act(() => {
      window.dispatchEvent(event);
    });
    expect(event.defaultPrevented).toBe(true);
  });

  it('opens the feedback board in the browser on the menu item', async () => {
    fake.answer('cmd_open_url', null);
    await start();
    act(() => fake.emit('menu-give-feedback'));
    await act(settle);
    expect(fake.argsOf('cmd_open_url')).toEqual([{ url: 'https://feedback.tessarine.app' }]);
  });
});
