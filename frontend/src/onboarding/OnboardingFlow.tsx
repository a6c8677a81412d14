// The first run: the agreement, then the closing card that marks onboarding complete. The
// steps in between (welcome, profile, on-device setup, privacy) join this flow later.

import { useEffect, useRef, useState } from 'react';
import { eulaApi, onboardingApi } from '../api/groups';
import type { OnboardingStatus } from '../api/records';
import { EulaScreen } from '../app/EulaScreen';
import { useTerminology } from '../providers/terminology';
import { TEXT } from '../texts';
import { CoverPage } from '../ui/CoverPage';

type Step = 'eula' | 'done';

export function OnboardingFlow({ onComplete }: { status: OnboardingStatus; onComplete(): void }) {
  const { fill } = useTerminology();
  const [step, setStep] = useState<Step>('eula');
  const completing = useRef(false);

  useEffect(() => {
    let live = true;
    eulaApi.getStatus().then(
      (status) => {
        if (live && status && status.needs_acceptance === false) setStep('done');
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  const finish = async () => {
    if (completing.current) return;
    completing.current = true;
    try {
      await onboardingApi.complete();
    } catch {
      // The card stays; pressing again tries again.
      completing.current = false;
      return;
    }
    onComplete();
  };

  return (
    <CoverPage>
      {step === 'eula' ? (
        <EulaScreen onAccept={() => setStep('done')} />
      ) : (
        <section className="onboarding-done" aria-labelledby="onboarding-done-heading">
          <h1 id="onboarding-done-heading" className="page-title">
            {TEXT.doneHeading}
          </h1>
          <p className="muted">{fill(TEXT.doneText)}</p>
          <button type="button" className="button button--primary button--wide" onClick={finish}>
            {TEXT.goToApp}
          </button>
        </section>
      )}
    </CoverPage>
  );
}
