// Decides what the window shows from start-up to the main layout: exactly one of the blank
// loading screen, the database error, the onboarding, the agreement, the notes-model update
// and the main application. The decision is taken again as each answer arrives. Once onboarding
// is done, the agreement and the model update sit under the app lock with the main application:
// while locked the back end refuses their writes, so the lock screen covers them too.

import { useEffect, useState } from 'react';
import { invokeCommand } from '../api/client';
import type { EulaStatus, OnboardingStatus } from '../api/records';
import { AppLayout } from '../layout/AppLayout';
import { NetworkProvider } from '../layout/network';
import { OnboardingFlow } from '../onboarding/OnboardingFlow';
import { PrivacyProvider } from '../providers/privacy';
import { RecordingProvider } from '../providers/sessionPanel';
import { MemoryRouter } from '../router/router';
import { CoverPage } from '../ui/CoverPage';
import { AppLockGate } from './AppLockGate';
import { DatabaseErrorScreen } from './DatabaseErrorScreen';
import { EulaScreen } from './EulaScreen';
import { LoadingScreen } from './LoadingScreen';
import { ModelUpdateScreen } from './ModelUpdateScreen';

const NOT_ONBOARDED: OnboardingStatus = {
  completed: false,
  has_whisper_model: false,
  llama_ready: false,
  has_llama_model: false,
};

export function MainApplication() {
  return (
    <PrivacyProvider>
      <NetworkProvider>
        <RecordingProvider>
          <MemoryRouter>
            <AppLayout />
          </MemoryRouter>
        </RecordingProvider>
      </NetworkProvider>
    </PrivacyProvider>
  );
}

export function AppGate() {
  const [onboarding, setOnboarding] = useState<OnboardingStatus>();
  const [dbError, setDbError] = useState<string | null>();
  const [needsModelUpdate, setNeedsModelUpdate] = useState<boolean>();
  const [eula, setEula] = useState<EulaStatus | null>();

  useEffect(() => {
    let live = true;
    invokeCommand('cmd_get_onboarding_status').then(
      (status) => live && setOnboarding(status ?? NOT_ONBOARDED),
      () => live && setOnboarding(NOT_ONBOARDED),
    );
    invokeCommand('cmd_get_db_setup_error').then(
      (error) => live && setDbError(error ?? null),
      () => live && setDbError(null),
    );
    return () => {
      live = false;
    };
  }, []);

  const onboarded = onboarding?.completed === true;

  useEffect(() => {
    if (!onboarded) return;
    let live = true;
    invokeCommand('cmd_needs_model_update').then(
      (needed) => live && setNeedsModelUpdate(needed === true),
      () => live && setNeedsModelUpdate(false),
    );
    invokeCommand('cmd_get_eula_status').then(
      (status) => live && setEula(status ?? null),
      () => live && setEula(null),
    );
    return () => {
      live = false;
    };
  }, [onboarded]);

  if (onboarding === undefined || dbError === undefined) return <LoadingScreen />;
  if (dbError) return <DatabaseErrorScreen error={dbError} />;
  if (!onboarding.completed) {
    return (
      <OnboardingFlow
        status={onboarding}
        onComplete={() => setOnboarding((status) => ({ ...(status ?? NOT_ONBOARDED), completed: true }))}
      />
    );
  }
  return <AppLockGate>{afterOnboarding()}</AppLockGate>;

  function afterOnboarding() {
    if (eula?.needs_acceptance === true) {
      return (
        <CoverPage>
          <EulaScreen onAccept={() => setEula((status) => status && { ...status, needs_acceptance: false })} />
        </CoverPage>
      );
    }
    if (needsModelUpdate === undefined) return <LoadingScreen />;
    if (needsModelUpdate) {
      return (
        <CoverPage>
          <ModelUpdateScreen onComplete={() => setNeedsModelUpdate(false)} />
        </CoverPage>
      );
    }
    return <MainApplication />;
  }
}
