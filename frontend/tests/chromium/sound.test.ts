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
  graph?: Graph;
}

/**
 * An audio parameter as scheduled: its automation events in order ("at" for setValueAtTime, "exp"
 * for an exponential ramp, ...), or, without any, the value it was last set to (its default if none).
 */
type Param = number | [string, number, number][];

/** One node of the audio graph as the sound module built it. */
type GraphNode =
  | { node: 'destination' }
  | { node: 'gain'; gain: Param }
  | { node: 'convolver'; buffer: [number, number] }
  | { node: BiquadFilterType; frequency: Param; Q: Param }
  | { node: 'buffer'; buffer: [number, number]; t: number; offset: number | 'random'; duration: number }
  | { node: OscillatorType; frequency: Param; t: number; stop: number };

interface Graph {
  nodes: GraphNode[];
  edges: [number, number][];
  /** Over every made buffer: does each sample stay within [-1, 1) and under the given envelope? */
  buffers: { channels: number; length: number; inRange: boolean; decays: boolean; meanAbs: number }[];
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

    // The graph: every connection, every parameter change and every buffer made.
    const nodes: AudioNode[] = [];
    const edges: [number, number][] = [];
    const idOf = (node: AudioNode) => (nodes.includes(node) ? nodes.indexOf(node) : nodes.push(node) - 1);
    const connect = AudioNode.prototype.connect as (this: AudioNode, ...args: unknown[]) => unknown;
    AudioNode.prototype.connect = function (this: AudioNode, ...args: unknown[]) {
      if (args[0] instanceof AudioNode) edges.push([idOf(this), idOf(args[0])]);
      else edges.push([idOf(this), -1]); // into a parameter: no voice does that
      return connect.apply(this, args);
    } as typeof AudioNode.prototype.connect;
    const changes = new WeakMap<AudioParam, [string, number, number?][]>();
    const change = (param: AudioParam, entry: [string, number, number?]) => {
      if (!changes.has(param)) changes.set(param, []);
      changes.get(param)!.push(entry);
    };
    const value = Object.getOwnPropertyDescriptor(AudioParam.prototype, 'value')!;
    Object.defineProperty(AudioParam.prototype, 'value', {
      ...value,
      set(this: AudioParam, v: number) {
        change(this, ['=', v]);
        value.set!.call(this, v);
      },
    });
    for (const [method, name] of [
      ['setValueAtTime', 'at'],
      ['exponentialRampToValueAtTime', 'exp'],
      ['linearRampToValueAtTime', 'linear'],
      ['setTargetAtTime', 'target'],
      ['setValueCurveAtTime', 'curve'],
      ['cancelScheduledValues', 'cancel'],
    ] as const) {
      const original = AudioParam.prototype[method] as (this: AudioParam, ...args: unknown[]) => AudioParam;
      (AudioParam.prototype[method] as unknown) = function (this: AudioParam, ...args: unknown[]) {
        change(this, [name, args[0] as number, args[1] as number]);
        return original.apply(this, args);
      };
    }
    const buffers: AudioBuffer[] = [];
    const createBuffer = BaseAudioContext.prototype.createBuffer;
    BaseAudioContext.prototype.createBuffer = function (channels: number, length: number, rate: number) {
      const buffer = createBuffer.call(this, channels, length, rate);
      buffers.push(buffer);
      return buffer;
    };

    (window as unknown as { readGraph: () => Graph }).readGraph = () => {
      const param = (p: AudioParam): Param => {
        const all = changes.get(p) ?? [];
        const automation = all.filter(([kind]) => kind !== '=') as [string, number, number][];
        if (automation.length) return automation;
        const set = all.filter(([kind]) => kind === '=').at(-1);
        return set ? set[1] : p.defaultValue;
      };
      const shape = (b: AudioBuffer): [number, number] => [b.numberOfChannels, b.length];
      const describe = (n: AudioNode): GraphNode => {
        if (n instanceof AudioDestinationNode) return { node: 'destination' };
        if (n instanceof GainNode) return { node: 'gain', gain: param(n.gain) };
        if (n instanceof ConvolverNode) return { node: 'convolver', buffer: shape(n.buffer!) };
        if (n instanceof BiquadFilterNode) return { node: n.type, frequency: param(n.frequency), Q: param(n.Q) };
        const started = entries.get(n);
        if (n instanceof AudioBufferSourceNode) {
          const offset = started?.offset ?? NaN;
          return {
            node: 'buffer',
            buffer: shape(n.buffer!),
            t: started?.when ?? NaN,
            offset: offset > 0 && offset < 0.5 ? 'random' : offset,
            duration: started?.duration ?? NaN,
          };
        }
        if (n instanceof OscillatorNode) {
          return { node: n.type, frequency: param(n.frequency), t: started?.when ?? NaN, stop: started?.stop ?? NaN };
        }
        throw new Error(`unexpected node ${n.constructor.name}`);
      };
      return {
        nodes: nodes.map(describe),
        edges,
        buffers: buffers.map((b) => {
          let inRange = true;
          let decays = true;
          let sum = 0;
          for (let c = 0; c < b.numberOfChannels; c++) {
            const data = b.getChannelData(c);
            for (let i = 0; i < data.length; i++) {
              const v = data[i]!;
              inRange &&= v >= -1 && v < 1;
              decays &&= Math.abs(v) <= (1 - i / data.length) ** 3 + 1e-6;
              sum += Math.abs(v);
            }
          }
          return { channels: b.numberOfChannels, length: b.length, inRange, decays, meanAbs: sum / (b.length * b.numberOfChannels) };
        }),
      };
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
      w.rec.graph = (window as unknown as { readGraph: () => Graph }).readGraph();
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

const SAMPLE_RATE = 48000;
const NOISE: [number, number] = [1, Math.floor(SAMPLE_RATE * 1.5)];
const IMPULSE: [number, number] = [2, Math.floor(SAMPLE_RATE * 1.6)];

/** The chains a voice builds from each of its sources up to the bus, source first. */
function chains(v: Voice): GraphNode[][] {
  const envelope = (peak: number, top: number, end: number): GraphNode =>
    ({ node: 'gain', gain: [['at', 0.0001, v.t], ['exp', peak, top], ['exp', 0.0001, end]] });
  if (v.voice === 'tap') {
    return [
      [
        { node: 'buffer', buffer: NOISE, t: v.t, offset: 'random', duration: 0.06 },
        { node: 'bandpass', frequency: 2400, Q: 1.1 },
        envelope(v.peak, v.t + 0.002, v.t + 0.045),
      ],
      [
        { node: 'sine', frequency: [['at', 200, v.t], ['exp', 85, v.t + 0.07]], t: v.t, stop: v.t + 0.1 },
        envelope(0.55 * v.peak, v.t + 0.004, v.t + 0.09),
      ],
    ];
  }
  if (v.voice === 'bell') {
    return [[1, 1], [2.01, 0.22], [3, 0.06]].map(([ratio, level]) => [
      { node: 'sine', frequency: v.f! * ratio!, t: v.t, stop: v.t + v.length! + 0.05 },
      { node: 'gain', gain: level! },
      envelope(v.peak, v.t + 0.012, v.t + v.length!),
      { node: 'lowpass', frequency: 4200, Q: 1 }, // no Q of its own: the filter's default
    ]);
  }
  return [[
    { node: 'buffer', buffer: NOISE, t: v.t, offset: 0, duration: v.length! + 0.05 },
    { node: 'highpass', frequency: 1800, Q: 1 },
    { node: 'bandpass', frequency: [['at', 3600, v.t], ['exp', 5200, v.t + v.length!]], Q: 0.55 },
    envelope(v.peak, v.t + 0.4 * v.length!, v.t + v.length!),
  ]];
}

/** Rounds every number to 1e-9, so that sums made in another order compare equal. */
const rounded = <T>(value: T): T =>
  JSON.parse(JSON.stringify(value), (_, v: unknown) => (typeof v === 'number' ? Math.round(v * 1e9) / 1e9 : v)) as T;
const sortedChains = (list: GraphNode[][]) => rounded(list).sort((a, b) => JSON.stringify(a).localeCompare(JSON.stringify(b)));

/**
 * Checks the engine (master, bus, reverb and the two buffers) and returns the chains the voices
 * built from each source to the bus.
 */
function voiceChains(g: Graph): GraphNode[][] {
  const into = (id: number) => g.edges.filter(([, to]) => to === id).map(([from]) => from);
  const out = (id: number) => g.edges.filter(([from]) => from === id).map(([, to]) => to);
  const gain = (id: number) => (g.nodes[id] as { gain?: Param }).gain;

  const destination = g.nodes.findIndex((n) => n.node === 'destination');
  expect(into(destination)).toHaveLength(1);
  const master = into(destination)[0]!;
  expect(g.nodes[master]).toEqual({ node: 'gain', gain: 0.9 });
  const feeds = into(master);
  expect(feeds.map(gain).sort()).toEqual([0.2, 1]);
  const bus = feeds.find((id) => gain(id) === 1)!;
  const wet = feeds.find((id) => gain(id) === 0.2)!;
  expect(out(bus)).toHaveLength(2);
  const reverb = out(bus).find((id) => id !== master)!;
  expect(g.nodes[reverb]).toEqual({ node: 'convolver', buffer: IMPULSE });
  expect(out(reverb)).toEqual([wet]);
  expect(into(wet)).toEqual([reverb]);
  expect(out(wet)).toEqual([master]);

  // Both buffers are made once, as the engine is made: the decaying impulse and the plain noise.
  expect(g.buffers.map((b) => [b.channels, b.length])).toEqual([IMPULSE, NOISE]);
  const [impulse, noise] = g.buffers;
  expect(impulse).toMatchObject({ inRange: true, decays: true });
  expect(impulse!.meanAbs).toBeGreaterThan(0.12); // a uniform value under (1 - i/n)^3 averages 0.125
  expect(impulse!.meanAbs).toBeLessThan(0.13);
  expect(noise!.inRange).toBe(true);
  expect(noise!.meanAbs).toBeGreaterThan(0.49); // a uniform value in [-1, 1) averages 0.5
  expect(noise!.meanAbs).toBeLessThan(0.51);

  const engine = new Set([destination, master, bus, wet, reverb]);
  const visited = new Set<number>();
  const found: GraphNode[][] = [];
  g.nodes.forEach((n, source) => {
    if (!('t' in n)) return;
    const chain: GraphNode[] = [];
    for (let id = source; id !== bus; ) {
      expect(engine.has(id), `chain from source ${source} reaches the engine past the bus`).toBe(false);
      expect(out(id), `node ${id} (${g.nodes[id]!.node}) leads on to one node`).toHaveLength(1);
      chain.push(g.nodes[id]!);
      visited.add(id);
      id = out(id)[0]!;
    }
    found.push(chain);
  });
  expect(visited.size + engine.size, 'every node is on a voice chain or in the engine').toBe(g.nodes.length);
  return found;
}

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

    // Each voice's filters, gains and envelopes, and the engine they play into.
    expect(sortedChains(voiceChains(rec.graph!))).toEqual(sortedChains(expected.flatMap(chains)));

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
