// The common look of a settings section: a serif heading, a muted line, a red box for the last
// failure, then a white card of rows. Also the list of choices that most sections show.

import type { ReactNode } from 'react';

export function Section({
  title,
  text,
  error,
  narrow = false,
  children,
  after,
}: {
  title: string;
  text?: ReactNode;
  error?: string | null;
  narrow?: boolean;
  children: ReactNode;
  after?: ReactNode;
}) {
  return (
    <section className="settings-section" aria-label={title}>
      <h2 className="settings-section__title">{title}</h2>
      {text && <p className="small muted settings-section__text">{text}</p>}
      {error && (
        <div className="error-box error-box--small" role="alert">
          {error}
        </div>
      )}
      <div className={narrow ? 'settings-card settings-card--narrow' : 'settings-card'}>{children}</div>
      {after}
    </section>
  );
}

export interface Choice<V extends string> {
  value: V;
  label: string;
  description: ReactNode;
  detail?: ReactNode;
  /** A small mark after the label, such as "Default". */
  tag?: ReactNode;
}

/** Full-width rows with a round mark; the stored row carries "Active". */
export function ChoiceList<V extends string>({
  choices,
  stored,
  onChoose,
  label,
}: {
  choices: readonly Choice<V>[];
  stored: V | null;
  onChoose(value: V): void;
  label: string;
}) {
  return (
    <div role="radiogroup" aria-label={label}>
      {choices.map((choice) => {
        const active = choice.value === stored;
        return (
          <button
            key={choice.value}
            type="button"
            role="radio"
            aria-checked={active}
            className={active ? 'choice-row is-active' : 'choice-row'}
            onClick={() => onChoose(choice.value)}
          >
            <span className="choice-row__mark" aria-hidden="true" />
            <span className="choice-row__text">
              <span className="choice-row__label">
                {choice.label}
                {choice.tag && <span className="tiny-caps muted choice-row__tag">{choice.tag}</span>}
              </span>
              {choice.detail && <span className="small choice-row__detail">{choice.detail}</span>}
              <span className="small muted">{choice.description}</span>
            </span>
            {active && <span className="tag tag--small tag--sage">Active</span>}
          </button>
        );
      })}
    </div>
  );
}

/** An on/off switch, exposed to assistive technology with its checked state. */
export function Switch({
  checked,
  label,
  disabled = false,
  onToggle,
}: {
  checked: boolean;
  label: string;
  disabled?: boolean;
  onToggle(): void;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      className={checked ? 'toggle is-on' : 'toggle'}
      onClick={onToggle}
    >
      <span className="toggle__knob" aria-hidden="true" />
    </button>
  );
}

/** A card row with a title, a muted line under it and a control on the right. */
export function SwitchRow({ title, text, children }: { title: ReactNode; text?: ReactNode; children: ReactNode }) {
  return (
    <div className="settings-row settings-row--split">
      <div>
        <p className="choice-row__label">{title}</p>
        {text && <p className="small muted">{text}</p>}
      </div>
      {children}
    </div>
  );
}
