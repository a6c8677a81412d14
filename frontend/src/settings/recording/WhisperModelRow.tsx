// One speech model of the catalogue: its size and description, its download and its use.

import { formatBytes } from '../../api/format';
import type { WhisperModelEntry } from '../../api/records';
import { downloadPercent } from '../rules';

export type DownloadProgress = { filename: string; downloaded: number; total: number };

export function WhisperModelRow({
  entry,
  downloading,
  progress,
  onDownload,
  onUse,
  onDelete,
}: {
  entry: WhisperModelEntry;
  downloading: boolean;
  progress: DownloadProgress | null;
  onDownload(): void;
  onUse(): void;
  onDelete(): void;
}) {
  const percent = progress ? downloadPercent(progress.downloaded, progress.total) : 0;
  return (
    <div className="settings-row settings-row--split" data-model={entry.name}>
      <div className="model-row">
        <span className={entry.active ? 'model-row__mark is-active' : 'model-row__mark'} aria-hidden="true" />
        <div>
          <p className="choice-row__label">
            {entry.name.charAt(0).toUpperCase() + entry.name.slice(1)} <span className="small muted">{formatBytes(entry.size_bytes)}</span>{' '}
            {entry.active && <span className="tag tag--small tag--sage">Active</span>}
          </p>
          <p className="small muted">{entry.description}</p>
          {downloading &&
            (progress ? (
              <div className="model-row__progress">
                <div className="progress" style={{ width: '12rem' }}>
                  <div className="progress__fill" style={{ width: `${percent}%` }} />
                </div>
                <p className="small muted mono">
                  {formatBytes(progress.downloaded)} / {formatBytes(progress.total)} · {percent}%
                </p>
              </div>
            ) : (
              <p className="small muted">Connecting…</p>
            ))}
        </div>
      </div>
      <div className="inline-actions">
        {!entry.installed && !downloading && (
          <button type="button" className="button button--secondary button--small" onClick={onDownload}>
            Download
          </button>
        )}
        {downloading && <span className="small muted">Downloading…</span>}
        {entry.installed && !entry.active && (
          <button type="button" className="button button--secondary button--small" onClick={onUse}>
            Use
          </button>
        )}
        {entry.installed && (
          <button type="button" className="link-button link-button--danger small" onClick={onDelete}>
            Delete
          </button>
        )}
      </div>
    </div>
  );
}
