import { useEffect, useState } from 'react';
import { invokeCommand } from './api/client';

/** The first screen: the application's name and the version the back end reports. */
export function App() {
  const [version, setVersion] = useState<string>();
  const [error, setError] = useState<string>();

  useEffect(() => {
    let shown = true;
    invokeCommand('cmd_get_app_version').then(
      (answer) => shown && setVersion(answer),
      (failure) => shown && setError(String(failure)),
    );
    return () => {
      shown = false;
    };
  }, []);

  return (
    <main className="version-screen">
      <h1>Tessarine</h1>
      {version !== undefined && <p className="version">Version {version}</p>}
      {error !== undefined && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
    </main>
  );
}
