// The speaker-separation model: whether it is offered here, installed, and its download.

import { useEffect, useState } from 'react';
import { invokeCommand } from '../../api/client';
import { failureText } from '../../api/failure';
import { formatBytes } from '../../api/format';
import { SPEAKER_BYTES } from '../../onboarding/deviceSetup';
import { Section, SwitchRow } from '../Section';

export function SpeakerSeparationSettings() {
  // null while checking. `standard`: the speaker models every platform has, which are all that
  // label speakers where the high-accuracy model is not offered; the onboarding installs them.
  const [state, setState] = useState<{ supported: boolean; ready: boolean; standard: boolean } | null>(null);
  const [downloading, setDownloading] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let current = true;
    const asked = (name: 'cmd_speakrs_supported' | 'cmd_speakrs_models_ready') =>
      invokeCommand(name).then(
        (answer) => answer === true,
        () => false,
      );
    const standard = invokeCommand('cmd_sherpa_models_status').then(
      (answer) => answer?.ready === true,
      () => false,
    );
    void Promise.all([asked('cmd_speakrs_supported'), asked('cmd_speakrs_models_ready'), standard]).then(
      ([supported, ready, standardReady]) => {
        if (current) setState({ supported, ready, standard: standardReady });
      },
    );
    return () => {
      current = false;
    };
  }, []);

  const download = async () => {
    setError(null);
    setDownloading(true);
    try {
      await invokeCommand('cmd_download_sherpa_models');
      if (state?.supported === false) {
        setState({ supported: false, ready: false, standard: true });
        return;
      }
      await invokeCommand('cmd_download_speakrs_models');
      setState({ supported: true, ready: true, standard: true });
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setDownloading(false);
    }
  };

  // Where the high-accuracy model is not offered, the section speaks of the models that do the
  // work here, as the onboarding does, so that the two never contradict each other.
  const standardOnly = state?.supported === false;
  const ready = standardOnly ? state.standard : state?.ready === true;
  let line = 'Checking…';
  if (state && ready) line = 'Installed and active for new sessions.';
  else if (state) line = 'Not downloaded — speaker labels use the lower-accuracy fallback.';

  return (
    <Section
      title={standardOnly ? 'Speaker separation' : 'High-accuracy speaker separation'}
      text={
        standardOnly
          ? `Labels who said what — Therapist vs. client(s) — on individual sessions as well as couples, all on your device. About ${formatBytes(SPEAKER_BYTES)}.`
          : 'Labels who said what — Therapist vs. client(s) — far more accurately than the built-in method, on individual sessions as well as couples. Runs automatically once installed, all on your device. About 370 MB.'
      }
      error={error}
    >
      <SwitchRow title="Speaker-separation model" text={line}>
        {state && ready ? (
          <span className="tag tag--small tag--green">Ready ✓</span>
        ) : (
          <button
            type="button"
            className="button button--secondary button--small"
            disabled={state === null || downloading}
            onClick={() => void download()}
          >
            {downloading ? 'Downloading…' : `Download (${standardOnly ? formatBytes(SPEAKER_BYTES) : '370 MB'})`}
          </button>
        )}
      </SwitchRow>
      {downloading && (
        <div className="settings-row">
          <div className="progress progress--sweeping">
            <div className="progress__fill" />
          </div>
          <p className="small muted">Preparing download…</p>
        </div>
      )}
    </Section>
  );
}
