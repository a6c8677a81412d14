import { TerminologyProvider } from '../providers/terminology';
import { AppGate } from './AppGate';

/** Everything the window shows, under the terminology every screen speaks in. */
export function AppRoot() {
  return (
    <TerminologyProvider>
      <AppGate />
    </TerminologyProvider>
  );
}
