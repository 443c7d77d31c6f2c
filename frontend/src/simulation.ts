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

/**
 * A lock's identity. Locks are ordered by it: a lock started later has a greater one in every page
 * of the origin (they share one clock, and a page never picks one at or below an identity it has
 * seen), so a message about an older lock is known for stale wherever it arrives. The random low
 * part keeps apart two locks that pages start in the same millisecond.
 */
type LockId = number;
const ID_SPREAD = 1024;

interface SimRecord {
  totalMs: number | null;
  lockedAt: number;
  lock: LockId;
}

type SimMessage = { type: 'state'; lock: LockId; state: LockState } | { type: 'unlock'; lock: LockId };

const isLockId = (value: unknown): value is LockId => typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;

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
    const { totalMs, lockedAt, lock } = parsed as Record<string, unknown>;
    if (typeof lockedAt !== 'number' || !(totalMs === null || typeof totalMs === 'number')) return null;
    if (lock !== undefined && !isLockId(lock)) return null;
    // A record from before locks had an identity stands for the lock engaged at its instant: every
    // page that resumes it takes the same one, and any lock started since has a greater one.
    return { totalMs, lockedAt, lock: lock ?? Math.max(0, Math.floor(lockedAt)) * ID_SPREAD };
  } catch {
    return null;
  }
}

function writeRecord(state: LockState, lockedAt: number, lock: LockId): void {
  try {
    // The record belongs to the newest lock: a page still ending or ticking an older one (it has
    // not heard of the newer yet) neither removes nor replaces it.
    const stored = readRecord();
    if (stored && stored.lock > lock) return;
    if (state.phase === 'locked') {
      localStorage.setItem(SIM_KEY, JSON.stringify({ totalMs: state.totalMs ?? null, lockedAt, lock }));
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
  // The lock the current state belongs to (when idle, the last one this page saw; 0 for none). It
  // only grows.
  let lockId: LockId = 0;
  const stateListeners = new Set<StateListener>();
  const keyListeners = new Set<KeyListener>();
  const channel = live ? openChannel() : null;

  // A state this page made is its own to record and to tell the others. One it heard is not: it
  // arrives late, and the record it would write could land after a newer one from the page that
  // made it (an arming heard after the engage would remove the record of the lock just engaged,
  // and the overlay opening for it would find none).
  function take(state: LockState, own: boolean): void {
    if (own) writeRecord(state, lockedAt, lockId);
    current = state;
    // Each listener gets a copy of its own: a page that changes what it was handed must not change
    // the simulation's state, nor what the next listener sees.
    callAll(stateListeners, state, copyState);
    if (own && channel) channel.postMessage({ type: 'state', lock: lockId, state } satisfies SimMessage);
  }

  // Another page's state carries its timing. A page that only follows that lock has no engage
  // instant of its own, and a page whose tick runs and that takes up a locked state new to it may
  // hold the engage instant of an older lock: both take the timing the new state implies, so that
  // a tick goes on with the right time left instead of ending early.
  function takeFromChannel(lock: LockId, state: LockState): void {
    // States from different pages cross on the channel. One about an older lock than this page's
    // is stale: the idle state a page sends back as it hears a lock end can arrive after the next
    // lock's arming, and would end that lock here with no page left to tick it. Another page's last
    // tick of a lock can arrive after this page saw that lock end, and would lock this page again
    // with nothing left to end it.
    if (lock < lockId) return;
    if (lock === lockId && current.phase === 'idle' && state.phase !== 'idle') return;
    // An idle state says that the lock this page ticks has ended, and a state of a newer lock that
    // another page has started one, which replaces it. Either way this page drives no lock any more
    // and only follows: a tick left running would make states of the other page's lock from what
    // it heard and record them as its own, and its arming would remove the record of that lock just
    // engaged. Two pages that start a lock at once both follow the newer one, which its own page
    // ticks.
    const newLock = lock !== lockId;
    if (state.phase === 'idle' || newLock) stopTick();
    lockId = lock;
    const now = Date.now();
    if (state.phase === 'arming' && typeof state.armingMsLeft === 'number') {
      armingDeadline = now + state.armingMsLeft;
    } else if (state.phase === 'locked') {
      const newLocked = newLock || current.phase !== 'locked';
      if (typeof state.totalMs === 'number' && typeof state.remainingMs === 'number') {
        if (newLocked || tick === null) lockedAt = now - (state.totalMs - state.remainingMs);
      } else if (newLocked || lockedAt === 0) {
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
    stopTick();
    take({ ...IDLE, keysIgnored: current.keysIgnored ?? 0 }, true);
  }

  function unlock(): void {
    channel?.postMessage({ type: 'unlock', lock: lockId } satisfies SimMessage);
    end();
  }

  function start(options: StartLockOptions): LockState {
    lockId = Math.max(Date.now() * ID_SPREAD + Math.floor(Math.random() * ID_SPREAD), lockId + 1);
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
    lockId = record.lock;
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
      if (!message || !isLockId(message.lock)) return;
      if (message.type === 'state' && 'state' in message && message.state) takeFromChannel(message.lock, message.state);
      // An unlock ends the lock it names, or an older one this page still shows; never a newer one.
      else if (message.type === 'unlock' && message.lock >= lockId) {
        lockId = message.lock;
        if (current.phase !== 'idle') end();
      }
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
