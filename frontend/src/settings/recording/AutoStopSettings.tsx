// The default auto-stop of recordings, which each client's page may override.

import { useEffect, useState } from 'react';
import { invokeCommand } from '../../api/client';
import { failureText } from '../../api/failure';
import { useTerminology } from '../../providers/terminology';
import { Section } from '../Section';
import { AUTO_STOP_CHOICES, autoStopMinutes } from '../rules';

export function AutoStopSettings() {
  const { fill } = useTerminology();
  const [minutes, setMinutes] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let current = true;
    invokeCommand('cmd_get_config', { key: 'auto_stop_minutes' }).then(
      (stored) => current && setMinutes(autoStopMinutes(stored)),
      () => current && setMinutes(0),
    );
    return () => {
      current = false;
    };
  }, []);

  const choose = async (next: number) => {
    const before = minutes;
    setMinutes(next);
    try {
      await invokeCommand('cmd_set_config', { key: 'auto_stop_minutes', value: String(next) });
      setError(null);
    } catch (failure) {
      // The pill goes back to what is stored, so the screen never claims an auto-stop that is not set.
      setMinutes(before);
      setError(failureText(failure));
    }
  };

  return (
    <Section
      title="Auto-stop recording"
      text={fill('Stop recordings automatically after the chosen duration. Each client can override this on their {term} page.')}
      error={error}
      narrow
    >
      <div className="settings-row pill-row" role="radiogroup" aria-label="Auto-stop after">
        {AUTO_STOP_CHOICES.map(([value, label]) => (
          <button
            key={value}
            type="button"
            role="radio"
            aria-checked={minutes === value}
            className={minutes === value ? 'pill is-selected' : 'pill'}
            disabled={minutes === null}
            onClick={() => void choose(value)}
          >
            {label}
          </button>
        ))}
      </div>
    </Section>
  );
}
