// The word the practice uses for the people it sees, "client" or "patient", with the forms that
// the screens' texts need. One stored choice serves the whole interface.

import { createContext, useContext, useMemo, type ReactNode } from 'react';
import { invokeCommand } from '../api/client';
import { TEXT } from '../texts';
import { useStoredChoice } from './storedChoice';

export type TermWord = 'client' | 'patient';

export interface Terms {
  term: TermWord;
  singular: string;
  plural: string;
  Singular: string;
  Plural: string;
  singularPossessive: string;
  SingularPossessive: string;
}

function capitalise(word: string): string {
  return word.charAt(0).toUpperCase() + word.slice(1);
}

export function termsOf(word: TermWord): Terms {
  return {
    term: word,
    singular: word,
    plural: `${word}s`,
    Singular: capitalise(word),
    Plural: capitalise(`${word}s`),
    singularPossessive: `${word}'s`,
    SingularPossessive: `${capitalise(word)}'s`,
  };
}

/**
 * Fills a text's placeholders: the terminology forms ({term}, {Term}, {terms}, {Terms},
 * {term's}, {Term's}; {client} is the singular too) and any named value such as {n}.
 * A placeholder with no value is left as it is.
 */
export function fillText(
  text: string,
  terms: Terms,
  values: Record<string, string | number> = {},
): string {
  const forms: Record<string, string> = {
    term: terms.singular,
    client: terms.singular,
    Term: terms.Singular,
    terms: terms.plural,
    Terms: terms.Plural,
    "term's": terms.singularPossessive,
    "Term's": terms.SingularPossessive,
  };
  return text.replace(/\{([^{}]+)\}/g, (whole, name: string, at: number) => {
    const value = name in values ? String(values[name]) : forms[name];
    if (value === undefined) return whole;
    // A value that ends a sentence with its own full stop ("S.L." in privacy mode) takes the
    // place of the text's, which would read as a double one.
    return value.endsWith('.') && text[at + whole.length] === '.' ? value.slice(0, -1) : value;
  });
}

export interface Terminology extends Terms {
  /** Stores the word, then uses it; a failed write leaves the word as it was. */
  setTerm(word: TermWord): Promise<void>;
  /** `fillText` with the current word. */
  fill(text: string, values?: Record<string, string | number>): string;
}

const TerminologyContext = createContext<Terminology | null>(null);

function isTermWord(value: unknown): value is TermWord {
  return value === 'client' || value === 'patient';
}

const readTerm = async () => {
  const stored = await invokeCommand('cmd_get_config', { key: 'terminology' });
  return isTermWord(stored) ? stored : undefined;
};
const writeTerm = (word: TermWord) => invokeCommand('cmd_set_config', { key: 'terminology', value: word });

export function TerminologyProvider({ children }: { children: ReactNode }) {
  const [word, setTerm] = useStoredChoice<TermWord>('client', readTerm, writeTerm);

  const value = useMemo<Terminology>(() => {
    const terms = termsOf(word);
    return { ...terms, setTerm, fill: (text, values) => fillText(text, terms, values) };
  }, [word, setTerm]);

  return <TerminologyContext.Provider value={value}>{children}</TerminologyContext.Provider>;
}

export function useTerminology(): Terminology {
  const value = useContext(TerminologyContext);
  if (!value) throw new Error(TEXT.noTerminologyProvider);
  return value;
}
