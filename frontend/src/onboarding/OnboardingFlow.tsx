// The first run: the agreement, a welcome, the practice profile, the on-device setup, privacy
// and the microphone, and a closing card that marks onboarding complete. Closing the window on
// the way opens a short exit survey.

import { useEffect, useRef, useState } from 'react';
import { invokeCommand } from '../api/client';
import { currentWindow } from '../api/framework';
import { eulaApi, onboardingApi } from '../api/groups';
import type { OnboardingStatus } from '../api/records';
import { EulaScreen } from '../app/EulaScreen';
import { FeedbackText, SupportChatButton } from '../layout/help';
import { DeviceSetupStep } from './DeviceSetupStep';
import { sendFunnelEvent } from './funnel';
import {
  AboutYouStep,
  isStep,
  OnboardingDoneStep,
  OnboardingProgressDots,
  PrivacyPermissionsStep,
  SplashAnimation,
  WelcomeStep,
  type Step,
} from './steps';
import './onboarding.css';

/** The longest the exit waits for its events before the window closes anyway. */
export const EXIT_WAIT_MS = 3000;

export function OnboardingFlow({ status, onComplete }: { status: OnboardingStatus; onComplete(): void }) {
  const [step, setStep] = useState<Step>('eula');
  const [splash, setSplash] = useState(true);
  const [exitOpen, setExitOpen] = useState(false);
  const lastShown = useRef<Step>('eula');
  const leaving = useRef(false);

  useEffect(() => {
    let live = true;
    eulaApi.getStatus().then(
      (answer) => {
        // A late answer still moves the flow on, but only from the agreement.
        if (live && answer && answer.needs_acceptance === false) setStep((now) => (now === 'eula' ? 'welcome' : now));
      },
      () => undefined,
    );
    invokeCommand('cmd_dev_onboarding_step').then(
      (named) => {
        if (!live || !isStep(named)) return;
        setSplash(false);
        setStep(named);
      },
      () => undefined,
    );
    let stop: (() => void) | undefined;
    currentWindow
      .onCloseRequested((request) => {
        if (leaving.current) return;
        request.preventDefault();
        setExitOpen(true);
      })
      .then(
        (unsubscribe) => {
          if (live) stop = unsubscribe;
          else unsubscribe();
        },
        () => undefined,
      );
    return () => {
      live = false;
      stop?.();
    };
  }, []);

  useEffect(() => {
    lastShown.current = step;
    void sendFunnelEvent('onboarding_step', step);
  }, [step]);

  const complete = async () => {
    leaving.current = true;
    try {
      await onboardingApi.complete();
    } catch {
      // The card stays; pressing again tries again, and closing now closes without the survey.
      return;
    }
    onComplete();
  };

  let content;
  switch (step) {
    case 'eula':
      content = <EulaScreen onAccept={() => setStep('welcome')} />;
      break;
    case 'welcome':
      content = <WelcomeStep onNext={() => setStep('about')} />;
      break;
    case 'about':
      content = <AboutYouStep onNext={() => setStep('ai')} />;
      break;
    case 'ai':
      content = <DeviceSetupStep status={status} onNext={() => setStep('privacy')} />;
      break;
    case 'privacy':
      content = <PrivacyPermissionsStep onNext={() => setStep('done')} />;
      break;
    default:
      content = <OnboardingDoneStep onFinish={() => void complete()} />;
  }

  return (
    <div className="onboarding">
      {splash ? (
        <SplashAnimation onComplete={() => setSplash(false)} />
      ) : (
        <>
          <div className="onboarding__column">
            <OnboardingProgressDots step={step} />
            {content}
          </div>
          <div className="onboarding__corner">
            <SupportChatButton />
          </div>
          {exitOpen && <ExitSurveyDialog lastShown={lastShown} leaving={leaving} />}
        </>
      )}
    </div>
  );
}

function ExitSurveyDialog({
  lastShown,
  leaving,
}: {
  lastShown: { current: Step };
  leaving: { current: boolean };
}) {
  const [text, setText] = useState('');
  const [sending, setSending] = useState(false);
  const trimmed = text.trim();

  const leave = async (withText: boolean) => {
    if (leaving.current) return;
    leaving.current = true;
    setSending(true);
    const events = [sendFunnelEvent('onboarding_exit', lastShown.current, undefined, true)];
    if (withText && trimmed !== '') {
      events.push(sendFunnelEvent('onboarding_survey', lastShown.current, trimmed, true));
    }
    let timer: number | undefined;
    await Promise.race([
      Promise.all(events),
      new Promise((resolve) => (timer = window.setTimeout(resolve, EXIT_WAIT_MS))),
    ]);
    window.clearTimeout(timer);
    try {
      await currentWindow.destroy();
    } catch (error) {
      console.error('exit survey: window destroy failed', error);
      leaving.current = false;
      setSending(false);
    }
  };

  return (
    <div className="dialog-layer">
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="exit-title">
        <h2 id="exit-title" className="dialog__title">
          Before you go
        </h2>
        <p className="muted small">
          Did something not work, or wasn't what you expected? A quick note helps us fix it. Only your note and the
          step you stopped at are sent, anonymously; your sessions never leave your device.
        </p>
        <FeedbackText
          id="exit-no-client"
          rows={3}
          label="What went wrong?"
          placeholder="What went wrong? (optional)"
          value={text}
          onChange={setText}
        />
        <div className="button-row">
          <button type="button" className="button button--secondary" disabled={sending} onClick={() => void leave(false)}>
            Close without sending
          </button>
          <button type="button" className="button button--primary" disabled={sending} onClick={() => void leave(true)}>
            {sending ? 'Sending…' : trimmed !== '' ? 'Send & close' : 'Close'}
          </button>
        </div>
      </div>
    </div>
  );
}
