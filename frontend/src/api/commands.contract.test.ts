// @vitest-environment node
// The typed command table against the back end's own handlers: for every command the back end
// serves, each key its handler requires must be a key the interface always sends, and every key
// the interface may send must be one the handler reads. A misspelt or forgotten key otherwise
// only shows as a refusal at run time, on the one screen that calls it.

import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';

const BACKEND_SOURCES = fileURLToPath(new URL('../../../src', import.meta.url));
const COMMANDS_FILE = fileURLToPath(new URL('./commands.ts', import.meta.url));

interface HandlerKeys {
  required: Set<string>;
  optional: Set<string>;
}

function cppFiles(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return cppFiles(path);
    return entry.name.endsWith('.cpp') ? [path] : [];
  });
}

/** The body of the function of that name taking the call, up to its closing brace at column 0. */
function handlerBody(source: string, handler: string): string | undefined {
  const start = source.search(new RegExp(`\\b${handler}\\(CallContext&[^)]*\\)\\s*\\{`));
  if (start < 0) return undefined;
  const end = source.indexOf('\n}', start);
  return source.slice(start, end < 0 ? undefined : end);
}

/** The keys a body reads, also through the helpers it hands the call to. */
function argumentKeys(
  body: string,
  find: (fn: string) => string | undefined,
  keys: HandlerKeys = { required: new Set(), optional: new Set() },
  seen = new Set<string>(),
): HandlerKeys {
  // Handlers name the call `c` or `call`.
  for (const match of body.matchAll(/\b(?:c|call)\.(required|optional)<.*?>\("(\w+)"\)/g)) {
    keys[match[1] as 'required' | 'optional'].add(match[2]);
  }
  for (const [, helper] of body.matchAll(/\b(\w+)\((?:c|call)\)/g)) {
    if (seen.has(helper)) continue;
    seen.add(helper);
    const helperBody = find(helper);
    if (helperBody !== undefined) argumentKeys(helperBody, find, keys, seen);
  }
  return keys;
}

/**
 * One entry of a command table: the name, the mode, the handler and, for some, the lane they
 * run in; an entry may be broken over lines.
 */
const TABLE_ENTRY = /\{\s*"(\w+)",\s*Mode::\w+,\s*(\w+)\s*(?:,\s*Lane::\w+\s*)?\}/g;
/** Anything that starts like a table entry, to tell whether `TABLE_ENTRY` missed some. */
const ENTRY_START = /\{\s*"(\w+)",\s*Mode::/g;

/** The names of everything in the sources that starts like a command table entry. */
function tableEntryNames(): string[] {
  return cppFiles(BACKEND_SOURCES).flatMap((path) => [...readFileSync(path, 'utf8').matchAll(ENTRY_START)].map((m) => m[1]));
}

/** Every command of the back end's table, with the keys its handler reads. */
function backendCommands(): Map<string, HandlerKeys> {
  const sources = cppFiles(BACKEND_SOURCES).map((path) => readFileSync(path, 'utf8'));
  const commands = new Map<string, HandlerKeys>();
  for (const source of sources) {
    // A function is looked for in the file of the table first, as handlers sit in anonymous
    // namespaces and two files may use the same name.
    const find = (fn: string) =>
      handlerBody(source, fn) ??
      sources.map((other) => handlerBody(other, fn)).find((found) => found !== undefined);
    for (const [, name, handler] of source.matchAll(TABLE_ENTRY)) {
      const body = find(handler);
      if (body === undefined) throw new Error(`no handler ${handler} for ${name}`);
      commands.set(name, argumentKeys(body, find));
    }
  }
  return commands;
}

interface ArgKey {
  /** Left out, or sent as null, by some caller. */
  mayBeAbsent: boolean;
}

/** The argument keys of every command in the interface's typed table. */
function interfaceCommands(): Map<string, Map<string, ArgKey>> {
  const file = ts.createSourceFile(COMMANDS_FILE, readFileSync(COMMANDS_FILE, 'utf8'), ts.ScriptTarget.Latest);
  const table = file.statements.find(
    (statement): statement is ts.InterfaceDeclaration =>
      ts.isInterfaceDeclaration(statement) && statement.name.text === 'Commands',
  );
  if (!table) throw new Error('no Commands table');
  const commands = new Map<string, Map<string, ArgKey>>();
  for (const member of table.members) {
    if (!ts.isPropertySignature(member) || !member.type || !ts.isTypeReferenceNode(member.type)) continue;
    const args = member.type.typeArguments?.[0];
    const keys = new Map<string, ArgKey>();
    if (args && ts.isTypeLiteralNode(args)) {
      for (const key of args.members) {
        if (!ts.isPropertySignature(key)) continue;
        const type = key.type?.getText(file) ?? '';
        keys.set(key.name.getText(file), {
          mayBeAbsent: key.questionToken !== undefined || /^Opt<|\bnull\b|\bundefined\b/.test(type),
        });
      }
    }
    commands.set(member.name.getText(file), keys);
  }
  return commands;
}

describe('the typed command table', () => {
  const backend = backendCommands();
  const typed = interfaceCommands();

  it('reads both tables', () => {
    expect(backend.get('create_patient')?.required).toEqual(new Set(['name']));
    expect(typed.get('create_patient')?.get('dob')).toEqual({ mayBeAbsent: true });
    // Entries that carry a lane, and one broken over two lines.
    expect(backend.get('cmd_open_url')?.required).toEqual(new Set(['url']));
    expect(backend.get('shell_update_download_and_install')?.required).toEqual(new Set(['version']));
    expect(backend.get('cmd_set_patient_default_session_setting')?.required).toEqual(new Set(['patientId']));
  });

  it("reads every entry of the back end's tables", () => {
    const missed = tableEntryNames().filter((name) => !backend.has(name));
    expect(missed).toEqual([]);
  });

  it('sends every key a back-end handler requires, always, and no key it does not read', () => {
    const faults: string[] = [];
    for (const [name, keys] of typed) {
      const handler = backend.get(name);
      if (!handler) continue;
      for (const required of handler.required) {
        const key = keys.get(required);
        if (!key) faults.push(`${name}: required ${required} is not sent`);
        else if (key.mayBeAbsent) faults.push(`${name}: required ${required} may be left out`);
      }
      for (const key of keys.keys()) {
        if (!handler.required.has(key) && !handler.optional.has(key)) {
          faults.push(`${name}: ${key} is not read by the back end`);
        }
      }
    }
    expect(faults).toEqual([]);
  });
});
