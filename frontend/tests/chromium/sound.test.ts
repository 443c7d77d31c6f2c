// The sounds, scheduled on Chromium's own offline audio context and checked against the sound table.
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, inject, it } from 'vitest';
import { launch } from './browser';

type Sound = 'playLaunchSound' | 'playTap' | 'playPing' | 'playChord';
type Voice = { voice: 'tap' | 'bell' | 'shimmer'; t: number; f?: number; length?: number; peak: number };

interface Recording {
  contexts: number;
  sources: { kind: string; when: number; offset?: number; duration?: number; stop?: number; frequency?: number }[];
  ramps: [number, number][];
  rendered?: { peak: number; beforeStart: number; tail: number };
}

const origin = inject('sourceUrl');
let browser: Browser;

beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

async function harness(b: Browser): Promise<Page> {
  const page = await b.newPage();
  await page.goto(`${origin}/tests/harness/sound.html`);
  await page.waitForSelector('body[data-ready="true"]', { state: 'attached' });
  return page;
}

/**
 * Replaces the page's audio context by an offline one that reports itself running, and records every
 * source node started and every exponential ramp scheduled on it.
 */
function recordOffline(page: Page, seconds: number): Promise<void> {
  return page.evaluate((length) => {
    const w = window as unknown as { rec: Recording; AudioContext: unknown; offline: OfflineAudioContext[] };
    const rec: Recording = { contexts: 0, sources: [], ramps: [] };
    w.rec = rec;
    w.offline = [];
    w.AudioContext = function OfflineStandIn(options: AudioContextOptions) {
      if (options?.latencyHint !== 'interactive') throw new Error('expected the interactive latency hint');
      rec.contexts++;
      const ctx = new OfflineAudioContext(2, Math.ceil(48000 * length), 48000);
      Object.defineProperty(ctx, 'state', { get: () => 'running' });
      w.offline.push(ctx);
      return ctx;
    };
    const entries = new WeakMap<object, Recording['sources'][number]>();
    const startBuffer = AudioBufferSourceNode.prototype.start;
    AudioBufferSourceNode.prototype.start = function (when = 0, offset?: number, duration?: number) {
      const entry = { kind: 'noise', when, offset, duration };
      rec.sources.push(entry);
      entries.set(this, entry);
      return startBuffer.call(this, when, offset, duration);
    };
    const startOsc = OscillatorNode.prototype.start;
    OscillatorNode.prototype.start = function (when = 0) {
      const entry = { kind: 'sine', when, frequency: this.frequency.value };
      rec.sources.push(entry);
      entries.set(this, entry);
      return startOsc.call(this, when);
    };
    const stop = AudioScheduledSourceNode.prototype.stop;
    AudioScheduledSourceNode.prototype.stop = function (when = 0) {
      entries.get(this)!.stop = when;
      return stop.call(this, when);
    };
    const ramp = AudioParam.prototype.exponentialRampToValueAtTime;
    AudioParam.prototype.exponentialRampToValueAtTime = function (value: number, time: number) {
      rec.ramps.push([value, time]);
      return ramp.call(this, value, time);
    };
  }, seconds);
}

async function playAndRender(page: Page, sound: Sound, firstStart: number): Promise<Recording> {
  return page.evaluate(
    async ([name, start]) => {
      const w = window as unknown as {
        rec: Recording;
        offline: OfflineAudioContext[];
        qkSound: Record<Sound, () => Promise<void>>;
      };
      await w.qkSound[name]();
      const ctx = w.offline[0];
      if (ctx) {
        const buffer = await ctx.startRendering();
        const data = buffer.getChannelData(0);
        const at = (s: number) => Math.floor(s * buffer.sampleRate);
        const peakOf = (from: number, to: number) => data.slice(at(from), at(to)).reduce((m, v) => Math.max(m, Math.abs(v)), 0);
        w.rec.rendered = { peak: peakOf(0, buffer.duration), beforeStart: peakOf(0, start - 0.001), tail: peakOf(buffer.duration - 0.05, buffer.duration) };
      }
      return w.rec;
    },
    [sound, firstStart] as const,
  );
}

/** Reads the voices back from the source nodes: a tap is a 60 ms noise click with a 100 ms thump. */
function voices(rec: Recording): Omit<Voice, 'peak'>[] {
  const found: Omit<Voice, 'peak'>[] = [];
  const sines = rec.sources.filter((s) => s.kind === 'sine');
  for (const s of rec.sources.filter((s) => s.kind === 'noise')) {
    if (s.duration !== undefined && Math.abs(s.duration - 0.06) < 1e-9) {
      expect(s.offset).toBeGreaterThanOrEqual(0);
      expect(s.offset).toBeLessThan(0.5);
      const thump = sines.find((o) => Math.abs(o.when - s.when) < 1e-9 && Math.abs(o.stop! - o.when - 0.1) < 1e-9);
      expect(thump, `thump of the tap at ${s.when}`).toBeDefined();
      found.push({ voice: 'tap', t: s.when });
    } else {
      expect(s.offset).toBe(0);
      found.push({ voice: 'shimmer', t: s.when, length: s.duration! - 0.05 });
    }
  }
  const partials = sines.filter((o) => Math.abs(o.stop! - o.when - 0.1) > 1e-9);
  for (const base of partials.filter((o) => !partials.some((p) => p.when === o.when && p.frequency! < o.frequency!))) {
    const group = partials.filter((p) => p.when === base.when).map((p) => p.frequency! / base.frequency!);
    expect(group.sort()).toEqual([1, expect.closeTo(2.01, 3), expect.closeTo(3, 3)]);
    found.push({ voice: 'bell', t: base.when, f: base.frequency, length: base.stop! - base.when - 0.05 });
  }
  return found.sort((a, b) => a.t - b.t || a.voice.localeCompare(b.voice));
}

/** The exponential ramps each voice schedules: up to its peak and down to the floor. */
function ramps(v: Voice): [number, number][] {
  if (v.voice === 'tap') {
    return [[v.peak, v.t + 0.002], [0.0001, v.t + 0.045], [85, v.t + 0.07], [0.55 * v.peak, v.t + 0.004], [0.0001, v.t + 0.09]];
  }
  if (v.voice === 'bell') return [[v.peak, v.t + 0.012], [0.0001, v.t + v.length!]];
  return [[5200, v.t + v.length!], [v.peak, v.t + 0.4 * v.length!], [0.0001, v.t + v.length!]];
}

const C5 = 523.25, E5 = 659.25, G5 = 783.99, C6 = 1046.5;
const table: [Sound, Voice[]][] = [
  ['playLaunchSound', [
    { voice: 'tap', t: 0.03, peak: 0.32 },
    { voice: 'bell', t: 0.14, f: C5, peak: 0.15, length: 1.1 },
    { voice: 'shimmer', t: 0.15, length: 0.9, peak: 0.045 },
    { voice: 'bell', t: 0.26, f: G5, peak: 0.12, length: 1.3 },
  ]],
  ['playTap', [{ voice: 'tap', t: 0.01, peak: 0.2 }]],
  ['playPing', [
    { voice: 'tap', t: 0.01, peak: 0.14 },
    { voice: 'bell', t: 0.05, f: G5, peak: 0.06, length: 0.35 },
  ]],
  ['playChord', [
    { voice: 'tap', t: 0.02, peak: 0.2 },
    { voice: 'bell', t: 0.1, f: C5, peak: 0.11, length: 1.4 },
    { voice: 'bell', t: 0.17, f: E5, peak: 0.1, length: 1.5 },
    { voice: 'bell', t: 0.24, f: G5, peak: 0.1, length: 1.6 },
    { voice: 'bell', t: 0.36, f: C6, peak: 0.06, length: 1.8 },
  ]],
];

const close = (a: number, b: number) => Math.abs(a - b) < 1e-6;
const sortRamps = (r: [number, number][]) => [...r].sort((a, b) => a[1] - b[1] || a[0] - b[0]);

describe('sounds on an offline audio context', () => {
  it.each(table)('%s schedules its voices at the times of the table', async (sound, expected) => {
    const page = await harness(browser);
    await recordOffline(page, 4);
    const rec = await playAndRender(page, sound, expected[0]!.t);
    expect(rec.contexts).toBe(1);

    const got = voices(rec);
    expect(got).toHaveLength(expected.length);
    got.forEach((v, i) => {
      const want = expected[i]!;
      expect(v.voice).toBe(want.voice);
      expect(v.t).toBeCloseTo(want.t, 9);
      if (want.f !== undefined) expect(v.f).toBeCloseTo(want.f, 3);
      if (want.length !== undefined) expect(v.length).toBeCloseTo(want.length, 9);
    });

    const wanted = sortRamps(expected.flatMap(ramps));
    const scheduled = sortRamps(rec.ramps);
    expect(scheduled).toHaveLength(wanted.length);
    scheduled.forEach(([value, time], i) => {
      expect(close(value, wanted[i]![0]) && close(time, wanted[i]![1]), `ramp ${value} at ${time} vs ${wanted[i]}`).toBe(true);
    });

    // The rendering is silent until the first voice starts, then audible, and has faded by the end.
    expect(rec.rendered!.beforeStart).toBe(0);
    expect(rec.rendered!.peak).toBeGreaterThan(0.01);
    expect(rec.rendered!.peak).toBeLessThan(1);
    expect(rec.rendered!.tail).toBeLessThan(0.01);
    await page.close();
  });

  it('plays nothing and makes no audio context while the sound setting is off', async () => {
    const page = await harness(browser);
    await recordOffline(page, 1);
    await page.evaluate(async () => {
      const w = window as unknown as { qkSound: Record<Sound, () => Promise<void>>; qkSettings: { loadSettings(): object; saveSettings(s: object): void } };
      w.qkSettings.saveSettings({ ...w.qkSettings.loadSettings(), sound: false });
      await Promise.all([w.qkSound.playLaunchSound(), w.qkSound.playTap(), w.qkSound.playPing(), w.qkSound.playChord()]);
    });
    const rec = await page.evaluate(() => (window as unknown as { rec: Recording }).rec);
    expect(rec.contexts).toBe(0);
    expect(rec.sources).toEqual([]);
    await page.close();
  });
});

describe('a context that waits for the user', () => {
  it('skips sounds until the next press, arms one resume for several sounds, then plays', async () => {
    // Chromium keeps an audio context made before any user input suspended, as a web view may.
    const page = await browser.newPage();
    // Installed before the page's scripts; nothing here counts as user input.
    await page.addInitScript(() => {
      const w = window as unknown as { armed: number; started: number };
      w.armed = 0;
      w.started = 0;
      const add = window.addEventListener.bind(window);
      window.addEventListener = ((type: string, listener: EventListener, options?: boolean | AddEventListenerOptions) => {
        if (type === 'pointerdown' && (options === true || (typeof options === 'object' && options.capture))) w.armed++;
        return add(type, listener, options);
      }) as typeof window.addEventListener;
      for (const proto of [AudioScheduledSourceNode.prototype, AudioBufferSourceNode.prototype]) {
        const start = proto.start;
        proto.start = function (this: AudioScheduledSourceNode, ...args: number[]) {
          w.started++;
          return (start as (...a: number[]) => void).apply(this, args);
        };
      }
    });
    // The page plays a tap and a ping while loading: no input has happened, so both are skipped.
    const played = page.waitForEvent('console', (m) => m.text() === 'qk-autoplay-done');
    await page.goto(`${origin}/tests/harness/sound.html?autoplay`);
    await played;

    const status = () =>
      page.evaluate(() => {
        const w = window as unknown as { armed: number; started: number; qkSound: { audioEngine(): { ctx: AudioContext } | null } };
        return { state: w.qkSound.audioEngine()?.ctx.state, armed: w.armed, started: w.started };
      });
    expect(await status()).toEqual({ state: 'suspended', armed: 1, started: 0 });

    await page.mouse.click(5, 5);
    await expect.poll(async () => (await status()).state).toBe('running');
    await page.evaluate(() => (window as unknown as { qkSound: Record<Sound, () => Promise<void>> }).qkSound.playTap());
    expect((await status()).started).toBe(2);
    await page.close();
  });
});
