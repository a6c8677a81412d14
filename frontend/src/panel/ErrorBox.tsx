// A failure in the session panel; one that an audio setting can mend links to the settings.

import { Link } from '../router/router';
import { PANEL_TEXT as T, pointsToAudioSettings } from './texts';

export function ErrorBox({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <div className="error-box small" role="alert">
      {text}
      {pointsToAudioSettings(text) && (
        <>
          {' '}
          <Link to="/settings">{T.openAudioSettings}</Link>
        </>
      )}
    </div>
  );
}
