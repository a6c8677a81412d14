// Which fields head an exported note: per patient, and the practice-wide default.

import { invokeCommand } from './client';

export const EXPORT_HEADER_FIELDS = ['client', 'counselor', 'office', 'cpt', 'diagnosis'] as const;
export type ExportHeaderField = (typeof EXPORT_HEADER_FIELDS)[number];

const GLOBAL_DEFAULT_KEY = 'export_header_fields';

function isKnownField(value: unknown): value is ExportHeaderField {
  return typeof value === 'string' && (EXPORT_HEADER_FIELDS as readonly string[]).includes(value);
}

/** The known field ids of a list, in its own order; anything else is dropped. */
function knownFields(value: unknown): ExportHeaderField[] {
  return Array.isArray(value) ? value.filter(isKnownField) : [];
}

export const exportHeaderApi = {
  effective: async (patientId: string) =>
    knownFields(await invokeCommand('cmd_get_effective_export_header_fields', { patientId })),
  setForPatient: async (patientId: string, fields: string[]) =>
    knownFields(await invokeCommand('cmd_set_patient_export_header_fields', { patientId, fields })),
  /**
   * The practice-wide choice, or undefined when none is stored (the back end's built-in default
   * then applies). Stored text that is not a JSON list also counts as no choice.
   */
  getGlobalDefault: async (): Promise<ExportHeaderField[] | undefined> => {
    const stored = await invokeCommand('cmd_get_config', { key: GLOBAL_DEFAULT_KEY });
    if (!stored) return undefined;
    let parsed: unknown;
    try {
      parsed = JSON.parse(stored);
    } catch {
      return undefined;
    }
    return Array.isArray(parsed) ? knownFields(parsed) : undefined;
  },
  setGlobalDefault: (fields: string[]) =>
    invokeCommand('cmd_set_config', { key: GLOBAL_DEFAULT_KEY, value: JSON.stringify(fields) }),
};
