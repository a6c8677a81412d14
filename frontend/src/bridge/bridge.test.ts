import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  BRIDGE_MISSING,
  connectQtChannel,
  createChannelBridge,
  createQtBridge,
  type ChannelObject,
} from './bridge';

function signal<A extends unknown[]>() {
  const callbacks: ((...args: A) => void)[] = [];
  return {
    connect: (callback: (...args: A) => void) => void callbacks.push(callback),
    fire: (...args: A) => callbacks.forEach((callback) => callback(...args)),
  };
}

/** The shell's channel object as its client script presents it, with the shell's side exposed. */
function fakeChannel() {
  const answered = signal<[number, boolean, string]>();
  const event = signal<[string, string]>();
  const invoked: { callId: number; name: string; argsJson: string }[] = [];
  const object: ChannelObject = {
    invoke: (callId, name, argsJson) => void invoked.push({ callId, name, argsJson }),
    answered,
    event,
  };
  return { object, invoked, answer: answered.fire, emit: event.fire };
}

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('channel bridge', () => {
  it('sends each call with its own id and settles it by its own answer, in any order', async () => {
    const channel = fakeChannel();
    const bridge = createChannelBridge(Promise.resolve(channel.object));

    const first = bridge.invoke('cmd_get_config', { key: 'terminology' });
    const second = bridge.invoke('cmd_get_app_version', {});
    await tick();
    expect(channel.invoked.map(({ name, argsJson }) => [name, argsJson])).toEqual([
      ['cmd_get_config', '{"key":"terminology"}'],
      ['cmd_get_app_version', '{}'],
    ]);
    const [a, b] = channel.invoked;
    expect(a.callId).not.toBe(b.callId);

    channel.answer(b.callId, true, '"1.4.0"');
    channel.answer(a.callId, true, 'null');
    await expect(second).resolves.toBe('1.4.0');
    await expect(first).resolves.toBeNull();
  });

  it('rejects with the error text itself and ignores answers nobody waits for', async () => {
    const channel = fakeChannel();
    const bridge = createChannelBridge(Promise.resolve(channel.object));
    const call = bridge.invoke('get_session', {});
    await tick();
    channel.answer(999, true, '"stray"');
    channel.answer(channel.invoked[0].callId, false, '"command get_session missing required key id"');
    await expect(call).rejects.toBe('command get_session missing required key id');
    // A repeated answer for a settled call changes nothing.
    channel.answer(channel.invoked[0].callId, true, '"late"');
  });

  it('fails a call whose answer is not JSON instead of leaving it pending', async () => {
    const channel = fakeChannel();
    const bridge = createChannelBridge(Promise.resolve(channel.object));
    const call = bridge.invoke('cmd_get_app_version', {});
    await tick();
    channel.answer(channel.invoked[0].callId, true, '{not json');
    await expect(call).rejects.toMatch(/^Malformed answer from the back end/);
  });

  it('fails a call that cannot be sent and keeps serving the next ones', async () => {
    const channel = fakeChannel();
    const bridge = createChannelBridge(Promise.resolve(channel.object));
    await expect(bridge.invoke('cmd_set_config', { key: 'k', value: 1n })).rejects.toMatch(
      /^Command cmd_set_config could not be sent/,
    );
    const next = bridge.invoke('cmd_get_app_version', {});
    await tick();
    channel.answer(channel.invoked[0].callId, true, '"1.4.0"');
    await expect(next).resolves.toBe('1.4.0');
  });

  it('holds calls made before the channel connects and sends them once it does', async () => {
    const channel = fakeChannel();
    let connect!: (object: ChannelObject) => void;
    const bridge = createChannelBridge(new Promise((resolve) => (connect = resolve)));
    const call = bridge.invoke('cmd_get_app_version', {});
    await tick();
    expect(channel.invoked).toHaveLength(0);
    connect(channel.object);
    await tick();
    channel.answer(channel.invoked[0].callId, true, '"1.4.0"');
    await expect(call).resolves.toBe('1.4.0');
  });

  it('delivers each event to the listeners of its name until they stop listening', async () => {
    const channel = fakeChannel();
    const bridge = createChannelBridge(Promise.resolve(channel.object));
    const levels: unknown[] = [];
    const other = vi.fn();
    const stop = bridge.listen('recording-level', (payload) => levels.push(payload));
    const twice = vi.fn();
    const stopFirst = bridge.listen('notes-done', twice);
    bridge.listen('notes-done', twice);
    bridge.listen('loopback-level', other);
    await tick();

    channel.emit('recording-level', '{"level":0.5}');
    channel.emit('notes-done', '{}');
    stop();
    stopFirst();
    channel.emit('recording-level', '{"level":0.7}');
    channel.emit('notes-done', '{}');

    expect(levels).toEqual([{ level: 0.5 }]);
    expect(other).not.toHaveBeenCalled();
    // The same function subscribed twice is two subscriptions; ending one leaves the other.
    expect(twice).toHaveBeenCalledTimes(3);
  });

  it('keeps delivering to the other listeners when one handler throws', async () => {
    const channel = fakeChannel();
    const bridge = createChannelBridge(Promise.resolve(channel.object));
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const heard = vi.fn();
    bridge.listen('app-lock-changed', () => {
      throw new Error('view fault');
    });
    bridge.listen('app-lock-changed', heard);
    await tick();
    channel.emit('app-lock-changed', 'true');
    expect(heard).toHaveBeenCalledWith(true);
    expect(error).toHaveBeenCalled();
  });
});

describe('shell channel', () => {
  afterEach(() => {
    delete globalThis.qt;
    delete globalThis.QWebChannel;
  });

  it('fails every call with one clear text when the page runs outside the shell', async () => {
    await expect(connectQtChannel()).rejects.toBe(BRIDGE_MISSING);
    await expect(createQtBridge().invoke('cmd_get_app_version', {})).rejects.toBe(BRIDGE_MISSING);
  });

  it('connects over the shell transport and uses the object named tessarine', async () => {
    const channel = fakeChannel();
    const transport = { send: () => undefined };
    const created: unknown[] = [];
    globalThis.qt = { webChannelTransport: transport };
    globalThis.QWebChannel = class {
      constructor(given: unknown, ready: (c: { objects: Record<string, unknown> }) => void) {
        created.push(given);
        ready({ objects: { tessarine: channel.object } });
      }
    };
    const bridge = createQtBridge();
    const call = bridge.invoke('cmd_get_app_version', {});
    await tick();
    expect(created).toEqual([transport]);
    channel.answer(channel.invoked[0].callId, true, '"1.4.0"');
    await expect(call).resolves.toBe('1.4.0');
  });

  it('reports a channel without the tessarine object as a missing bridge', async () => {
    globalThis.qt = { webChannelTransport: {} };
    globalThis.QWebChannel = class {
      constructor(_: unknown, ready: (c: { objects: Record<string, unknown> }) => void) {
        ready({ objects: {} });
      }
    };
    await expect(connectQtChannel()).rejects.toBe(BRIDGE_MISSING);
  });
});
