import logoUrl from '../assets/logo.svg';
import { PatientList } from '../patients/PatientList';
import { PendingNotesCard } from '../pending/PendingNotes';
import { useTerminology } from '../providers/terminology';
import { Link } from '../router/router';
import { TEXT } from '../texts';
import { GearIcon } from '../ui/icons';
import { WhatsNewCard } from '../updates/WhatsNewCard';
import './layout.css';

export function Sidebar({ title, onNewPatient }: { title: string; onNewPatient(): void }) {
  const { fill } = useTerminology();
  const hints = [
    [TEXT.hintSearch, TEXT.hintSearchKeys],
    [fill(TEXT.hintNew), TEXT.hintNewKeys],
    [TEXT.settings, TEXT.hintSettingsKeys],
    [TEXT.hintPrivacy, TEXT.hintPrivacyKeys],
  ];
  return (
    <aside className="sidebar">
      <header className="sidebar__header">
        <img src={logoUrl} alt="" width={28} height={28} />
        <span className="sidebar__title clamp-2" title={title}>
          {title}
        </span>
      </header>
      <PatientList onNewPatient={onNewPatient} />
      <PendingNotesCard />
      <WhatsNewCard />
      <nav className="sidebar__footer">
        <Link to="/settings" className="nav-link">
          <GearIcon />
          <span>{TEXT.settings}</span>
        </Link>
        <dl className="shortcut-hints">
          {hints.map(([label, keys]) => (
            <div key={label} className="shortcut-hints__row">
              <dt>{label}</dt>
              <dd>
                <kbd>{keys}</kbd>
              </dd>
            </div>
          ))}
        </dl>
      </nav>
    </aside>
  );
}
