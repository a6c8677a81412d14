import type { DeviceSetupPage } from './deviceSetup';
import './deviceSetup.css';

const SHORT_NAMES: Partial<Record<DeviceSetupPage, string>> = {
  transcription: 'Transcription',
  notes: 'Notes',
  speakers: 'Speakers',
};

/** The eyebrow, title and subtitle of a setup page; choice pages add where they stand. */
export function DeviceSetupHeader({
  title,
  subtitle,
  page,
  order,
}: {
  title: string;
  subtitle?: string;
  page?: DeviceSetupPage;
  order?: DeviceSetupPage[];
}) {
  const crumbs = (order ?? []).filter((entry) => SHORT_NAMES[entry]);
  const showCrumbs = page !== undefined && SHORT_NAMES[page] !== undefined && crumbs.length >= 2;
  const at = page ? crumbs.indexOf(page) : -1;
  return (
    <header className="device-setup-header">
      <p className="device-setup-header__eyebrow">On-device setup</p>
      <h1 id="device-setup-title" className="device-setup-header__title">
        {title}
      </h1>
      {subtitle ? <p className="muted device-setup-header__subtitle">{subtitle}</p> : null}
      {showCrumbs && (
        <ol className="device-setup-crumbs" aria-label="Setup steps">
          {crumbs.map((entry, index) => (
            <li
              key={entry}
              className={`device-setup-crumbs__item device-setup-crumbs__item--${index < at ? 'done' : index === at ? 'current' : 'later'}`}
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
