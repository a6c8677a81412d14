import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { NetworkProvider, NetworkStatusStrip, useNetwork } from '../layout/network';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { deferred } from '../test/fixtures';
import { UpdatePrompt } from './UpdatePrompt';
import { resetTelemetryHeaders } from './updateCheck';

const panel = vi.hoisted(() => ({ open: false }));
vi.mock('../providers/sessionPanel', () => ({ useRecording: () => ({ panelOpen: panel.open }) }));

const fake = installFakeBridge();

const SEVEN = ['**Faster notes**', ...[1, 2, 3, 4, 5, 6, 7].map((n) => `- Change ${n}`)].join('\n');

function offer(version: string, body: string | null = SEVEN) {
  return { available: true, version, currentVersion: '1.4.0', date: null, body };
}

function CheckButton() {
  const { requestOneTimeCheck } = useNetwork();
  return <button onClick={requestOneTimeCheck}>check</button>;
}

function show() {
  return render(
    <NetworkProvider>
      <CheckButton />
      <UpdatePrompt />
      <NetworkStatusStrip />
    </NetworkProvider>,
  );
}

async function flush() {
  await act(async () => {
    await settle();
    await settle();
  });
}

beforeEach(() => {
  resetTelemetryHeaders();
  window.localStorage.clear();
  panel.open = false;
  fake
    .answer('cmd_telemetry_enabled', false)
    .answer('cmd_record_network_access', null)
    .answer('cmd_get_app_version', '1.4.0')
    .answer('cmd_get_activity_snapshot', { recording: null, transcribing: [] })
    .answer('cmd_recording_will_pause_note_gen', false)
    .answer('shell_update_check', offer('1.5.0'))
    .answer('shell_update_download_and_install', null)
    .answer('shell_restart', null);
});

afterEach(() => vi.useRealTimers());

describe('the update prompt', () => {
  it('shows the notes title, five highlights and how many more there are', async () => {
    show();
    await flush();
    expect(screen.getByRole('heading').textContent).toBe('Tessarine 1.5.0 is here');
    expect(screen.getByText('Faster notes')).toBeTruthy();
    expect(screen.getAllByRole('listitem').map((li) => li.textContent)).toEqual([
      'Change 1', 'Change 2', 'Change 3', 'Change 4', 'Change 5',
    ]);
    expect(screen.getByText('+ 2 more — full notes in Settings after updating')).toBeTruthy();
    expect(fake.calls.find((c) => c.name === 'cmd_record_network_access')?.args).toEqual({
      service: 'Application Updates',
    });
  });

  it('draws no notes box for notes without a title or dash lines', async () => {
    fake.answer('shell_update_check', offer('1.5.0', 'Bug fixes and more.'));
    const { container } = show();
    await flush();
    expect(screen.getByText('Update now')).toBeTruthy();
    expect(container.querySelector('.update-prompt__notes')).toBeNull();
  });

  it('turns into the banner after Later, and stays the banner after the second Later', async () => {
    const first = show();
    await flush();
    fireEvent.click(screen.getByText('Later'));
    expect(screen.getByText('Update available — v1.5.0')).toBeTruthy();
    first.unmount();

    const second = show(); // a reload: the prompt is back after one Later
    await flush();
    fireEvent.click(screen.getByText('Later'));
    second.unmount();

    show();
    await flush();
    expect(screen.queryByText('Update now')).toBeNull();
    expect(screen.getByText('Install & restart')).toBeTruthy();
    expect(window.localStorage.getItem('update-modal-dismissed:1.5.0')).toBe('2');
  });

  it('shows the banner while the session panel is open', async () => {
    panel.open = true;
    show();
    await flush();
    expect(screen.getByText('Update available — v1.5.0')).toBeTruthy();
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('installs the offered version and relaunches', async () => {
    show();
    await flush();
    fireEvent.click(screen.getByText('Update now'));
    await flush();
    const names = fake.calls.map((c) => c.name);
    expect(fake.calls.find((c) => c.name === 'shell_update_download_and_install')?.args).toEqual({ version: '1.5.0' });
    expect(names.indexOf('shell_restart')).toBeGreaterThan(names.indexOf('shell_update_download_and_install'));
  });

  it('a second press while the first install is still under way starts nothing more', async () => {
    const snapshot = deferred<{ recording: null; transcribing: string[] }>();
    fake.answer('cmd_get_activity_snapshot', () => snapshot.promise);
    show();
    await flush();
    fireEvent.click(screen.getByText('Update now'));
    fireEvent.click(screen.getByText('Update now'));
    snapshot.resolve({ recording: null, transcribing: [] });
    await flush();
    expect(fake.calls.filter((c) => c.name === 'shell_update_download_and_install')).toHaveLength(1);
    expect(fake.calls.filter((c) => c.name === 'cmd_get_activity_snapshot')).toHaveLength(1);
  });

  it('says the install failed when the package is refused, and relaunches nothing', async () => {
    fake.answer('shell_update_download_and_install', () => {
      throw "The update's signature does not match its package.";
    });
    show();
    await flush();
    fireEvent.click(screen.getByText('Update now'));
    await flush();
    expect(screen.getByText('Update failed — please quit and reopen Tessarine to try again.')).toBeTruthy();
    expect(screen.getByText('Update now')).toBeTruthy();
    expect(fake.calls.some((c) => c.name === 'shell_restart')).toBe(false);
  });

  it('offers the newer version found at install instead of installing the old one', async () => {
    show();
    await flush();
    fake.answer('shell_update_check', offer('1.6.0'));
    fireEvent.click(screen.getByText('Update now'));
    await flush();
    expect(screen.getByRole('heading').textContent).toBe('Tessarine 1.6.0 is here');
    expect(fake.calls.some((c) => c.name === 'shell_update_download_and_install')).toBe(false);
  });

  it.each([
    ['a recording', { recording: { session_id: 's1' }, transcribing: [] }, false, 'the recording'],
    ['a transcription', { recording: null, transcribing: ['s2'] }, false, 'the transcription'],
    ['the note queue', { recording: null, transcribing: [] }, true, 'the notes being written'],
  ])('asks before installing during %s and installs nothing when told to wait', async (_what, snapshot, notes, work) => {
    fake
      .answer('cmd_get_activity_snapshot', snapshot)
      .answer('cmd_recording_will_pause_note_gen', notes)
      .answer('shell_message_dialog', 'Wait');
    show();
    await flush();
    fireEvent.click(screen.getByText('Update now'));
    await flush();
    const asked = fake.calls.find((c) => c.name === 'shell_message_dialog');
    expect(String(asked?.args.message)).toContain(work);
    expect(fake.calls.some((c) => c.name === 'shell_update_download_and_install')).toBe(false);

    fake.answer('shell_message_dialog', 'Install anyway');
    fireEvent.click(screen.getByText('Update now'));
    await flush();
    expect(fake.calls.some((c) => c.name === 'shell_update_download_and_install')).toBe(true);
  });

  it('sends the usage headers only when telemetry is on', async () => {
    fake
      .answer('cmd_telemetry_enabled', true)
      .answer('cmd_get_install_id', 'install-1')
      .answer('cmd_get_ping_metadata', { platform: 'linux', app_version: '1.4.0', system: { cores: 4 } });
    show();
    await flush();
    expect(fake.calls.find((c) => c.name === 'shell_update_check')?.args).toEqual({
      headers: {
        'X-Tessarine-Install-Id': 'install-1',
        'X-Tessarine-Platform': 'linux',
        'X-Tessarine-Version': '1.4.0',
        'X-Tessarine-System': '{"cores":4}',
      },
    });
  });
});

describe('the manual check', () => {
  it.each([
    ['nothing newer', null, "You're up to date — Tessarine 1.4.0 is the latest version."],
    ['a failed check', 'fail', "Couldn't check for updates — you may be offline. Try again in a moment."],
    ['a build without updates', 'off', 'Updates are turned off in this build.'],
  ])('%s: the checking label for 1.5 s, then the message for 4 s', async (_what, answer, message) => {
    fake.answer('shell_update_check', () => {
      if (answer === 'fail') throw 'The update server cannot be reached.';
      if (answer === 'off') throw 'Updates are turned off in this build.';
      return answer;
    });
    vi.useFakeTimers();
    show();
    await flush();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1600);
    });
    expect(screen.queryByRole('status')).toBeNull();
    fireEvent.click(screen.getByText('check'));
    await flush();
    expect(screen.getByRole('status').textContent).toBe('Online — checking for updates…');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1400);
    });
    expect(screen.getByRole('status').textContent).toBe('Online — checking for updates…');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(200);
    });
    expect(screen.getByRole('status').textContent).toBe(message);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(4000);
    });
    expect(screen.queryByRole('status')).toBeNull();
    const logged = fake.calls.some((c) => c.name === 'cmd_record_network_access');
    expect(logged).toBe(answer === null);
  });
});
