// The account tab's link to the maker's resources, and the developer tab's read-only views.

import { useEffect, useState } from 'react';
import { invokeCommand } from '../api/client';
import { failureText } from '../api/failure';
import { RESOURCES_PAGE_URL } from '../webAddresses';
import { Section } from './Section';

export function ResourcesSettings() {
  return (
    <Section title="Resources" text="Sample consent forms and tips for talking to clients about recording.">
      <button
        type="button"
        className="settings-row resource-link"
        onClick={() => invokeCommand('cmd_open_url', { url: RESOURCES_PAGE_URL }).catch(() => undefined)}
      >
        <span>
          <span className="choice-row__label">Visit resources page</span>
          <br />
          <span className="small muted">{RESOURCES_PAGE_URL.replace(/^https?:\/\//, '')}</span>
        </span>
        <span aria-hidden="true">↗</span>
      </button>
    </Section>
  );
}

export function TelemetrySettings() {
  const [channel, setChannel] = useState<string | null>(null);
  const [live, setLive] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let current = true;
    Promise.all([invokeCommand('cmd_get_build_channel'), invokeCommand('cmd_telemetry_enabled')]).then(
      ([name, on]) => {
        if (!current) return;
        setChannel(name);
        setLive(on);
      },
      (failure) => current && setError(failureText(failure)),
    );
    return () => {
      current = false;
    };
  }, []);
  return (
    <Section
      title="Telemetry"
      text="Whether this build sends its anonymous usage events (update check, onboarding funnel, note milestones). You can turn them off under Privacy & Security."
      error={error}
    >
      <div className="settings-row">
        <p>
          Build channel: <span className="mono small">{channel ?? '…'}</span>
        </p>
        <p>
          Telemetry:{' '}
          {live === null ? '…' : live ? <span className="accent telemetry-live">live</span> : <span className="muted">suppressed</span>}
        </p>
      </div>
    </Section>
  );
}

export function DebugInfoSettings() {
  const [info, setInfo] = useState<string | null>(null);
  return (
    <Section title="Debug Info" text={null}>
      {info === null ? (
        <button
          type="button"
          className="settings-row link-button small"
          onClick={() =>
            invokeCommand('cmd_get_db_debug_info').then(
              (text) => setInfo(text),
              () => undefined,
            )
          }
        >
          Show database path info
        </button>
      ) : (
        <pre className="settings-row mono small debug-info">{info}</pre>
      )}
    </Section>
  );
}
