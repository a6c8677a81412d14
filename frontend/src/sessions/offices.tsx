// The practice's offices as the screens that choose one load and offer them.

import { useEffect, useState } from 'react';
import { activeOffices, officeChoiceLabel, officesApi } from '../api/groups';
import type { Office } from '../api/records';

/** The offices, loaded once; null until they answer, empty when they cannot be read. */
export function useOffices(): [Office[] | null, (offices: Office[]) => void] {
  const [offices, setOffices] = useState<Office[] | null>(null);
  useEffect(() => {
    let current = true;
    officesApi.list().then(
      (list) => current && setOffices(list),
      () => current && setOffices([]),
    );
    return () => {
      current = false;
    };
  }, []);
  return [offices, setOffices];
}

/** The offices still in use as a select's options, the default one named so. */
export function ActiveOfficeOptions({ offices }: { offices: Office[] }) {
  return (
    <>
      {activeOffices(offices).map((office) => (
        <option key={office.id} value={office.id}>
          {officeChoiceLabel(office, offices)}
        </option>
      ))}
    </>
  );
}
