// The on-device speech models: the catalogue, downloads, the active model and deletion.

import { useEffect, useRef, useState } from 'react';
import { failureText } from '../../api/failure';
import { modelsApi } from '../../api/groups';
import type { WhisperModelEntry } from '../../api/records';
import { useBackendEvent } from '../../events/hooks';
import { Section } from '../Section';
import { WhisperModelRow, type DownloadProgress } from './WhisperModelRow';

export function TranscriptionModelSettings() {
  const [catalog, setCatalog] = useState<WhisperModelEntry[] | null>(null);
  const [downloading, setDownloading] = useState<string | null>(null);
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    modelsApi.catalog().then(
      (entries) => live.current && setCatalog(entries),
      (failure) => live.current && setError(failureText(failure)),
    );
    return () => {
      live.current = false;
    };
  }, []);

  useBackendEvent('whisper-download-progress', (event) => setProgress(event.payload));

  const download = async (name: string) => {
    setDownloading(name);
    setProgress(null);
    setError(null);
    try {
      const installed = await modelsApi.download(name);
      // The back end makes a fresh download the active model.
      if (live.current) {
        setCatalog((entries) =>
          (entries ?? []).map((entry) => (entry.name === name ? installed : { ...entry, active: false })),
        );
      }
    } catch (failure) {
      if (live.current) setError(failureText(failure));
    } finally {
      if (live.current) {
        setDownloading(null);
        setProgress(null);
      }
    }
  };

  const use = async (entry: WhisperModelEntry) => {
    if (!entry.installed_path) return;
    try {
      await modelsApi.setActiveWhisper(entry.installed_path);
      setCatalog((entries) => (entries ?? []).map((e) => ({ ...e, active: e.name === entry.name })));
      setError(null);
    } catch (failure) {
      setError(failureText(failure));
    }
  };

  const remove = async (entry: WhisperModelEntry) => {
    if (!entry.installed_path) return;
    try {
      await modelsApi.deleteWhisper(entry.installed_path);
      setCatalog((entries) =>
        (entries ?? []).map((e) =>
          e.name === entry.name ? { ...e, installed: false, installed_path: null, active: false } : e,
        ),
      );
      setError(null);
    } catch (failure) {
      setError(failureText(failure));
    }
  };

  return (
    <Section
      title="Transcription"
      text="Transcription models run on-device. Larger models are more accurate but slower."
      error={error}
    >
      {catalog === null ? (
        <p className="settings-row small muted">Loading…</p>
      ) : (
        catalog.map((entry) => (
          <WhisperModelRow
            key={entry.name}
            entry={entry}
            downloading={downloading === entry.name}
            progress={downloading === entry.name ? progress : null}
            onDownload={() => void download(entry.name)}
            onUse={() => void use(entry)}
            onDelete={() => void remove(entry)}
          />
        ))
      )}
    </Section>
  );
}
