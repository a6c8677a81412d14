// The practice: the therapist's profile and the offices the sessions take place in.

import { useEffect, useRef, useState } from 'react';
import { invokeCommand } from '../api/client';
import { failureText } from '../api/failure';
import { activeOffices, officesApi } from '../api/groups';
import type { Office } from '../api/records';
import { emitWindowEvent } from '../events/window';
import { useBusyAction } from '../ui/busy';
import { useOffices } from '../sessions/offices';
import { ErrorLine } from '../ui/ErrorLine';
import { Section } from './Section';

const PROFILE_FIELDS = [
  { key: 'therapist_name', label: 'Your name', optional: false, placeholder: 'Jordan Rivera, LCSW', help: null },
  {
    key: 'practice_name',
    label: 'Practice name ',
    optional: true,
    placeholder: 'Mountain Therapy Group',
    help: 'If set, this appears in the sidebar instead of your name.',
  },
  {
    key: 'license_number',
    label: 'License number ',
    optional: true,
    placeholder: 'LCSW 12345',
    help: 'Appears on exported notes only when you include the counselor line in the note header.',
  },
] as const;

type ProfileKey = (typeof PROFILE_FIELDS)[number]['key'];

export function ProfileSettings() {
  const [values, setValues] = useState<Record<ProfileKey, string>>({ therapist_name: '', practice_name: '', license_number: '' });
  const [loaded, setLoaded] = useState(false);
  const [saved, setSaved] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // What the back end holds, to put a field back to when its store fails.
  const stored = useRef<Record<ProfileKey, string>>({ therapist_name: '', practice_name: '', license_number: '' });

  useEffect(() => {
    let current = true;
    void Promise.allSettled(PROFILE_FIELDS.map(({ key }) => invokeCommand('cmd_get_config', { key }))).then((answers) => {
      if (!current) return;
      const read = { therapist_name: '', practice_name: '', license_number: '' };
      answers.forEach((answer, index) => {
        if (answer.status === 'fulfilled') read[PROFILE_FIELDS[index].key] = answer.value ?? '';
      });
      stored.current = { ...read };
      setValues(read);
      setLoaded(true);
    });
    return () => {
      current = false;
    };
  }, []);

  const store = async (key: ProfileKey) => {
    if (!loaded) return;
    const value = values[key].trim();
    try {
      await invokeCommand('cmd_set_config', { key, value });
      stored.current[key] = value;
      setError(null);
      setSaved(true);
      emitWindowEvent('profile-updated');
    } catch (failure) {
      // A failed store says so and shows what is stored, so the field is not mistaken for saved.
      setSaved(false);
      setError(failureText(failure));
      setValues((shown) => ({ ...shown, [key]: stored.current[key] }));
    }
  };

  return (
    <Section
      title="Profile"
      text="Your name and practice show in the top-left of the app. Your name is also available to use in note generation in the future."
      error={error}
      narrow
      after={saved && <p className="small accent">Saved.</p>}
    >
      {PROFILE_FIELDS.map((field) => (
        <label key={field.key} className="settings-row settings-field">
          <span className="small">
            {field.label}
            {field.optional && <span className="muted">(optional)</span>}
          </span>
          <input
            className="text-input"
            placeholder={field.placeholder}
            value={values[field.key]}
            onChange={(event) => setValues({ ...values, [field.key]: event.target.value })}
            onBlur={() => void store(field.key)}
          />
          {field.help && <span className="small muted">{field.help}</span>}
        </label>
      ))}
    </Section>
  );
}

interface OfficeForm {
  id: string | null;
  name: string;
  address: string;
}

export function OfficesSettings() {
  const [offices, setOffices] = useOffices();
  const [form, setForm] = useState<OfficeForm | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  const { busy: saving, error, setError, run } = useBusyAction();
  const nameField = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (form) nameField.current?.focus();
  }, [form?.id, form !== null]); // eslint-disable-line react-hooks/exhaustive-deps

  const replace = (list: Office[]) => {
    setOffices(list);
    emitWindowEvent('offices-updated');
  };

  const open = (next: OfficeForm) => {
    setError(null);
    setForm(next);
  };

  const save = async () => {
    if (!form) return;
    if (!form.name.trim()) {
      setError('Office name is required.');
      return;
    }
    await run(async () => {
      if (form.id) await officesApi.update(form.id, form.name, form.address);
      else await officesApi.create(form.name, form.address);
      replace(await officesApi.list());
      setForm(null);
    });
  };

  const shown = activeOffices(offices ?? []);

  const formView = form && (
    <div className="settings-row office-form">
      <label className="small">
        Office name
        <input
          ref={nameField}
          className="text-input"
          placeholder="Main Street Office"
          value={form.name}
          onChange={(event) => setForm({ ...form, name: event.target.value })}
        />
      </label>
      <label className="small">
        Address <span className="muted">(optional)</span>
        <textarea
          className="text-area"
          rows={2}
          placeholder="120 Main St, Suite 4, Springfield, IL 62701"
          value={form.address}
          onChange={(event) => setForm({ ...form, address: event.target.value })}
        />
      </label>
      <div className="inline-actions">
        <button type="button" className="button button--primary button--small" disabled={saving} onClick={() => void save()}>
          {saving ? 'Saving…' : form.id ? 'Save' : 'Add office'}
        </button>
        <button
          type="button"
          className="button button--secondary button--small"
          disabled={saving}
          onClick={() => {
            setForm(null);
            setError(null);
          }}
        >
          Cancel
        </button>
      </div>
    </div>
  );

  return (
    <Section
      title="Offices"
      text="Where you see clients. New sessions use the default office, and you can change the office on any session. The office prints on exported notes."
      narrow
      after={
        <>
          <ErrorLine text={error} />
          <p className="small muted">Removing an office keeps it on the sessions that already use it, so past notes don&apos;t change.</p>
        </>
      }
    >
      {offices !== null && shown.length === 0 && !form && <p className="settings-row small muted">No offices yet.</p>}
      {shown.map((office) =>
        form?.id === office.id ? (
          <div key={office.id}>{formView}</div>
        ) : (
          <div key={office.id} className="settings-row office-row" data-office={office.name}>
            <div className="office-row__text">
              <p className="office-row__name">
                {office.name}
                {office.is_default && <span className="tag tag--small tag--sage">Default</span>}
              </p>
              {office.address && <p className="small muted office-row__address">{office.address}</p>}
            </div>
            <div className="inline-actions">
              {!office.is_default && (
                <button type="button" className="link-button small" onClick={() => void run(async () => replace(await officesApi.setDefault(office.id)))}>
                  Make default
                </button>
              )}
              <button type="button" className="link-button small" onClick={() => open({ id: office.id, name: office.name, address: office.address })}>
                Edit
              </button>
              {confirming === office.id ? (
                <span className="small">
                  Remove?{' '}
                  <button
                    type="button"
                    className="link-button link-button--danger small"
                    onClick={() => {
                      setConfirming(null);
                      void run(async () => replace(await officesApi.remove(office.id)));
                    }}
                  >
                    Yes
                  </button>{' '}
                  <button type="button" className="link-button small" onClick={() => setConfirming(null)}>
                    No
                  </button>
                </span>
              ) : (
                <button type="button" className="link-button small" onClick={() => setConfirming(office.id)}>
                  Remove
                </button>
              )}
            </div>
          </div>
        ),
      )}
      {form && !form.id && formView}
      {!form && (
        <button type="button" className="settings-row link-button small" onClick={() => open({ id: null, name: '', address: '' })}>
          + Add office
        </button>
      )}
    </Section>
  );
}
