import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { TerminologyProvider } from '../providers/terminology';
import { settle, useFakeBridge } from '../test/fakeBridge';
import { EULA_ACCEPTED, EULA_NEEDED } from '../test/fixtures';
import { OnboardingFlow } from './OnboardingFlow';
import { SPLASH_MS } from './steps';

const fake = useFakeBridge();

const STATUS = { completed: false, has_whisper_model: true, llama_ready: true, has_llama_model: true };

function answerFlow({ eula = EULA_ACCEPTED, devStep = null as string | null, authAvailable = true } = {}) {
  fake
    .answer('cmd_get_eula_status', eula)
    .answer('cmd_get_eula_text', '# Agreement')
    .answer('cmd_accept_eula', EULA_ACCEPTED)
    .answer('cmd_dev_onboarding_step', devStep)
    .answer('cmd_send_funnel_event', null)
    .answer('cmd_get_config', null)
    .answer('cmd_set_config', null)
    .answer('cmd_get_terminology', 'client')
    .answer('cmd_set_modality', null)
    .answer('cmd_mic_permission_status', 'granted')
    .answer('cmd_check_auth_availability', authAvailable)
    .answer('cmd_authenticate', null)
    .answer('cmd_set_app_lock_enabled', null)
    .answer('cmd_complete_onboarding', null)
    .answer('cmd_get_notes_model_status', null)
    .answer('cmd_free_disk_space', 1e11)
    .answer('cmd_speakrs_supported', false)
    .answer('cmd_sherpa_models_status', { segmentation_ready: true, embedding_ready: true, ready: true })
    .answer('shell_window_intercept_close', null)
    .answer('shell_window_destroy', null);
}

async function show() {
  const onComplete = vi.fn();
  const view = render(
    <TerminologyProvider>
      <OnboardingFlow status={STATUS} onComplete={onComplete} />
    </TerminologyProvider>,
  );
  await act(settle);
  return { ...view, onComplete };
}

async function press(name: string | RegExp) {
  fireEvent.click(screen.getByRole('button', { name }));
  await act(async () => {
    await settle();
    await settle();
  });
}

async function endSplash() {
  fireEvent.animationEnd(screen.getByTestId('splash').firstElementChild as Element);
  await act(settle);
}

function funnel() {
  return fake.argsOf('cmd_send_funnel_event').map((args) => [args.stage, args.step, args.survey]);
}

describe('the first run', () => {
  it('plays the splash, then goes from an accepted agreement to the welcome card', async () => {
    answerFlow();
    await show();
    expect(screen.getByTestId('splash')).toBeTruthy();
    await endSplash();
    expect(screen.getByRole('heading', { name: 'Welcome to Tessarine' })).toBeTruthy();
    expect(funnel()).toEqual([
      ['onboarding_step', 'eula', undefined],
      ['onboarding_step', 'welcome', undefined],
    ]);
  });

  it.each([
    ['protected', 'Sessions are encrypted at rest using your OS keychain.'],
    [
      'plain',
      'Sessions are encrypted on this computer, and only your account on it can open them. Settings → Privacy & Security shows how to protect them further.',
    ],
  ])('the welcome card claims the keychain only for a %s key', async (storage, line) => {
    answerFlow();
    fake.answer('cmd_get_key_storage', storage);
    await show();
    await endSplash();
    await act(settle);
    expect(screen.getByText(line)).toBeTruthy();
    if (storage === 'plain') expect(screen.queryByText(/using your OS keychain/)).toBeNull();
  });

  it('gives way to the steps by the clock when the animation never reports its end', async () => {
    vi.useFakeTimers();
    try {
      answerFlow({ eula: EULA_NEEDED });
      await show();
      await act(async () => {
        vi.advanceTimersByTime(2000);
        await settle();
      });
      expect(screen.getByTestId('splash')).toBeTruthy();
      await act(async () => {
        vi.advanceTimersByTime(SPLASH_MS);
        await settle();
      });
      expect(screen.queryByTestId('splash')).toBeNull();
      expect(screen.getByRole('heading', { name: 'End User License Agreement' })).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });

  it('walks every step in order and completes once', async () => {
    answerFlow({ eula: EULA_NEEDED });
    const { onComplete } = await show();
    await endSplash();
    fireEvent.click(screen.getByRole('checkbox'));
    await press('Accept & continue');
    await press("Let's get started");
    fireEvent.change(screen.getByLabelText(/Your name/), { target: { value: '  Dr. Ana Ruiz  ' } });
    await press('Continue');
    // Nothing is missing on this device: the setup goes straight to its closing page.
    expect(screen.getByRole('heading', { name: 'Your device is ready' })).toBeTruthy();
    await press('Continue');
    expect(screen.getByRole('heading', { name: 'Privacy & permissions' })).toBeTruthy();
    expect(screen.getByText('✓ Allowed')).toBeTruthy();
    await press('Continue');
    await press('Go to Tessarine');
    expect(onComplete).toHaveBeenCalledTimes(1);
    expect(funnel().map((event) => event[1])).toEqual(['eula', 'welcome', 'about', 'ai', 'privacy', 'done']);
  });

  it('keeps the promised app lock: the first verification turns it on', async () => {
    answerFlow({ devStep: 'privacy' });
    await show();
    expect(screen.getByText("When you continue, you'll be asked to authenticate for the first time.")).toBeTruthy();
    await press('Continue');
    expect(fake.argsOf('cmd_authenticate')).toHaveLength(1);
    expect(fake.argsOf('cmd_set_app_lock_enabled')).toEqual([{ enabled: true }]);
    expect(screen.getByRole('heading', { name: "You're all set" })).toBeTruthy();
  });

  it('stays on privacy when the verification fails, offering to go on without the lock', async () => {
    answerFlow({ devStep: 'privacy' });
    fake.answer('cmd_authenticate', () => {
      throw 'Authentication was cancelled.';
    });
    await show();
    await press('Continue');
    expect(screen.getByRole('alert').textContent).toBe('Authentication was cancelled.');
    expect(fake.argsOf('cmd_set_app_lock_enabled')).toEqual([]);
    await press(/Continue without the app lock/);
    expect(screen.getByRole('heading', { name: "You're all set" })).toBeTruthy();
  });

  it('promises no lock where the system sign-in cannot verify', async () => {
    answerFlow({ devStep: 'privacy', authAvailable: false });
    await show();
    expect(screen.getByText(/App lock isn't available on this computer/)).toBeTruthy();
    expect(screen.queryByText(/Locks on every launch/)).toBeNull();
    expect(screen.queryByText(/asked to authenticate/)).toBeNull();
    await press('Continue');
    expect(fake.argsOf('cmd_authenticate')).toEqual([]);
    expect(fake.argsOf('cmd_set_app_lock_enabled')).toEqual([]);
  });
});

describe('the practice profile', () => {
  it('needs a name that is not only blanks, and stores the fields trimmed', async () => {
    answerFlow({ devStep: 'about' });
    const heard = vi.fn();
    window.addEventListener('profile-updated', heard);
    await show();
    const next = screen.getByRole('button', { name: 'Continue' }) as HTMLButtonElement;
    fireEvent.change(screen.getByLabelText(/Your name/), { target: { value: '   ' } });
    expect(next.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText(/Your name/), { target: { value: ' Sam Lee ' } });
    fireEvent.change(screen.getByLabelText(/License number/), { target: { value: ' LCSW 9 ' } });
    await press('Continue');
    window.removeEventListener('profile-updated', heard);
    expect(fake.argsOf('cmd_set_config')).toEqual([
      { key: 'therapist_name', value: 'Sam Lee' },
      { key: 'practice_name', value: '' },
      { key: 'license_number', value: 'LCSW 9' },
    ]);
    expect(heard).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['unticking the only choice keeps it', ['CBT'], 'cbt'],
    ['choosing DBT and unticking CBT', ['DBT', 'CBT'], 'dbt'],
    ['choosing EMDR after the preset', ['EMDR'], 'cbt,emdr'],
    ['the order of choosing', ['Other', 'ACT'], 'cbt,other,act'],
  ])('stores the approaches: %s', async (_, clicks, stored) => {
    answerFlow({ devStep: 'about' });
    await show();
    fireEvent.change(screen.getByLabelText(/Your name/), { target: { value: 'Sam' } });
    for (const label of clicks) fireEvent.click(screen.getByRole('checkbox', { name: new RegExp(`^${label}`) }));
    await press('Continue');
    expect(fake.argsOf('cmd_set_modality')).toEqual([{ modality: stored }]);
  });

  it('goes on after a failed profile save without raising the update', async () => {
    answerFlow({ devStep: 'about' });
    fake.answer('cmd_set_config', ({ key }) => {
      if (key === 'practice_name') throw 'disk full';
      return null;
    });
    await show();
    fireEvent.change(screen.getByLabelText(/Your name/), { target: { value: 'Sam' } });
    await press('Continue');
    expect(fake.argsOf('cmd_set_config').map((args) => args.key)).toEqual(['therapist_name', 'practice_name']);
    expect(fake.argsOf('cmd_set_modality')).toHaveLength(1);
    expect(screen.queryByRole('heading', { name: 'Tell us about you' })).toBeNull();
  });
});

describe('the exit survey', () => {
  async function requestClose() {
    await act(async () => {
      fake.emit('window-close-requested');
      await settle();
    });
  }

  it.each([
    ['an empty survey through Close', '', 'Close', [['onboarding_exit', 'welcome', undefined]]],
    ['text through Send & close', '  the download stalled ', 'Send & close', [
      ['onboarding_exit', 'welcome', undefined],
      ['onboarding_survey', 'welcome', 'the download stalled'],
    ]],
    ['text through Close without sending', 'x', 'Close without sending', [['onboarding_exit', 'welcome', undefined]]],
  ])('%s', async (_, text, button, events) => {
    answerFlow({ devStep: 'welcome' });
    await show();
    await requestClose();
    expect(screen.getByText("Please don't include client names or any client information.")).toBeTruthy();
    expect(fake.argsOf('shell_window_destroy')).toEqual([]);
    fireEvent.change(screen.getByLabelText('What went wrong?'), { target: { value: text } });
    await press(button);
    expect(funnel().slice(2)).toEqual(events);
    expect(fake.argsOf('cmd_send_funnel_event').slice(2).every((args) => args.awaitDelivery === true)).toBe(true);
    expect(fake.argsOf('shell_window_destroy')).toHaveLength(1);
  });

  it('closes within the wait even when the events never answer', async () => {
    vi.useFakeTimers();
    try {
      answerFlow({ devStep: 'welcome' });
      fake.answer('cmd_send_funnel_event', ({ stage }) => (stage === 'onboarding_step' ? null : new Promise(() => undefined)));
      await show();
      await requestClose();
      fireEvent.click(screen.getByRole('button', { name: 'Close' }));
      await act(settle);
      expect(screen.getByRole('button', { name: 'Sending…' })).toBeTruthy();
      expect(fake.argsOf('shell_window_destroy')).toEqual([]);
      await act(async () => {
        vi.advanceTimersByTime(3000);
        await settle();
      });
      expect(fake.argsOf('shell_window_destroy')).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it('never opens once "Go to Tessarine" was pressed, even when completing failed', async () => {
    answerFlow({ devStep: 'done' });
    fake.answer('cmd_complete_onboarding', () => {
      throw 'database locked';
    });
    const { onComplete } = await show();
    await press('Go to Tessarine');
    expect(onComplete).not.toHaveBeenCalled();
    await requestClose();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(fake.argsOf('shell_window_destroy')).toHaveLength(1);
  });
});
