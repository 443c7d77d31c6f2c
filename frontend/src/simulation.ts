// An in-browser lock session for pages opened without the native program. All pages of one origin
// share it: states travel over a broadcast channel, and a storage record lets a page that loads
// (or reloads) while locked pick the lock up again.
import type { LockState, StartLockOptions } from './types';

export const SIM_KEY = 'quellkey.sim.v1';
export const SIM_CHANNEL = 'quellkey-sim';
export const SIM_TICK_MS = 200;
export const OVERLAY_WINDOW = 'quellkey-overlay';

export type StateListener = (state: LockState) => void;
export type KeyListener = (label: string) => void;

export interface SimulatedBackend {
  get(): LockState;
  start(options: StartLockOptions): LockState;
  unlock(): void;
  onState(cb: StateListener): () => void;
  onKey(cb: KeyListener): () => void;
}

interface SimRecord {
  totalMs: number | null;
  lockedAt: number;
}

type SimMessage = { type: 'state'; state: LockState } | { type: 'unlock' };

// A lock state is flat, so a shallow copy is a whole one.
const copyState = (state: LockState): LockState => ({ ...state });

const IDLE: LockState = {
  phase: 'idle',
  armingMsLeft: null,
  remainingMs: null,
  totalMs: null,
  keysIgnored: 0,
  error: null,
};

/** The label a swallowed key shows. */
export function keyLabel(key: string): string {
  if (key === ' ') return 'space';
  if (key === 'Enter') return '\u23ce';
  if (Array.from(key).length === 1) return key.toUpperCase();
  return '\u00b7';
}

function readRecord(): SimRecord | null {
  try {
    const text = localStorage.getItem(SIM_KEY);
    if (!text) return null;
    const parsed: unknown = JSON.parse(text);
    if (parsed === null || typeof parsed !== 'object') return null;
    const { totalMs, lockedAt } = parsed as Record<string, unknown>;
    if (typeof lockedAt !== 'number' || !(totalMs === null || typeof totalMs === 'number')) return null;
    return { totalMs, lockedAt };
  } catch {
    return null;
  }
}

function writeRecord(state: LockState, lockedAt: number): void {
  try {
    if (state.phase === 'locked') {
      localStorage.setItem(SIM_KEY, JSON.stringify({ totalMs: state.totalMs ?? null, lockedAt }));
    } else {
      localStorage.removeItem(SIM_KEY);
    }
  } catch {
    // Without storage the simulation still works inside this one page.
  }
}

function openChannel(): BroadcastChannel | null {
  try {
    return typeof BroadcastChannel === 'function' ? new BroadcastChannel(SIM_CHANNEL) : null;
  } catch {
    return null;
  }
}

function callAll<T>(listeners: Set<(value: T) => void>, value: T, copy: (value: T) => T = (v) => v): void {
  for (const cb of [...listeners]) {
    try {
      cb(copy(value));
    } catch (err) {
      // One failing page callback must not stop the others or the simulation itself.
      setTimeout(() => {
        throw err;
      });
    }
  }
}

/**
 * Builds the simulation. With `live` false (the native back end is present) it opens no channel,
 * reads no record and listens to no key: it stays idle and has no effect.
 */
export function createSimulatedBackend(live: boolean): SimulatedBackend {
  let current: LockState = { ...IDLE };
  let armingDeadline = 0;
  let lockedAt = 0;
  let tick: ReturnType<typeof setInterval> | null = null;
  // Whether this page has seen a lock end since the last arming it saw.
  let sawEnd = false;
  const stateListeners = new Set<StateListener>();
  const keyListeners = new Set<KeyListener>();
  const channel = live ? openChannel() : null;

  // A state this page made is its own to record and to tell the others. One it heard is not: it
  // arrives late, and the record it would write could land after a newer one from the page that
  // made it (an arming heard after the engage would remove the record of the lock just engaged,
  // and the overlay opening for it would find none).
  function take(state: LockState, own: boolean): void {
    if (own) writeRecord(state, lockedAt);
    current = state;
    // Each listener gets a copy of its own: a page that changes what it was handed must not change
    // the simulation's state, nor what the next listener sees.
    callAll(stateListeners, state, copyState);
    if (own && channel) channel.postMessage({ type: 'state', state } satisfies SimMessage);
  }

  // Another page's state carries its timing. A page that only follows that lock has no engage
  // instant of its own, and a page whose tick runs and that takes up a locked state new to it may
  // hold the engage instant of an older lock: both take the timing the new state implies, so that
  // a tick goes on with the right time left instead of ending early.
  function takeFromChannel(state: LockState): void {
    // States from different pages cross on the channel: another page's last tick of a lock can
    // arrive after this page saw that lock end, and would lock this page again with nothing left
    // to end it. A new lock always arms first, so after an end only an arming state is taken up.
    if (sawEnd && current.phase === 'idle' && state.phase === 'locked') return;
    if (state.phase === 'idle') sawEnd = true;
    else if (state.phase === 'arming') sawEnd = false;
    // An idle state says that the lock this page ticks has ended, and an arming state that another
    // page has started the next one, which replaces it (a lock always arms first, and only the page
    // that started it ticks its arming). Either way this page drives no lock any more and only
    // follows: a tick left running would make states of the other page's lock from what it heard
    // and record them as its own, and its arming would remove the record of that lock just engaged.
    // A page still arming a lock of its own started it as the other page started theirs: both
    // keep ticking, so that neither lock is left arming with no page to engage it.
    if (state.phase === 'idle' || (state.phase === 'arming' && current.phase !== 'arming')) stopTick();
    const now = Date.now();
    if (state.phase === 'arming' && typeof state.armingMsLeft === 'number') {
      armingDeadline = now + state.armingMsLeft;
    } else if (state.phase === 'locked') {
      const newLock = current.phase !== 'locked';
      if (typeof state.totalMs === 'number' && typeof state.remainingMs === 'number') {
        if (newLock || tick === null) lockedAt = now - (state.totalMs - state.remainingMs);
      } else if (newLock || lockedAt === 0) {
        lockedAt = now;
      }
    }
    take(state, false);
  }

  function stopTick(): void {
    if (tick !== null) clearInterval(tick);
    tick = null;
  }

  function startTick(): void {
    stopTick();
    tick = setInterval(onTick, SIM_TICK_MS);
  }

  function openOverlay(): void {
    try {
      window.open('overlay.html', OVERLAY_WINDOW);
    } catch {
      // A browser that refuses the window keeps the lock running in this page.
    }
  }

  function onTick(): void {
    const now = Date.now();
    if (current.phase === 'arming') {
      if (now >= armingDeadline) {
        lockedAt = now;
        take({ ...current, phase: 'locked', armingMsLeft: null, remainingMs: current.totalMs ?? null }, true);
        openOverlay();
      } else {
        take({ ...current, armingMsLeft: armingDeadline - now }, true);
      }
    } else if (current.phase === 'locked' && typeof current.totalMs === 'number') {
      const left = current.totalMs - (now - lockedAt);
      if (left <= 0) end();
      else take({ ...current, remainingMs: left }, true);
    }
  }

  function end(): void {
    sawEnd = true;
    stopTick();
    take({ ...IDLE, keysIgnored: current.keysIgnored ?? 0 }, true);
  }

  function unlock(): void {
    channel?.postMessage({ type: 'unlock' } satisfies SimMessage);
    end();
  }

  function start(options: StartLockOptions): LockState {
    sawEnd = false;
    armingDeadline = Date.now() + options.armDelayMs;
    const totalMs = options.durationSecs == null ? null : options.durationSecs * 1000;
    take(
      { phase: 'arming', armingMsLeft: options.armDelayMs, remainingMs: null, totalMs, keysIgnored: 0, error: null },
      true,
    );
    startTick();
    return copyState(current);
  }

  function resume(): void {
    const record = readRecord();
    if (!record) return;
    const now = Date.now();
    if (record.totalMs !== null && now - record.lockedAt >= record.totalMs) return;
    lockedAt = record.lockedAt;
    current = {
      phase: 'locked',
      armingMsLeft: null,
      remainingMs: record.totalMs === null ? null : record.totalMs - (now - lockedAt),
      totalMs: record.totalMs,
      keysIgnored: 0,
      error: null,
    };
    startTick();
  }

  function onKeyDown(event: KeyboardEvent): void {
    if (current.phase !== 'locked') return;
    event.preventDefault();
    if (event.ctrlKey && event.altKey && event.code === 'KeyU') {
      unlock();
      return;
    }
    callAll(keyListeners, keyLabel(event.key));
  }

  if (live) {
    channel?.addEventListener('message', (event: MessageEvent) => {
      const message = event.data as Partial<SimMessage> | null;
      if (message?.type === 'state' && 'state' in message && message.state) takeFromChannel(message.state);
      else if (message?.type === 'unlock') end();
    });
    resume();
    window.addEventListener('keydown', onKeyDown);
  }

  return {
    get: () => copyState(current),
    start,
    unlock,
    onState(cb) {
      stateListeners.add(cb);
      return () => void stateListeners.delete(cb);
    },
    onKey(cb) {
      keyListeners.add(cb);
      return () => void keyListeners.delete(cb);
    },
  };
}
