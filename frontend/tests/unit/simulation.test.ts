import { BroadcastChannel as NodeBroadcastChannel } from 'node:worker_threads';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createSimulatedBackend, keyLabel, SIM_CHANNEL, SIM_KEY, type SimulatedBackend } from '../../src/simulation';
import type { LockState } from '../../src/types';

// One page's simulation on its own, and two pages over Node's broadcast channel (the pages
// themselves share the lock in Chromium).
const open = vi.fn();
const sims: SimulatedBackend[] = [];

function page(): { sim: SimulatedBackend; states: LockState[] } {
  const sim = createSimulatedBackend(true);
  sims.push(sim);
  const states: LockState[] = [];
  sim.onState((s) => states.push(s));
  return { sim, states };
}

function press(init: KeyboardEventInit): KeyboardEvent {
  const event = new KeyboardEvent('keydown', { cancelable: true, ...init });
  window.dispatchEvent(event);
  return event;
}

const record = () => JSON.parse(localStorage.getItem(SIM_KEY) ?? 'null') as unknown;

beforeEach(() => {
  vi.useFakeTimers({ now: 1_700_000_000_000 });
  vi.stubGlobal('BroadcastChannel', undefined);
  vi.spyOn(window, 'open').mockImplementation(open);
  localStorage.clear();
  open.mockClear();
});

afterEach(() => {
  // Earlier pages' key listeners stay on the window: leave them idle.
  for (const sim of sims.splice(0)) sim.unlock();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const lock = (durationSecs: number | null, armDelayMs = 3000) =>
  ({ durationSecs, armDelayMs, deviceIds: ['x'], coverScreen: false });

describe('simulated lock', () => {
  it('arms, counts down every 200 ms, engages at the deadline and opens the overlay', () => {
    const { sim, states } = page();
    expect(sim.start(lock(120, 1000))).toEqual({
      phase: 'arming', armingMsLeft: 1000, remainingMs: null, totalMs: 120000, keysIgnored: 0, error: null,
    });
    expect(record()).toBeNull();
    vi.advanceTimersByTime(600);
    expect(states.map((s) => s.armingMsLeft)).toEqual([1000, 800, 600, 400]);
    expect(open).not.toHaveBeenCalled();
    vi.advanceTimersByTime(400);
    expect(sim.get()).toEqual({ phase: 'locked', armingMsLeft: null, remainingMs: 120000, totalMs: 120000, keysIgnored: 0, error: null });
    expect(open).toHaveBeenCalledWith('overlay.html', 'quellkey-overlay');
    expect(record()).toEqual({ totalMs: 120000, lockedAt: Date.now(), lock: expect.any(Number) });
    vi.advanceTimersByTime(1000);
    expect(sim.get().remainingMs).toBe(119000);
  });

  it('ends a timed lock when its time is up, with an idle state that clears the record', () => {
    const { sim, states } = page();
    sim.start(lock(1, 0));
    vi.advanceTimersByTime(200);
    expect(sim.get().phase).toBe('locked');
    vi.advanceTimersByTime(1000);
    expect(sim.get()).toEqual({ phase: 'idle', armingMsLeft: null, remainingMs: null, totalMs: null, keysIgnored: 0, error: null });
    expect(record()).toBeNull();
    const count = states.length;
    vi.advanceTimersByTime(2000);
    expect(states).toHaveLength(count);
  });

  it('keeps a lock without end until it is unlocked', () => {
    const { sim } = page();
    sim.start(lock(null, 0));
    vi.advanceTimersByTime(60 * 60 * 1000);
    expect(sim.get()).toMatchObject({ phase: 'locked', totalMs: null, remainingMs: null });
    sim.unlock();
    expect(sim.get().phase).toBe('idle');
  });

  it('starts a new arming when started again, whatever runs', () => {
    const { sim } = page();
    sim.start(lock(30, 0));
    vi.advanceTimersByTime(200);
    expect(sim.get().phase).toBe('locked');
    expect(sim.start(lock(300, 2000))).toMatchObject({ phase: 'arming', armingMsLeft: 2000, totalMs: 300000 });
    expect(record()).toBeNull();
    vi.advanceTimersByTime(1000);
    expect(sim.get()).toMatchObject({ phase: 'arming', armingMsLeft: 1000 });
  });

  it('cancels an arming lock on unlock', () => {
    const { sim } = page();
    sim.start(lock(30));
    sim.unlock();
    vi.advanceTimersByTime(5000);
    expect(sim.get().phase).toBe('idle');
    expect(open).not.toHaveBeenCalled();
  });

  it('hands out copies of its state: changing one changes neither the simulation nor other listeners', () => {
    const sim = createSimulatedBackend(true);
    sims.push(sim);
    const seen: LockState[] = [];
    sim.onState((s) => {
      seen.push({ ...s });
      s.phase = 'idle';
      s.totalMs = 1;
    });
    sim.onState((s) => seen.push({ ...s }));
    const reply = sim.start(lock(120, 1000));
    reply.armingMsLeft = 0;
    sim.get().phase = 'idle';
    expect(seen.map((s) => [s.phase, s.totalMs])).toEqual([['arming', 120000], ['arming', 120000]]);
    expect(sim.get()).toMatchObject({ phase: 'arming', armingMsLeft: 1000, totalMs: 120000 });
    vi.advanceTimersByTime(1000);
    expect(sim.get()).toMatchObject({ phase: 'locked', remainingMs: 120000 });
  });

  it('removes listeners with the functions it hands out', () => {
    const { sim } = page();
    const cb = vi.fn();
    const off = sim.onState(cb);
    off();
    sim.start(lock(30));
    expect(cb).not.toHaveBeenCalled();
  });
});

describe('resuming at load', () => {
  it.each([
    ['a timed lock with time left', { totalMs: 60000, lockedAt: -5000 }, { phase: 'locked', remainingMs: 55000, totalMs: 60000 }],
    ['a lock without end, however old', { totalMs: null, lockedAt: -86_400_000 }, { phase: 'locked', remainingMs: null, totalMs: null }],
    ['an expired lock', { totalMs: 60000, lockedAt: -60000 }, { phase: 'idle' }],
  ])('%s', (_, stored, expected) => {
    localStorage.setItem(SIM_KEY, JSON.stringify({ ...stored, lockedAt: Date.now() + stored.lockedAt }));
    const { sim, states } = page();
    expect(sim.get()).toMatchObject(expected);
    expect(states).toEqual([]);
    if (expected.phase === 'idle') expect(localStorage.getItem(SIM_KEY)).not.toBeNull();
  });

  it('ticks on from the stored engage instant', () => {
    localStorage.setItem(SIM_KEY, JSON.stringify({ totalMs: 10000, lockedAt: Date.now() - 9000 }));
    const { sim } = page();
    vi.advanceTimersByTime(400);
    expect(sim.get().remainingMs).toBe(600);
    vi.advanceTimersByTime(600);
    expect(sim.get().phase).toBe('idle');
  });

  it.each([['not json'], ['{"totalMs": 5000}'], ['{"totalMs": "5000", "lockedAt": 1}'], ['{"totalMs": null, "lockedAt": 1, "lock": "1"}'], ['[]']])(
    'stays idle with an unreadable record %s',
    (text) => {
      localStorage.setItem(SIM_KEY, text);
      expect(page().sim.get().phase).toBe('idle');
    },
  );

  it('loses an arming lock on reload: nothing is stored while arming', () => {
    page().sim.start(lock(30));
    expect(page().sim.get().phase).toBe('idle');
  });
});

describe('keys', () => {
  it.each([
    [' ', 'space'],
    ['Enter', '\u23ce'],
    ['a', 'A'],
    ['7', '7'],
    ['\u00e9', '\u00c9'],
    ['Shift', '\u00b7'],
    ['Tab', '\u00b7'],
    ['ArrowLeft', '\u00b7'],
    ['F5', '\u00b7'],
  ])('%j is shown as %s', (key, label) => {
    expect(keyLabel(key)).toBe(label);
  });

  it('swallows and reports keys only while locked, and counts none', () => {
    const { sim } = page();
    const labels: string[] = [];
    sim.onKey((l) => labels.push(l));
    expect(press({ key: 'a', code: 'KeyA' }).defaultPrevented).toBe(false);
    sim.start(lock(null, 0));
    vi.advanceTimersByTime(200);
    expect(press({ key: 'a', code: 'KeyA' }).defaultPrevented).toBe(true);
    expect(press({ key: ' ', code: 'Space' }).defaultPrevented).toBe(true);
    expect(labels).toEqual(['A', 'space']);
    expect(sim.get().keysIgnored).toBe(0);
  });

  it('ends the lock on Ctrl+Alt+U by the physical key, and leaves the chord alone when not locked', () => {
    const { sim } = page();
    const idleChord = press({ key: 'u', code: 'KeyU', ctrlKey: true, altKey: true });
    expect(idleChord.defaultPrevented).toBe(false);
    sim.start(lock(null, 0));
    vi.advanceTimersByTime(200);
    expect(press({ key: 'u', code: 'KeyU', ctrlKey: true }).defaultPrevented).toBe(true);
    expect(sim.get().phase).toBe('locked');
    // A layout that puts another character on the U key still unlocks.
    expect(press({ key: '\u00fc', code: 'KeyU', ctrlKey: true, altKey: true }).defaultPrevented).toBe(true);
    expect(sim.get().phase).toBe('idle');
    expect(record()).toBeNull();
  });
});

describe('failing storage', () => {
  it('still runs the lock inside the page', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    const { sim } = page();
    sim.start(lock(30, 0));
    vi.advanceTimersByTime(200);
    expect(sim.get().phase).toBe('locked');
  });
});

describe('pages sharing a channel', () => {
  // Node's own broadcast channel between two pages of this one window. The ticks and the clock are
  // driven by hand, so which page's tick ends a lock is fixed rather than left to a race; the
  // channel delivers for real, and every step waits for it as a browser would between two ticks.
  const channels: TrackedChannel[] = [];
  // Called as each message arrives, while a step waits for the rest.
  let arrived = () => {};
  class TrackedChannel extends NodeBroadcastChannel {
    /** The messages the other channels have posted that have not reached this one yet. */
    owed = 0;
    listening = true;
    constructor(name: string) {
      super(name);
      channels.push(this);
      // Added before any page's own listener: a waiting step still goes on only once every listener
      // of the message has had it, as its promise settles after the message's dispatch.
      this.addEventListener('message', () => {
        this.owed--;
        arrived();
      });
    }
    override postMessage(message: unknown): void {
      for (const other of channels) if (other !== this && other.listening && other.name === this.name) other.owed++;
      super.postMessage(message);
    }
    override close(): void {
      this.listening = false;
      this.owed = 0;
      super.close();
    }
  }

  /** Waits until every message the pages have posted has reached every other page. */
  const delivered = () =>
    new Promise<void>((resolve) => {
      arrived = () => {
        if (channels.some((c) => c.owed > 0)) return;
        arrived = () => {};
        resolve();
      };
      arrived();
    });

  /** Moves the clock on in small steps, delivering the channel's messages after each. */
  async function step(ms: number): Promise<void> {
    for (let left = ms; left > 0; left -= 50) {
      vi.advanceTimersByTime(Math.min(50, left));
      await delivered();
    }
  }

  beforeEach(() => {
    vi.useRealTimers();
    vi.useFakeTimers({ now: 1_700_000_000_000, toFake: ['setInterval', 'clearInterval', 'Date'] });
    vi.stubGlobal('BroadcastChannel', TrackedChannel);
  });

  afterEach(() => {
    for (const channel of channels.splice(0)) channel.close();
  });

  it('a page that ticked an earlier lock by itself follows the next lock another page starts', async () => {
    const a = createSimulatedBackend(true);
    a.start(lock(1, 0));
    await step(200);
    expect(a.get().phase).toBe('locked');

    // B loads half a tick later, picks the lock up from the record and ticks on by itself.
    await step(100);
    const b = createSimulatedBackend(true);
    expect(b.get()).toMatchObject({ phase: 'locked', remainingMs: 900, totalMs: 1000 });
    await step(200); // A's last state said 800 ms; this is B's own tick
    expect(b.get()).toMatchObject({ phase: 'locked', remainingMs: 700 });

    // A's tick ends the lock first; B goes idle from the channel, and its tick stops with it.
    await step(700);
    expect(a.get().phase).toBe('idle');
    expect(b.get().phase).toBe('idle');

    // A new lock from A: B shows A's countdown.
    a.start(lock(30, 3000));
    await delivered();
    await step(450);
    expect(b.get()).toMatchObject({ phase: 'arming', armingMsLeft: 2600 });
    expect(open).toHaveBeenCalledOnce();

    // A engages, and B shows A's time: past the moment its old tick would have come (4300), it
    // still shows A's last state, and A's next tick moves both.
    await step(2550);
    expect(a.get()).toMatchObject({ phase: 'locked', remainingMs: 30000 });
    expect(b.get()).toMatchObject({ phase: 'locked', remainingMs: 30000 });
    await step(100);
    expect(b.get()).toMatchObject({ phase: 'locked', remainingMs: 30000 });
    await step(100);
    expect(b.get()).toMatchObject({ phase: 'locked', remainingMs: 29800 });
    expect(open).toHaveBeenCalledTimes(2);

    a.unlock();
    await delivered();
    expect(b.get().phase).toBe('idle');
  });

  it.each([
    // A's tick ends the timed lock first (at 1200; B's would at 1300): only A's idle state reaches B.
    ['ended by its time on the page that started it', lock(1, 0)],
    // A lock without end: neither page's tick makes a state of it, and A's next start replaces it.
    ['replaced by the lock another page starts', lock(null, 0)],
  ])('a page that resumed a lock stops ticking once it hears the lock %s', async (_, first) => {
    const t0 = Date.now();
    const a = createSimulatedBackend(true);
    a.start(first);
    await step(300);
    // B loads 100 ms after A engaged, picks the lock up from the record and ticks on by itself (at 500, 700, ...).
    const b = createSimulatedBackend(true);
    expect(b.get().phase).toBe('locked');
    await step(950);
    expect(Date.now() - t0).toBe(1250);

    // A starts a lock without end (engaging at 1850) whose states reach B late, as on a busy machine.
    a.start(lock(null, 600));
    vi.advanceTimersByTime(470);
    await delivered();
    // A engages and writes the record; B's next tick at 1900 comes before A's engage reaches it.
    vi.advanceTimersByTime(190);
    await delivered();
    // The record of the lock without end is all a page that loads or reloads has to find it by.
    expect(record()).toEqual({ totalMs: null, lockedAt: t0 + 1850, lock: expect.any(Number) });
    expect(createSimulatedBackend(true).get()).toMatchObject({ phase: 'locked', totalMs: null });
    // B follows A's lock and made none of its own: A stays locked and engaged once.
    expect(a.get()).toMatchObject({ phase: 'locked', totalMs: null });
    expect(b.get()).toMatchObject({ phase: 'locked', totalMs: null });
    expect(open).toHaveBeenCalledTimes(2);

    a.unlock();
    await delivered();
    expect(b.get().phase).toBe('idle');
    expect(record()).toBeNull();
  });

  it('two pages that start a lock at once both engage it', async () => {
    const a = createSimulatedBackend(true);
    const b = createSimulatedBackend(true);
    // Each starts before the other's arming reaches it.
    a.start(lock(null, 600));
    b.start(lock(null, 600));
    await delivered();
    await step(800);
    expect(a.get()).toMatchObject({ phase: 'locked', totalMs: null });
    expect(b.get()).toMatchObject({ phase: 'locked', totalMs: null });
    expect(record()).toMatchObject({ totalMs: null });

    a.unlock();
    await delivered();
    expect(b.get().phase).toBe('idle');
    expect(record()).toBeNull();
  });

  it('a page that loads as another page hears the arming late still finds the lock just engaged', async () => {
    const a = createSimulatedBackend(true);
    const b = createSimulatedBackend(true);
    a.start(lock(60, 600));
    // A arms and engages before any of its states reaches B, as on a busy machine.
    vi.advanceTimersByTime(600);
    expect(a.get().phase).toBe('locked');
    expect(record()).toEqual({ totalMs: 60000, lockedAt: Date.now(), lock: expect.any(Number) });

    // A page that loads each time B takes one of A's arming states: the overlay A opened loads
    // at a moment no page chooses.
    const loaded: SimulatedBackend[] = [];
    b.onState((s) => {
      if (s.phase === 'arming') loaded.push(createSimulatedBackend(true));
    });
    await delivered();
    expect(loaded.length).toBeGreaterThan(0);
    for (const page of loaded) expect(page.get()).toMatchObject({ phase: 'locked', totalMs: 60000, remainingMs: 60000 });
    expect(b.get().phase).toBe('locked');
    expect(record()).toEqual({ totalMs: 60000, lockedAt: Date.now(), lock: expect.any(Number) });

    a.unlock();
    await delivered();
    for (const page of [b, ...loaded]) expect(page.get().phase).toBe('idle');
    expect(record()).toBeNull();
  });

  it.each([
    // The page that drives the lock ends it and at once starts the next; the idle state the other
    // page sends back as it hears the unlock arrives after the new arming.
    ['the idle state another page sends back as it hears the unlock', 'a', lock(60, 600), 0],
    // The other page ends the lock as this one starts the next: the unlock arrives after the new arming.
    ['an unlock another page sent before it heard the new lock', 'b', lock(60, 600), 0],
    // The new lock, without end, engages before the other page hears the unlock: that page's end of
    // the old lock must not remove the record of the new one, which no later tick writes again.
    ['the end another page makes of the old lock after the new one engaged', 'a', lock(null, 0), 200],
  ])('a new lock outlives %s', async (_, unlocker, next, aheadMs) => {
    const a = createSimulatedBackend(true);
    const b = createSimulatedBackend(true);
    a.start(lock(null, 0));
    await step(200);
    expect(b.get().phase).toBe('locked');

    (unlocker === 'a' ? a : b).unlock();
    const startedAt = Date.now();
    a.start(next);
    vi.advanceTimersByTime(aheadMs);
    await delivered();
    await step(1000);
    const totalMs = next.durationSecs === null ? null : next.durationSecs * 1000;
    const engagedAt = startedAt + Math.max(next.armDelayMs, 200);
    const remainingMs = totalMs === null ? null : totalMs - (Date.now() - engagedAt);
    for (const page of [a, b]) expect(page.get()).toMatchObject({ phase: 'locked', totalMs, remainingMs });
    expect(record()).toMatchObject({ totalMs, lockedAt: engagedAt });
    expect(createSimulatedBackend(true).get()).toMatchObject({ phase: 'locked', totalMs });

    a.unlock();
    await delivered();
    expect(b.get().phase).toBe('idle');
    expect(record()).toBeNull();
  });

  // A record from before locks had an identity, as a browser may still hold it.
  const oldRecord = () => localStorage.setItem(SIM_KEY, JSON.stringify({ totalMs: null, lockedAt: Date.now() - 5000 }));

  it('pages that resume a record without an identity share its lock: an unlock from one ends it in all', async () => {
    oldRecord();
    const [a, b, c] = [createSimulatedBackend(true), createSimulatedBackend(true), createSimulatedBackend(true)];
    for (const page of [a, b, c]) expect(page.get().phase).toBe('locked');
    b.unlock();
    await delivered();
    for (const page of [a, c]) expect(page.get().phase).toBe('idle');
    expect(record()).toBeNull();
  });

  it('a page that resumed a record without an identity follows the next lock another page starts', async () => {
    // A loaded before the record was written, and knows no lock.
    const a = createSimulatedBackend(true);
    oldRecord();
    const b = createSimulatedBackend(true);
    a.start(lock(60, 0));
    await step(400);
    for (const page of [a, b]) expect(page.get()).toMatchObject({ phase: 'locked', totalMs: 60000, remainingMs: 59800 });
    expect(record()).toMatchObject({ totalMs: 60000 });
  });

  it('a page that ended a timed lock and then hears a late state of it from another page still ends', async () => {
    const a = createSimulatedBackend(true);
    a.start(lock(1, 0));
    await step(200);
    const { lock: id } = record() as { lock: number };
    await step(1000);
    expect(a.get().phase).toBe('idle');

    // Another page ticked just before A's idle state reached it, and its last word on the lock
    // arrives after A's end: A must not stay locked for good with no tick of its own.
    const other = new TrackedChannel(SIM_CHANNEL);
    const late: LockState = { phase: 'locked', armingMsLeft: null, remainingMs: 40, totalMs: 1000, keysIgnored: 0, error: null };
    const states: LockState[] = [];
    a.onState((s) => states.push(s));
    other.postMessage({ type: 'state', lock: id, state: late });
    await delivered();
    await step(400);
    expect(a.get()).toEqual({ phase: 'idle', armingMsLeft: null, remainingMs: null, totalMs: null, keysIgnored: 0, error: null });
    expect(states).toEqual([]);
    expect(record()).toBeNull();

    // A page that has seen no lock end takes the same state up: it may have loaded too late for
    // the lock's arming.
    const fresh = createSimulatedBackend(true);
    other.postMessage({ type: 'state', lock: id, state: late });
    await delivered();
    expect(fresh.get().phase).toBe('locked');

    // A follows the next lock again.
    other.postMessage({ type: 'state', lock: id + 1, state: { ...late, phase: 'arming', armingMsLeft: 3000, remainingMs: null } });
    other.postMessage({ type: 'state', lock: id + 1, state: { ...late, remainingMs: 1000 } });
    await delivered();
    expect(a.get()).toMatchObject({ phase: 'locked', remainingMs: 1000 });
    a.unlock();
    await delivered();
    expect(fresh.get().phase).toBe('idle');
  });
});
