/*
 * Quellkey front-end runtime library: the only way a page reaches the native side.
 *
 * Contract with the native runtime
 * --------------------------------
 * Every web view that the native runtime hosts defines, before any page script runs, one global
 * object `window.__QK_RUNTIME__` with three methods:
 *
 *   invoke(cmd: string, args: object): Promise<unknown>
 *     Sends a command name and its JSON argument object to the native command dispatcher.
 *     Resolves to the command's JSON reply (null for a command without a reply); rejects with the
 *     command's error value, which for the program's own commands is a plain sentence (a string).
 *
 *   listen(event: string, cb: (e: { event: string, payload: unknown }) => void): Promise<() => void>
 *     Registers cb for every emission of the named event that reaches this window: one sent to
 *     every window, or one sent to this window alone (an emission to another window never arrives).
 *     Each delivery calls cb with an event object whose `payload` field holds the JSON payload
 *     (null for an event without one). Resolves to an unsubscribe function that removes cb and
 *     tells the native side to stop delivering to it.
 *
 *   version(): Promise<string>
 *     Resolves to the version text of the running program.
 *
 * The global is the pages' test for a native back end: an ordinary browser has none, and the pages
 * then fall back to their in-browser simulation. This module therefore never touches the global
 * at import time; each call looks it up and fails with a clear error when it is missing.
 */

export interface RuntimeEvent<T = unknown> {
  event: string;
  payload: T;
}

export type Unsubscribe = () => void;

export interface RuntimeGlobal {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, cb: (e: RuntimeEvent) => void): Promise<Unsubscribe>;
  version(): Promise<string>;
}

declare global {
  interface Window {
    __QK_RUNTIME__?: RuntimeGlobal;
    /** Set by the runtime when it loads a window's page again in a new view (its web process ended or was renewed). */
    __QK_LOADED_AGAIN__?: boolean;
  }
}

function runtime(): RuntimeGlobal {
  const found = typeof window === 'undefined' ? undefined : window.__QK_RUNTIME__;
  if (!found) {
    throw new Error('The Quellkey runtime is not available in this page (window.__QK_RUNTIME__ is missing)');
  }
  return found;
}

/** Sends one command to the native dispatcher and resolves to its reply. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await runtime().invoke(cmd, args)) as T;
}

/** Subscribes to a named native event; resolves to the function that ends the subscription. */
export async function listen<T = unknown>(
  event: string,
  handler: (e: RuntimeEvent<T>) => void,
): Promise<Unsubscribe> {
  return runtime().listen(event, (e) => handler(e as RuntimeEvent<T>));
}

/** The version text of the running program. */
export async function getVersion(): Promise<string> {
  return runtime().version();
}

/** Whether the runtime loaded this window's page again (after its web process ended or was renewed), not for the window's opening. */
export function loadedAgain(): boolean {
  return typeof window !== 'undefined' && window.__QK_LOADED_AGAIN__ === true;
}
