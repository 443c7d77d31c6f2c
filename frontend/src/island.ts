// The island page: the small bar at the top of each monitor that shows a lock while it arms (a
// click cancels it), while it runs without covering the screen (with hold to unlock), and for a
// moment after it ends. It also shows the preview the panel asks for while the user shapes it.
import { holdToUnlock } from './hold';
import { glassIcon } from './icons';
import { bridge, formatClock, hasBackend, loadSettings, timingMs, unlockChordText } from './settings';
import type { IslandPrefs, LockState } from './settings';

/** What the island window's initialization script hands the page. */
export interface IslandStart {
  platform: string;
  notch: boolean;
  prefs?: IslandPrefs | null;
}

declare global {
  interface Window {
    __QK_ISLAND?: IslandStart;
  }
}

const ARC = 314.2;
const CAUTION_MS = timingMs('caution-window');
const KEYS_KEPT = 4;
const KEYS_SHOWN_MS = 2400;
const FRESH_MS = 600;
const DEFAULT_RADIUS: Readonly<Record<string, number>> = { macos: 30, windows: 24, linux: 16 };
// The window is sized with the scale clamped to this range; the page zooms by the same amount so
// that it fills the window exactly.
const SCALE_MIN = 0.85;
const SCALE_MAX = 1.3;

const PREVIEW: LockState = { phase: 'locked', armingMsLeft: null, remainingMs: 102_000, totalMs: 120_000, keysIgnored: 0, error: null };
const SAMPLE: LockState = { phase: 'locked', armingMsLeft: 2400, remainingMs: 102_000, totalMs: 120_000, keysIgnored: 23, error: null };
const SAMPLE_KEYS = ['J', 'K', 'space'];

const params = new URLSearchParams(location.search);
const given = window.__QK_ISLAND;
const start: IslandStart = given
  ? { platform: String(given.platform), notch: given.notch === true, prefs: given.prefs ?? {} }
  : { platform: params.get('platform') || 'macos', notch: params.get('notch') !== '0' };
const platform = start.platform;
const chord = unlockChordText(platform);

const root = document.documentElement;
const byId = <T extends Element = HTMLElement>(id: string) => document.getElementById(id) as unknown as T;
const island = byId('island');
const arming = byId<HTMLButtonElement>('arming');
const armCount = byId('arm-count');
const ring = byId('ring');
const arc = byId<SVGCircleElement>('arc');
const time = byId('time');
const ringIcon = byId('ring-icon');
const sub = byId('sub');
const keys = byId('keys');
const hold = byId<HTMLButtonElement>('hold');
const holdLabel = byId('hold-label');
const hint = byId('hint');
const doneCount = byId('done-count');

let seenLocked = false;
let freshHold: () => void = () => {};
let keysShown = true;
let keysHide: ReturnType<typeof setTimeout> | null = null;

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

function applyPrefs(prefs?: IslandPrefs | null): void {
  root.dataset.notch = String(start.notch && prefs?.layer !== 'windows');
  const radius = finite(prefs?.radius) ? prefs!.radius : (DEFAULT_RADIUS[platform] ?? 24);
  root.style.setProperty('--island-r', `${radius}px`);
  const scale = finite(prefs?.scale) ? Math.min(SCALE_MAX, Math.max(SCALE_MIN, prefs!.scale)) : 1;
  root.style.setProperty('--island-scale', String(scale));
}

function render(state: LockState): void {
  if (state.phase === 'arming') {
    // A window that is still open from the last lock (or a preview) shows this new one: nothing of
    // the old lock carries over, neither its ending nor a hold that finished it.
    seenLocked = false;
    freshHold();
    island.dataset.state = 'arming';
    armCount.textContent = String(Math.max(1, Math.ceil((state.armingMsLeft ?? 0) / 1000)));
    return;
  }
  if (state.phase === 'locked') {
    seenLocked = true;
    drawLocked(state);
    return;
  }
  // Idle: the lock this page showed has ended. A lock that never engaged here, or one that ended
  // with an error, leaves the view as it was.
  if (seenLocked && !state.error) {
    island.dataset.state = 'done';
    const n = state.keysIgnored ?? 0;
    doneCount.textContent = n === 1 ? '1 key ignored' : `${n} keys ignored`;
  }
}

function drawLocked(state: LockState): void {
  island.dataset.state = 'locked';
  const timed = state.totalMs != null && state.remainingMs != null;
  const left = state.remainingMs ?? 0;
  const total = state.totalMs ?? 0;
  const caution = timed && left <= CAUTION_MS;
  island.classList.toggle('island--caution', caution);
  // The arc shows the share of time left; a lock without a timer shows a full ring.
  const share = !timed ? 1 : total > 0 ? Math.min(1, Math.max(0, left / total)) : 0;
  arc.style.strokeDashoffset = String(Number((ARC * (1 - share)).toFixed(2)));
  const clock = formatClock(left);
  time.textContent = timed ? clock : '\u221e';
  ring.setAttribute('aria-label', timed ? `${clock} left` : 'No timer');
  if (!timed) sub.textContent = 'No timer';
  else if (platform === 'windows') sub.textContent = `${clock} left \u00b7 ${chord}`;
  else sub.textContent = caution ? 'Unlocking soon' : 'Pointer still works';
}

function showKey(label: string): void {
  if (!keysShown) return;
  island.dataset.keys = 'true';
  if (keysHide !== null) clearTimeout(keysHide);
  keysHide = setTimeout(() => {
    keysHide = null;
    delete island.dataset.keys;
    keys.replaceChildren();
  }, KEYS_SHOWN_MS);
  const key = document.createElement('span');
  key.className = 'qk-key qk-key--swallowed qk-key--fresh';
  if (label === 'space' || Array.from(label).length > 1) key.classList.add('qk-key--wide');
  key.textContent = label;
  keys.append(key);
  while (keys.children.length > KEYS_KEPT) keys.firstElementChild!.remove();
  setTimeout(() => key.classList.remove('qk-key--swallowed', 'qk-key--fresh'), FRESH_MS);
}

/** The preview is drawn like a lock but is none: its end (an unlock while idle) shows no done. */
function showPreview(): void {
  drawLocked(PREVIEW);
  for (const label of SAMPLE_KEYS) showKey(label);
}

/** Without the program: a still picture chosen by the URL's state parameter. */
function demonstrate(): void {
  const which = params.get('state') ?? 'locked';
  if (which === 'done') {
    render(SAMPLE);
    render({ ...SAMPLE, phase: 'idle' });
  } else if (which === 'arming') {
    render({ ...SAMPLE, phase: 'arming' });
  } else {
    render(SAMPLE);
    if (which === 'locked') for (const label of SAMPLE_KEYS) showKey(label);
  }
}

function replaceByIcon(id: string, name: string): void {
  byId(id).outerHTML = glassIcon(name);
}

async function startUp(): Promise<void> {
  root.dataset.platform = platform;
  root.dataset.notch = String(start.notch);
  document.body.classList.add('island-body');
  applyPrefs(start.prefs);

  keysShown = loadSettings().showKeys && platform !== 'windows';
  if (!keysShown) keys.hidden = true;

  replaceByIcon('arm-icon', 'square-lock-02');
  replaceByIcon('hold-icon', 'square-unlock-02');
  replaceByIcon('done-icon', 'tick-02');
  ringIcon.innerHTML = glassIcon('square-lock-02');
  ringIcon.hidden = platform !== 'windows';
  time.hidden = platform === 'windows';
  hint.textContent = `or ${chord}`;

  // Both ways out work before anything is asked of the native side.
  const unlock = () => void bridge.unlock().catch(() => {});
  arming.addEventListener('click', unlock);
  freshHold = holdToUnlock(hold, unlock, holdLabel);

  if (!hasBackend) {
    demonstrate();
    return;
  }
  if (await bridge.islandPreviewing()) showPreview();
  else render(await bridge.getState());
  await bridge.onIslandPrefs(applyPrefs);
  await bridge.onIslandPreview(showPreview);
  await bridge.onState(render);
  await bridge.onKeySwallowed(showKey);
}

startUp().catch((err: unknown) => console.warn('island start-up stopped:', err));
