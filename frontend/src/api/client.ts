import { getBridge } from '../bridge/bridge';
import type { CommandArgs, CommandName, CommandResult } from './commands';

/** The argument object may be left out exactly when every key of it is optional. */
export type ArgsParam<K extends CommandName> =
  Record<string, never> extends CommandArgs<K>
    ? [args?: CommandArgs<K>]
    : [args: CommandArgs<K>];

/**
 * Runs a back-end command and settles with its JSON result, or fails with the command's error
 * text unchanged. No retry, no time-out, no caching: screens decide what a failure means.
 */
export function invokeCommand<K extends CommandName>(
  name: K,
  ...[args]: ArgsParam<K>
): Promise<CommandResult<K>> {
  return getBridge().invoke(name, withoutUndefined(args ?? {})) as Promise<CommandResult<K>>;
}

/** An absent value leaves its key out of the JSON object, whatever the transport does with it. */
function withoutUndefined(args: object): Record<string, unknown> {
  return Object.fromEntries(Object.entries(args).filter(([, value]) => value !== undefined));
}

