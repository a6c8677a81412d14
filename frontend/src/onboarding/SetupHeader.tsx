import type { SetupPage } from './setup';
import './setup.css';

const SHORT_NAMES: Partial<Record<SetupPage, string>> = {
  transcription: 'Transcription',
  notes: 'Notes',
  speakers: 'Speakers',
};

/** The eyebrow, title and subtitle of a setup page; choice pages add where they stand. */
export function SetupHeader({
  title,
  subtitle,
  page,
  order,
}: {
  title: string;
  subtitle?: string;
  page?: SetupPage;
  order?: SetupPage[];
}) {
  const crumbs = (order ?? []).filter((entry) => SHORT_NAMES[entry]);
  const showCrumbs = page !== undefined && SHORT_NAMES[page] !== undefined && crumbs.length >= 2;
  const at = page ? crumbs.indexOf(page) : -1;
  return (
    <header className="setup-header">
      <p className="setup-header__eyebrow">On-device setup</p>
      <h1 id="setup-title" className="setup-header__title">
        {title}
      </h1>
      {subtitle ? <p className="muted setup-header__subtitle">{subtitle}</p> : null}
      {showCrumbs && (
        <ol className="setup-crumbs" aria-label="Setup steps">
          {crumbs.map((entry, index) => (
            <li
              key={entry}
              className={`setup-crumbs__item setup-crumbs__item--${index < at ? 'done' : index === at ? 'current' : 'later'}`}
              aria-current={index === at ? 'step' : undefined}
            >
              {SHORT_NAMES[entry]}
            </li>
          ))}
        </ol>
      )}
    </header>
  );
}
