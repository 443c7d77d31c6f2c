// The pages' four short sounds, synthesised when they play from three voices (a key tap, a soft
// bell and a noise shimmer) on one bus with a short synthetic reverb, and the brand mark drawing.
import { escapeHtml } from './format';
import { loadSettings } from './settings-record';

export interface AudioEngine {
  ctx: AudioContext;
  master: GainNode;
  bus: GainNode;
  noise: AudioBuffer;
}

export const NOTES = { C5: 523.25, E5: 659.25, G5: 783.99, C6: 1046.5 } as const;

const FLOOR = 0.0001;
const RESUME_WAIT_MS = 250;

let engine: AudioEngine | null = null;
let resumePending = false;

/** A uniform random value in [-1, 1). */
const noiseSample = () => Math.random() * 2 - 1;

function makeEngine(): AudioEngine | null {
  const Context = globalThis.AudioContext;
  if (typeof Context !== 'function') return null;
  const ctx = new Context({ latencyHint: 'interactive' });

  const master = ctx.createGain();
  master.gain.value = 0.9;
  master.connect(ctx.destination);
  const bus = ctx.createGain();
  bus.gain.value = 1;
  bus.connect(master);

  const length = Math.floor(ctx.sampleRate * 1.6);
  const impulse = ctx.createBuffer(2, length, ctx.sampleRate);
  for (let channel = 0; channel < 2; channel++) {
    const data = impulse.getChannelData(channel);
    for (let i = 0; i < length; i++) data[i] = noiseSample() * (1 - i / length) ** 3;
  }
  const reverb = ctx.createConvolver();
  reverb.buffer = impulse;
  const wet = ctx.createGain();
  wet.gain.value = 0.2;
  bus.connect(reverb);
  reverb.connect(wet);
  wet.connect(master);

  const noise = ctx.createBuffer(1, Math.floor(ctx.sampleRate * 1.5), ctx.sampleRate);
  const samples = noise.getChannelData(0);
  for (let i = 0; i < samples.length; i++) samples[i] = noiseSample();

  return { ctx, master, bus, noise };
}

/** The page's engine, made on first use; null when the web view has no audio facility. */
export function audioEngine(): AudioEngine | null {
  if (!engine) {
    try {
      engine = makeEngine();
    } catch {
      engine = null;
    }
  }
  return engine;
}

/** An envelope: from the floor at t up to peak at `top`, back down to the floor at `end`. */
function envelope(ctx: AudioContext, t: number, peak: number, top: number, end: number): GainNode {
  const gain = ctx.createGain();
  gain.gain.setValueAtTime(FLOOR, t);
  gain.gain.exponentialRampToValueAtTime(peak, top);
  gain.gain.exponentialRampToValueAtTime(FLOOR, end);
  return gain;
}

function filter(ctx: AudioContext, type: BiquadFilterType, frequency: number, q?: number): BiquadFilterNode {
  const node = ctx.createBiquadFilter();
  node.type = type;
  node.frequency.value = frequency;
  if (q !== undefined) node.Q.value = q;
  return node;
}

function chain(...nodes: AudioNode[]): void {
  for (let i = 1; i < nodes.length; i++) nodes[i - 1]!.connect(nodes[i]!);
}

/** A click and a thump. */
export function tapVoice(e: AudioEngine, t: number, peak: number): void {
  const { ctx } = e;
  const click = ctx.createBufferSource();
  click.buffer = e.noise;
  chain(click, filter(ctx, 'bandpass', 2400, 1.1), envelope(ctx, t, peak, t + 0.002, t + 0.045), e.bus);
  click.start(t, Math.random() * 0.5, 0.06);

  const thump = ctx.createOscillator();
  thump.type = 'sine';
  thump.frequency.setValueAtTime(200, t);
  thump.frequency.exponentialRampToValueAtTime(85, t + 0.07);
  chain(thump, envelope(ctx, t, 0.55 * peak, t + 0.004, t + 0.09), e.bus);
  thump.start(t);
  thump.stop(t + 0.1);
}

/** A soft bell: three sine partials under one envelope, through a low-pass. */
export function bellVoice(e: AudioEngine, t: number, frequency: number, peak: number, length: number): void {
  const { ctx } = e;
  const env = envelope(ctx, t, peak, t + 0.012, t + length);
  chain(env, filter(ctx, 'lowpass', 4200), e.bus);
  for (const [ratio, level] of [
    [1, 1],
    [2.01, 0.22],
    [3, 0.06],
  ] as const) {
    const partial = ctx.createOscillator();
    partial.type = 'sine';
    partial.frequency.value = frequency * ratio;
    const gain = ctx.createGain();
    gain.gain.value = level;
    chain(partial, gain, env);
    partial.start(t);
    partial.stop(t + length + 0.05);
  }
}

/** Filtered noise whose band rises while it swells and fades. */
export function shimmerVoice(e: AudioEngine, t: number, length: number, peak: number): void {
  const { ctx } = e;
  const source = ctx.createBufferSource();
  source.buffer = e.noise;
  const band = filter(ctx, 'bandpass', 3600, 0.55);
  band.frequency.setValueAtTime(3600, t);
  band.frequency.exponentialRampToValueAtTime(5200, t + length);
  chain(source, filter(ctx, 'highpass', 1800), band, envelope(ctx, t, peak, t + 0.4 * length, t + length), e.bus);
  source.start(t, 0, length + 0.05);
}

function delay(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** After a sound was skipped for a suspended context, the next press in the page wakes it. */
function armResume(ctx: AudioContext): void {
  if (resumePending) return;
  resumePending = true;
  const wake = () => {
    window.removeEventListener('pointerdown', wake, true);
    window.removeEventListener('keydown', wake, true);
    resumePending = false;
    ctx.resume().catch(() => {});
  };
  window.addEventListener('pointerdown', wake, true);
  window.addEventListener('keydown', wake, true);
}

/** The sound gate: the user's switch, an audio facility, and a running context. */
async function gate(): Promise<AudioEngine | null> {
  if (!loadSettings().sound) return null;
  const e = audioEngine();
  if (!e) return null;
  if (e.ctx.state !== 'running') {
    await Promise.race([e.ctx.resume().catch(() => {}), delay(RESUME_WAIT_MS)]);
  }
  if (e.ctx.state === 'running') return e;
  armResume(e.ctx);
  return null;
}

async function play(schedule: (e: AudioEngine, now: number) => void): Promise<void> {
  try {
    const e = await gate();
    if (e) schedule(e, e.ctx.currentTime);
  } catch {
    // A sound is a courtesy: whatever goes wrong, the page carries on in silence.
  }
}

/** Greets the user when the program opens: a tap, two bells and a shimmer. */
export function playLaunchSound(): Promise<void> {
  return play((e, now) => {
    const t = now + 0.03;
    tapVoice(e, t, 0.32);
    bellVoice(e, t + 0.11, NOTES.C5, 0.15, 1.1);
    bellVoice(e, t + 0.23, NOTES.G5, 0.12, 1.3);
    shimmerVoice(e, t + 0.12, 0.9, 0.045);
  });
}

/** Answers a step or a choice. */
export function playTap(): Promise<void> {
  return play((e, now) => tapVoice(e, now + 0.01, 0.2));
}

/** Confirms that something was switched on. */
export function playPing(): Promise<void> {
  return play((e, now) => {
    const t = now + 0.01;
    tapVoice(e, t, 0.14);
    bellVoice(e, t + 0.04, NOTES.G5, 0.06, 0.35);
  });
}

/** Marks a finish: a tap and a rising C major chord. */
export function playChord(): Promise<void> {
  return play((e, now) => {
    const t = now + 0.02;
    tapVoice(e, t, 0.2);
    bellVoice(e, t + 0.08, NOTES.C5, 0.11, 1.4);
    bellVoice(e, t + 0.15, NOTES.E5, 0.1, 1.5);
    bellVoice(e, t + 0.22, NOTES.G5, 0.1, 1.6);
    bellVoice(e, t + 0.34, NOTES.C6, 0.06, 1.8);
  });
}

const MARK_RIBBON = 'M442 788L441 777L440 764L436 751L431 738L425 727L417 716L408 705L398 696L387 688L375 682L362 677L349 673L335 671L321 671L307 672L293 675L279 679L266 685L254 693L242 702L232 713L223 724L215 737L209 751L204 765L201 780L200 795L201 810L203 826L207 841L213 855L221 869L231 882L241 894L254 904L267 913L282 921L297 926L313 930L328 932L344 933L358 934L373 935L387 936L402 936L417 936L431 936L446 936L460 936L475 935L489 935L504 934L518 933L533 932L547 931L562 929L577 928L591 926L606 925L620 923L635 921L649 919L664 917L679 914L693 912L708 909L722 907L737 904L752 902L766 899L781 896L796 893L810 890L825 887L840 884L855 881L869 877L884 872L898 868L913 863L927 859L942 854L957 850L971 845L986 841L1001 836L1015 831L1030 827L1045 822L1060 817L1000 627L985 631L970 636L955 641L941 645L926 650L911 654L897 659L882 664L868 668L854 672L840 677L825 681L811 685L798 690L784 695L771 701L757 706L744 711L731 716L717 721L704 725L691 730L678 735L665 739L652 744L639 748L626 752L613 756L600 760L587 764L574 768L562 771L549 775L536 778L523 782L511 785L498 788L485 790L472 793L459 796L447 798L434 800L421 802L408 804L396 806L383 807L370 809L357 810L344 811L332 812L327 813L324 813L321 813L318 813L315 812L312 811L309 809L306 807L304 805L301 802L299 799L297 795L296 791L295 787L295 783L295 779L296 774L297 770L299 766L302 762L305 758L308 755L312 752L317 749L321 747L327 746L332 745L337 745L343 745L348 747L353 748L358 751L363 754L368 758L372 762L375 767L378 772L380 778L381 784L382 792Z';

/** A four-pointed sparkle with concave sides, centred on (x, y), reaching r in each direction. */
function sparkle(x: number, y: number, r: number): string {
  const c = Math.round(r * 0.2);
  const corner = (dx: number, dy: number) => `${x + dx * c} ${y + dy * c}`;
  return (
    `M${x} ${y - r}C${corner(1, -1)} ${corner(1, -1)} ${x + r} ${y}` +
    `C${corner(1, 1)} ${corner(1, 1)} ${x} ${y + r}` +
    `C${corner(-1, 1)} ${corner(-1, 1)} ${x - r} ${y}` +
    `C${corner(-1, -1)} ${corner(-1, -1)} ${x} ${y - r}Z`
  );
}

/** The brand mark: a clay tile, a cloth wiping across it and two sparkles. The page sizes it. */
export function brandMark(className = 'qk-mark'): string {
  return (
    `<svg class="${escapeHtml(className)}" aria-hidden="true" focusable="false" viewBox="110 118 1038 1038" xmlns="http://www.w3.org/2000/svg">` +
    '<rect x="110" y="118" width="1038" height="1038" rx="312" fill="#b4532a"/>' +
    `<path d="${MARK_RIBBON}" fill="#fff6ee"/>` +
    `<path d="${sparkle(760, 380, 170)}${sparkle(965, 560, 95)}" fill="#fff6ee"/>` +
    '</svg>'
  );
}
