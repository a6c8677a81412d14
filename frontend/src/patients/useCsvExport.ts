// The CSV export of a patient's sessions: the save dialog, the export, and what it says after.

import { useState } from 'react';
import { failureText } from '../api/failure';
import { saveFileDialog } from '../api/framework';
import { sessionsApi } from '../api/groups';
import type { Patient } from '../api/records';
import { usePrivacy } from '../providers/privacy';
import { TEXT } from '../texts';
import { useFadingNotice } from '../ui/notice';
import { csvFileName } from './sessionImports';

export function useCsvExport(patient: Patient, isCurrent: () => boolean) {
  const { privacyMode } = usePrivacy();
  const [exporting, setExporting] = useState(false);
  const [exportError, setExportError] = useState<string | null>(null);
  const [exported, showExported] = useFadingNotice();

  const exportCsv = async () => {
    setExportError(null);
    try {
      const path = await saveFileDialog({
        title: TEXT.exportCsvTitle,
        defaultPath: csvFileName(patient.name, privacyMode),
        filters: [{ name: 'CSV', extensions: ['csv'] }],
      });
      if (!path) return;
      setExporting(true);
      await sessionsApi.exportSessionsCsv(patient.id, path, patient.name);
      if (isCurrent()) showExported(TEXT.csvSaved);
    } catch (failure) {
      if (isCurrent()) setExportError(failureText(failure));
    } finally {
      if (isCurrent()) setExporting(false);
    }
  };

  return { exporting, exportError, exported, exportCsv };
}
