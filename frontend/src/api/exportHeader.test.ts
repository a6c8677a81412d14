import { describe, expect, it } from 'vitest';
import { installFakeBridge } from '../test/fakeBridge';
import { exportHeaderApi } from './exportHeader';

const fake = installFakeBridge();

describe('export header fields', () => {
  it.each([
    ['nothing stored', null, undefined],
    ['an empty text', '', undefined],
    ['text that is not JSON', 'client,cpt', undefined],
    ['JSON that is not a list', '{"client":true}', undefined],
    ['an empty list', '[]', []],
    ['a list with an unknown id and a number', '["client","bogus",3]', ['client']],
    ['known ids in their stored order', '["diagnosis","client","cpt"]', ['diagnosis', 'client', 'cpt']],
  ])('reads the practice default from %s', async (_, stored, expected) => {
    fake.answer('cmd_get_config', stored);
    await expect(exportHeaderApi.getGlobalDefault()).resolves.toEqual(expected);
    expect(fake.argsOf('cmd_get_config')).toEqual([{ key: 'export_header_fields' }]);
  });

  it('stores the practice default as the JSON text of the list', async () => {
    fake.answer('cmd_set_config', null);
    await exportHeaderApi.setGlobalDefault(['office', 'client']);
    expect(fake.argsOf('cmd_set_config')).toEqual([
      { key: 'export_header_fields', value: '["office","client"]' },
    ]);
  });

  it('keeps only known ids of the answers about one patient, in their order', async () => {
    fake.answer('cmd_get_effective_export_header_fields', ['cpt', 'nickname', 'client']);
    fake.answer('cmd_set_patient_export_header_fields', ({ fields }) => [...(fields as string[]), 'x']);
    await expect(exportHeaderApi.effective('p1')).resolves.toEqual(['cpt', 'client']);
    await expect(exportHeaderApi.setForPatient('p1', ['office'])).resolves.toEqual(['office']);
    expect(fake.argsOf('cmd_set_patient_export_header_fields')).toEqual([
      { patientId: 'p1', fields: ['office'] },
    ]);
  });
});
