// A stand-in for the shell's bridge: answers commands from per-test handlers, records every
// call, and fires events the way the shell would (payloads pass through JSON). It needs no test
// runner, so a page outside the shell can use it too.

import type { Bridge, EventHandler } from '../bridge/bridge';

type Answer = (args: Record<string, unknown>) => unknown;

export class FakeBridge implements Bridge {
  calls: { name: string; args: Record<string, unknown> }[] = [];
  private readonly answers = new Map<string, Answer>();
  private readonly listeners = new Map<string, Set<EventHandler>>();

  /** Answers the command with the value the function returns, or fails with what it throws. */
  answer(name: string, answer: Answer): this;
  /** Answers the command with this value every time. */
  answer(name: string, value: unknown): this;
  answer(name: string, answer: unknown): this {
    this.answers.set(name, typeof answer === 'function' ? (answer as Answer) : () => answer);
    return this;
  }

  invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    const sent = JSON.parse(JSON.stringify(args)) as Record<string, unknown>;
    this.calls.push({ name, args: sent });
    const answer = this.answers.get(name);
    if (!answer) return Promise.reject(`Command ${name} not found`);
    try {
      return Promise.resolve(answer(sent));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  listen(name: string, handler: EventHandler): () => void {
    const entry: EventHandler = (payload) => handler(payload);
    let set = this.listeners.get(name);
    if (!set) this.listeners.set(name, (set = new Set()));
    set.add(entry);
    return () => set.delete(entry);
  }

  emit(name: string, payload?: unknown): void {
    const sent = payload === undefined ? null : JSON.parse(JSON.stringify(payload));
    for (const handler of [...(this.listeners.get(name) ?? [])]) handler(sent);
  }

  listenerCount(name?: string): number {
    if (name) return this.listeners.get(name)?.size ?? 0;
    let total = 0;
    for (const set of this.listeners.values()) total += set.size;
    return total;
  }

  /** The arguments of every call of the command, in order. */
  argsOf(name: string): Record<string, unknown>[] {
    return this.calls.filter((call) => call.name === name).map((call) => call.args);
  }

  /** Forgets every answer, call and listener. */
  reset(): void {
    this.calls = [];
    this.answers.clear();
    this.listeners.clear();
  }
}
