// The overlay page: covers a monitor while a covered lock runs, with the time left, the last keys
// ignored and the two ways out (hold the button, or the unlock chord).
import { holdToUnlock } from './hold';
import { bridge, formatClock, hasBackend, loadSettings, timingMs, unlockChord } from './settings';
import type { LockState } from './settings';

const CAUTION_MS = timingMs('caution-window');
const KEYS_KEPT = 6;
const FRESH_MS = 700;

const byId = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T;
const countdown = byId('countdown');
const time = byId('time');
const bar = byId('bar');
const forever = byId('forever');
const keys = byId('keys');
const hold = byId<HTMLButtonElement>('hold');
const holdLabel = byId('hold-label');
const escapeKeys = byId('escape-keys');

const settings = loadSettings();
// When the timer's accessible label was last rewritten: every 10 s, every second in the last 10 s.
// None before the first timed state, so that one always sets it.
let bucket: number | null = null;

function render(state: LockState): void {
  if (state.phase !== 'locked') return;
  const timed = state.totalMs != null && state.remainingMs != null;
  countdown.hidden = !timed;
  forever.hidden = timed;
  if (!timed) return;
  const remaining = state.remainingMs!;
  const total = state.totalMs!;
  const caution = remaining <= CAUTION_MS;
  countdown.classList.toggle('qk-overlay__timer--caution', caution);
  time.textContent = formatClock(remaining);
  const share = total > 0 ? Math.min(1, Math.max(0, remaining / total)) : 0;
  bar.style.transform = `scaleX(${share})`;
  const next = caution ? Math.ceil(remaining / 1000) : Math.ceil(remaining / 10_000);
  if (next !== bucket) {
    bucket = next;
    countdown.setAttribute('aria-label', `${formatClock(remaining)} left`);
  }
}

function showKey(label: string): void {
  if (!settings.showKeys) return;
  const key = document.createElement('span');
  key.className = 'qk-key qk-key--fresh';
  if (label === 'space') key.classList.add('qk-key--space');
  else if (Array.from(label).length > 1) key.classList.add('qk-key--wide');
  key.textContent = label;
  keys.append(key);
  while (keys.children.length > KEYS_KEPT) keys.firstElementChild!.remove();
  setTimeout(() => key.classList.remove('qk-key--fresh'), FRESH_MS);
}

async function start(): Promise<void> {
  if (!settings.showKeys) keys.hidden = true;
  // Attached before anything is asked of the native side, so the button works whatever happens next.
  holdToUnlock(hold, () => void bridge.unlock().catch(() => {}), holdLabel);

  const permissions = await bridge.permissions();
  escapeKeys.replaceChildren(
    ...unlockChord(permissions.platform).map((text) => {
      const kbd = document.createElement('kbd');
      kbd.textContent = text;
      return kbd;
    }),
  );
  render(await bridge.getState());
  await bridge.onState((state) => {
    // In a browser the simulated lock opened this page; when it ends, go back to the panel.
    if (!hasBackend && state.phase === 'idle') location.assign('index.html');
    render(state);
  });
  await bridge.onKeySwallowed(showKey);
}

start().catch((err: unknown) => console.warn('overlay start-up stopped:', err));
