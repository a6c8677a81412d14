// The cards of the first run between the agreement and the on-device setup, and after it.

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { invokeCommand } from '../api/client';
import { failureText } from '../api/failure';
import { KEY_STORAGE_TEXT, useKeyStorage } from '../settings/keyStorage';
import { notesApi } from '../api/groups';
import { RESOURCES_PAGE_URL } from '../buildSettings';
import { emitWindowEvent } from '../events/window';
import { useTerminology } from '../providers/terminology';
import { TEXT } from '../texts';
import { noteVerifiedBeforeGate } from '../app/lockVerified';
import {
  ArrowOutIcon,
  ChipIcon,
  FingerprintIcon,
  KeyIcon,
  MoonIcon,
  PadlockIcon,
  ShieldIcon,
  TickIcon,
} from '../ui/icons';

export const STEPS = ['eula', 'welcome', 'about', 'ai', 'privacy', 'done'] as const;
export type Step = (typeof STEPS)[number];

export function isStep(value: unknown): value is Step {
  return typeof value === 'string' && (STEPS as readonly string[]).includes(value);
}

/** How long the splash plays when the stylesheet reports no end of its own. */
export const SPLASH_MS = 2200;
export const SPLASH_CAP_MS = 8000;

/** The logo drawn in and faded; it ends on the animation's end, or by the clock at the latest. */
export function SplashAnimation({ onComplete }: { onComplete(): void }) {
  const done = useRef(false);
  const finish = useRef(onComplete);
  finish.current = onComplete;
  const end = () => {
    if (done.current) return;
    done.current = true;
    finish.current();
  };
  const mark = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const timer = window.setTimeout(end, Math.min(SPLASH_MS, SPLASH_CAP_MS));
    const element = mark.current;
    const ended = (event: Event) => event.target === element && end();
    element?.addEventListener('animationend', ended);
    return () => {
      window.clearTimeout(timer);
      element?.removeEventListener('animationend', ended);
    };
  }, []);
  return (
    <div className="splash" data-testid="splash">
      <div className="splash__mark" ref={mark}>
        <span className="splash__ring" />
        <span className="splash__word">Tessarine</span>
      </div>
    </div>
  );
}

export function OnboardingProgressDots({ step }: { step: Step }) {
  const at = STEPS.indexOf(step);
  return (
    <ol className="progress-dots" aria-label={`Step ${at + 1} of ${STEPS.length}`}>
      {STEPS.map((name, index) => (
        <li key={name} className={`progress-dots__dot${index <= at ? ' progress-dots__dot--reached' : ''}`} />
      ))}
    </ol>
  );
}

function FeatureCard({ lines }: { lines: [ReactNode, string][] }) {
  return (
    <ul className="feature-card">
      {lines.map(([icon, text]) => (
        <li key={text} className="feature-card__line">
          <span className="feature-card__icon">{icon}</span>
          <span>{text}</span>
        </li>
      ))}
    </ul>
  );
}

export function WelcomeStep({ onNext }: { onNext(): void }) {
  // The keychain is claimed only where the key really is under it.
  const keyStorage = useKeyStorage();
  const plainKey = keyStorage === 'plain';
  return (
    <section className="onboarding-step onboarding-step--centred" aria-labelledby="welcome-heading">
      <h1 id="welcome-heading" className="onboarding-title onboarding-title--large">
        Welcome to Tessarine
      </h1>
      <p className="muted">Your AI therapy notes assistant — built for clinicians who take privacy seriously.</p>
      <FeatureCard
        lines={[
          // Usage events and feedback do reach the maker, so the claim is about what is recorded.
          [<ShieldIcon key="s" />, 'Your recordings, transcripts and notes stay on your device. No cloud storage.'],
          [
            <KeyIcon key="k" />,
            plainKey
              ? KEY_STORAGE_TEXT.welcomePlain
              : 'Sessions are encrypted at rest using your OS keychain.',
          ],
          [<ChipIcon key="c" />, 'AI runs locally — your transcripts never leave the device.'],
        ]}
      />
      <button type="button" className="button button--primary button--wide" onClick={onNext}>
        Let's get started
      </button>
    </section>
  );
}

export const MODALITIES = [
  ['cbt', 'CBT', 'Cognitive Behavioral Therapy'],
  ['dbt', 'DBT', 'Dialectical Behavior Therapy'],
  ['act', 'ACT', 'Acceptance and Commitment Therapy'],
  ['psychodynamic', 'Psychodynamic', 'Insight-oriented, exploring patterns and history'],
  ['person-centered', 'Person-Centered', 'Humanistic, client-led'],
  ['integrative', 'Integrative', 'Draws from multiple modalities'],
  ['emdr', 'EMDR', 'Trauma-focused reprocessing'],
  ['eft', 'EFT (Couples)', 'Emotionally Focused Therapy — attachment-based couples work'],
  ['gottman', 'Gottman Method (Couples)', 'Research-based couples therapy'],
  ['other', 'Other', 'Another approach not listed'],
] as const;

/** Toggles one modality; the last chosen one cannot be taken away. Order is the order of choosing. */
export function toggleModality(chosen: string[], value: string): string[] {
  if (!chosen.includes(value)) return [...chosen, value];
  return chosen.length === 1 ? chosen : chosen.filter((entry) => entry !== value);
}

export function AboutYouStep({ onNext }: { onNext(): void }) {
  const [name, setName] = useState('');
  const [practice, setPractice] = useState('');
  const [licence, setLicence] = useState('');
  const [chosen, setChosen] = useState<string[]>(['cbt']);
  const [saving, setSaving] = useState(false);

  const save = async () => {
    if (name.trim() === '' || saving) return;
    setSaving(true);
    try {
      await invokeCommand('cmd_set_config', { key: 'therapist_name', value: name.trim() });
      await invokeCommand('cmd_set_config', { key: 'practice_name', value: practice.trim() });
      await invokeCommand('cmd_set_config', { key: 'license_number', value: licence.trim() });
      emitWindowEvent('profile-updated');
    } catch {
      // A failed save is silent; the profile can be completed in Settings.
    }
    await notesApi.setModality(chosen.join(',')).catch(() => undefined);
    setSaving(false);
    onNext();
  };

  return (
    <section className="onboarding-step" aria-labelledby="about-heading">
      <h1 id="about-heading" className="onboarding-title">
        Tell us about you
      </h1>
      <p className="muted">
        Your name appears in the app. Everything here is used only on the notes you export and never leaves this
        device. You can edit it later in Settings.
      </p>
      <div className="onboarding-card">
        <div className="field">
          <label htmlFor="about-name">
            Your name <span className="field__required">*</span>
          </label>
          <input
            id="about-name"
            autoFocus
            placeholder="Dr. Jane Rivera, PsyD"
            value={name}
            onChange={(event) => setName(event.target.value)}
          />
        </div>
        <div className="field">
          <label htmlFor="about-practice">
            Practice name <span className="field__optional">(optional)</span>
          </label>
          <input
            id="about-practice"
            placeholder="Mountain Therapy Group"
            aria-describedby="about-practice-help"
            value={practice}
            onChange={(event) => setPractice(event.target.value)}
          />
          <p id="about-practice-help" className="small muted">
            If set, this appears at the top of the sidebar instead of your name.
          </p>
        </div>
        <div className="field">
          <label htmlFor="about-licence">
            License number <span className="field__optional">(optional)</span>
          </label>
          <input
            id="about-licence"
            placeholder="LCSW 12345"
            aria-describedby="about-licence-help"
            value={licence}
            onChange={(event) => setLicence(event.target.value)}
          />
          <p id="about-licence-help" className="small muted">
            Appears on exported notes only when you include the counselor line in the note header.
          </p>
        </div>
      </div>
      <h2 className="onboarding-subtitle">Your practice approach</h2>
      <p className="muted small">
        This is your default for new clients and shapes the clinical language in your generated notes. You can change
        it later in Settings, or set a different approach for any individual client on their page.
      </p>
      <div className="modality-grid">
        {MODALITIES.map(([value, label, description]) => {
          const on = chosen.includes(value);
          return (
            <label key={value} className={`modality-card${on ? ' modality-card--chosen' : ''}`}>
              <input type="checkbox" checked={on} onChange={() => setChosen((now) => toggleModality(now, value))} />
              <span className="modality-card__box" aria-hidden="true">
                {on && <TickIcon size={12} />}
              </span>
              <span>
                <span className="modality-card__label">{label}</span>
                <span className="modality-card__description small muted">{description}</span>
              </span>
            </label>
          );
        })}
      </div>
      <button
        type="button"
        className="button button--primary button--wide"
        disabled={name.trim() === '' || saving}
        onClick={() => void save()}
      >
        {saving ? TEXT.saving : TEXT.continue}
      </button>
    </section>
  );
}

type MicState = 'undetermined' | 'granted' | 'denied' | string;

/**
 * Privacy and the microphone. Where the system sign-in can verify the user, continuing asks for
 * the first verification and turns the app lock on; where it cannot, the card says so instead of
 * promising a lock.
 */
export function PrivacyPermissionsStep({ onNext }: { onNext(): void }) {
  const { fill } = useTerminology();
  const [mic, setMic] = useState<MicState | null>(null);
  const [lockAvailable, setLockAvailable] = useState<boolean | null>(null);
  const [verifying, setVerifying] = useState(false);
  const [lockError, setLockError] = useState<string | null>(null);
  const poll = useRef<number | undefined>(undefined);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    invokeCommand('cmd_mic_permission_status').then(
      (state) => live.current && setMic(state),
      () => undefined,
    );
    invokeCommand('cmd_check_auth_availability').then(
      (available) => live.current && setLockAvailable(available === true),
      () => live.current && setLockAvailable(false),
    );
    return () => {
      live.current = false;
      window.clearInterval(poll.current);
    };
  }, []);

  const allowMic = async () => {
    await invokeCommand('cmd_request_mic_permission').catch(() => undefined);
    window.clearInterval(poll.current);
    let asks = 0;
    poll.current = window.setInterval(() => {
      asks += 1;
      const last = asks >= 120;
      if (last) window.clearInterval(poll.current);
      invokeCommand('cmd_mic_permission_status')
        .catch(() => 'undetermined')
        .then((state) => {
          if (!live.current) return;
          if (state !== 'undetermined' || last) {
            window.clearInterval(poll.current);
            setMic(state);
          }
        });
    }, 1000);
  };

  const next = async () => {
    if (!lockAvailable) {
      onNext();
      return;
    }
    setVerifying(true);
    setLockError(null);
    try {
      await invokeCommand('cmd_authenticate');
      await invokeCommand('cmd_set_app_lock_enabled', { enabled: true });
      noteVerifiedBeforeGate();
      if (live.current) onNext();
    } catch (failure) {
      if (live.current) setLockError(failureText(failure));
    } finally {
      if (live.current) setVerifying(false);
    }
  };

  const granted = mic === 'granted';
  return (
    <section className="onboarding-step onboarding-step--centred" aria-labelledby="privacy-heading">
      <span className="onboarding-badge">
        <PadlockIcon />
      </span>
      <h1 id="privacy-heading" className="onboarding-title">
        Privacy &amp; permissions
      </h1>
      {lockAvailable === false ? (
        <p className="muted">
          {fill(
            "App lock isn't available on this computer: there is no system sign-in Tessarine can check. Keep your {client} data safe by locking your computer when you step away.",
          )}
        </p>
      ) : (
        <>
          <p className="muted">{fill('Tessarine locks itself to protect {client} data whenever you step away.')}</p>
          <FeatureCard
            lines={[
              [<FingerprintIcon key="f" />, 'Unlock with biometrics or your system password.'],
              [<MoonIcon key="m" />, 'Locks automatically when your screen goes to sleep.'],
              [<PadlockIcon key="p" size={20} />, 'Locks on every launch — your notes stay private.'],
            ]}
          />
        </>
      )}
      <div className="onboarding-card onboarding-card--left">
        <h2 className="onboarding-card__heading">Your microphone</h2>
        <p className="small muted">Tessarine records sessions from your microphone.</p>
        {granted ? (
          <p className="mic-allowed">✓ Allowed</p>
        ) : mic === null || mic === 'undetermined' ? (
          <button type="button" className="button button--secondary button--wide" onClick={() => void allowMic()}>
            Allow microphone
          </button>
        ) : (
          <p className="small error-text">Microphone access is off. You can allow it later in your system settings.</p>
        )}
      </div>
      {lockAvailable === true && (
        <p className="small muted">When you continue, you'll be asked to authenticate for the first time.</p>
      )}
      {lockError && (
        <p className="error-box" role="alert">
          {lockError}
        </p>
      )}
      <button
        type="button"
        className={`button button--wide ${granted ? 'button--primary' : 'button--secondary'}`}
        disabled={lockAvailable === null || verifying}
        onClick={() => void next()}
      >
        {verifying ? TEXT.authenticating : TEXT.continue}
      </button>
      {lockError && (
        <button type="button" className="link-button" onClick={onNext}>
          Continue without the app lock (turn it on later in Settings)
        </button>
      )}
    </section>
  );
}

export function ResourcesCard() {
  const shown = RESOURCES_PAGE_URL.replace(/^https?:\/\//, '');
  return (
    <div className="resources">
      <p className="small muted">
        Before your first session, see sample consent forms and tips for talking to clients about recording.
      </p>
      <button
        type="button"
        className="resources__card"
        onClick={() => invokeCommand('cmd_open_url', { url: RESOURCES_PAGE_URL }).catch(() => undefined)}
      >
        <span>
          <span className="resources__title">Visit resources</span>
          <span className="small muted resources__address">{shown}</span>
        </span>
        <ArrowOutIcon />
      </button>
      <p className="small muted">Opens in your default browser. You can also find this in Settings → Account.</p>
    </div>
  );
}

export function OnboardingDoneStep({ onFinish }: { onFinish(): void }) {
  const { fill } = useTerminology();
  return (
    <section className="onboarding-step onboarding-step--centred" aria-labelledby="done-heading">
      <h1 id="done-heading" className="onboarding-title onboarding-title--large">
        {TEXT.doneHeading}
      </h1>
      <p className="muted">{fill(TEXT.doneText)}</p>
      <ResourcesCard />
      <button type="button" className="button button--primary button--wide" onClick={onFinish}>
        {TEXT.goToApp}
      </button>
    </section>
  );
}
