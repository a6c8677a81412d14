// The one road between the page and the back end. The command client and the event client
// sit on this interface; the desktop shell provides the real transport and tests a fake one.

export type EventHandler = (payload: unknown) => void;

export interface Bridge {
  /** Runs a back-end command; settles with its JSON result or fails with its error text. */
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  /** Hears the back-end event of that name until the returned function is called. */
  listen(name: string, handler: EventHandler): () => void;
}

let current: Bridge | undefined;

/** The bridge in use; the shell's channel unless another was installed. */
export function getBridge(): Bridge {
  current ??= createQtBridge();
  return current;
}

/** Puts a bridge in place (tests install a fake one). */
export function setBridge(bridge: Bridge | undefined): void {
  current = bridge;
}

export const BRIDGE_MISSING = 'The application bridge is not available.';

/** The shell's channel object, as its client script hands it over. */
export interface ChannelObject {
  invoke(callId: number, name: string, argsJson: string): void;
  answered: QtSignal<[callId: number, ok: boolean, payloadJson: string]>;
  event: QtSignal<[name: string, payloadJson: string]>;
}

export interface QtSignal<A extends unknown[]> {
  connect(callback: (...args: A) => void): void;
}

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

/**
 * The transport over the shell's web channel. Calls made before the channel is connected wait
 * for it; each call is matched to its single answer by a call id.
 */
export function createChannelBridge(channel: Promise<ChannelObject>): Bridge {
  const pending = new Map<number, Pending>();
  const listeners = new Map<string, Set<EventHandler>>();
  let nextCallId = 1;

  const ready = channel.then((object) => {
    object.answered.connect((callId, ok, payloadJson) => {
      const call = pending.get(callId);
      if (!call) return;
      pending.delete(callId);
      let payload: unknown;
      try {
        payload = JSON.parse(payloadJson);
      } catch {
        call.reject(`Malformed answer from the back end: ${payloadJson}`);
        return;
      }
      if (ok) call.resolve(payload);
      else call.reject(payload);
    });
    object.event.connect((name, payloadJson) => {
      const handlers = listeners.get(name);
      if (!handlers || handlers.size === 0) return;
      let payload: unknown;
      try {
        payload = JSON.parse(payloadJson);
      } catch {
        console.warn(`event ${name}: payload is not JSON`);
        return;
      }
      // One view's faulty handler must not keep the event from the others.
      for (const handler of [...handlers]) {
        try {
          handler(payload);
        } catch (error) {
          console.error(`event ${name}: handler failed`, error);
        }
      }
    });
    return object;
  });

  return {
    invoke(name, args) {
      return ready.then(
        (object) =>
          new Promise<unknown>((resolve, reject) => {
            const callId = nextCallId++;
            pending.set(callId, { resolve, reject });
            try {
              object.invoke(callId, name, JSON.stringify(args));
            } catch (error) {
              pending.delete(callId);
              reject(`Command ${name} could not be sent: ${String(error)}`);
            }
          }),
      );
    },
    listen(name, handler) {
      let handlers = listeners.get(name);
      if (!handlers) {
        handlers = new Set();
        listeners.set(name, handlers);
      }
      // A wrapper per subscription, so the same function subscribed twice is two subscriptions.
      const entry: EventHandler = (payload) => handler(payload);
      handlers.add(entry);
      return () => {
        handlers.delete(entry);
      };
    },
  };
}

/** Connects to the shell's channel object `tessarine`; fails when the page runs outside the shell. */
export function connectQtChannel(): Promise<ChannelObject> {
  return new Promise((resolve, reject) => {
    const transport = globalThis.qt?.webChannelTransport;
    if (typeof globalThis.QWebChannel !== 'function' || !transport) {
      reject(BRIDGE_MISSING);
      return;
    }
    new globalThis.QWebChannel(transport, (webChannel) => {
      const object = webChannel.objects.tessarine as ChannelObject | undefined;
      if (object) resolve(object);
      else reject(BRIDGE_MISSING);
    });
  });
}

export function createQtBridge(): Bridge {
  const channel = connectQtChannel();
  // Without the shell every call fails with the same text; keep the rejection from being unhandled.
  channel.catch(() => undefined);
  return createChannelBridge(channel);
}
