// A stand-in for the shell's `window.__kadrelIpc`, for component tests: each command
// is answered by a handler of the test; calls and listeners are recorded.
import type { KadrelIpc } from '../shared/bridge';

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  calls: Array<{ command: string; args: Record<string, unknown> }>;
  callsOf(command: string): Array<Record<string, unknown>>;
  handle(command: string, handler: Handler): void;
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  /** The overlay's paint reports, in order. */
  painted: Array<{ frame: unknown }>;
}

/** A promise that never settles: a command that hangs. */
export const never = () => new Promise<never>(() => undefined);

export function installFakeBridge(handlers: Record<string, Handler> = {}): FakeBridge {
  const table = new Map(Object.entries(handlers));
  const listeners = new Map<number, { event: string; handler: (payload: unknown) => void }>();
  let nextId = 1;
  const calls: FakeBridge['calls'] = [];
  const painted: FakeBridge['painted'] = [];
  const ipc: KadrelIpc = {
    invoke(command, args = {}) {
      calls.push({ command, args });
      const handler = table.get(command);
      if (!handler) return Promise.reject(`Command ${command} not found`);
      try {
        return Promise.resolve(handler(args));
      } catch (thrown) {
        return Promise.reject(thrown);
      }
    },
    listen(event, handler) {
      const id = nextId++;
      listeners.set(id, { event, handler });
      return Promise.resolve(id);
    },
    unlisten(_event, id) {
      listeners.delete(id);
      return Promise.resolve();
    },
    painted(frame) {
      painted.push({ frame });
      return Promise.resolve();
    },
  };
  window.__kadrelIpc = ipc;
  return {
    calls,
    callsOf: (command) => calls.filter((c) => c.command === command).map((c) => c.args),
    handle: (command, handler) => void table.set(command, handler),
    emit(event, payload) {
      for (const l of [...listeners.values()]) if (l.event === event) l.handler(payload);
    },
    listenerCount: (event) => [...listeners.values()].filter((l) => l.event === event).length,
    painted,
  };
}
