// The welcome tour: a greeting, the ways out of a lock, the keyboard setup where a platform needs
// one, the user's defaults and where the program lives. Finishing saves the choices and asks the
// native side to close the window.
import { glassIcon } from './icons';
import {
  bridge,
  DURATIONS,
  escapeHtml,
  loadSettings,
  onSettingsSaved,
  saveSettings,
  timingMs,
  unlockChordChips,
} from './settings';
import type { PermissionStatus } from './settings';
import { brandMark, playChord, playLaunchSound, playPing, playTap } from './sound';

type StepId = 'intro' | 'exits' | 'setup' | 'defaults' | 'done';
type NextKind = 'primary' | 'secondary';

interface WelcomeStep {
  id: StepId;
  content: () => string;
  next: () => { label: string; kind: NextKind };
  enter?: () => void;
}

type TaskState = 'todo' | 'active' | 'done';

interface SetupTask {
  key: string;
  state: TaskState;
  title: string;
  /** Markup: fixed texts only. */
  description: string;
  /** Markup of the action slot: fixed texts only. */
  action: string;
}

const HOLD_SECONDS = timingMs('hold-to-unlock') / 1000;
const COPY_COMMAND = 'sudo usermod -aG input $USER';
const TOAST_MS = 5000;
const FONT_WAIT_MS = 800;

const byId = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T;
const wl = byId('wl');
const stage = byId('stage');
const back = byId<HTMLButtonElement>('back');
const dots = byId('dots');
const next = byId<HTMLButtonElement>('next');
const toast = byId('toast');

const settings = loadSettings();
// The panel can change the settings while the tour is open: take its save in, so that finishing
// the tour, which saves the whole record, keeps that change.
onSettingsSaved((saved) => {
  Object.assign(settings, saved);
  refreshDefaults();
});
let permissions: PermissionStatus | null = null;
let platform = 'macos';
let autostart = false;
let steps: WelcomeStep[] = [];
let sections: HTMLElement[] = [];
let current = 0;
let finishing = false;
let toastTimer: ReturnType<typeof setTimeout> | null = null;
let setupRefreshed = false;
let wasReady = false;

const delay = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function place(): string {
  if (platform === 'windows') return 'system tray';
  if (platform === 'linux') return 'panel';
  return 'menu bar';
}

// ---------- Setup (macOS and Linux) ----------

function lockReady(): boolean {
  if (platform === 'macos') return permissions?.helper === 'ready';
  if (platform === 'linux') return permissions?.inputDevices === 'granted';
  return true;
}

function setupTasks(): SetupTask[] {
  const p = permissions;
  if (platform === 'linux') {
    const granted = p?.inputDevices === 'granted';
    return [
      {
        key: 'input',
        state: granted ? 'done' : 'active',
        title: 'Allow access to your keyboards',
        description: granted
          ? 'Quellkey can read your keyboards.'
          : `Run this, then log out and back in.<code class="wl__cmd">${escapeHtml(COPY_COMMAND)}</code>`,
        action: granted ? '' : '<button class="qk-btn qk-btn--secondary" type="button" data-action="copy-cmd">Copy</button>',
      },
    ];
  }
  const helper = p?.helper;
  const installed = helper === 'ready' || helper === 'needs-approval';
  const ready = helper === 'ready';
  return [
    {
      key: 'install',
      state: installed ? 'done' : 'active',
      title: helper === 'outdated' ? 'Update the keyboard helper' : 'Install the keyboard helper',
      description: installed ? 'Installed.' : 'Asks for your Mac password once.',
      action: installed ? '' : installButton(helper === 'outdated' ? 'Update' : 'Install'),
    },
    {
      key: 'allow',
      state: ready ? 'done' : installed ? 'active' : 'todo',
      title: 'Allow it in Input Monitoring',
      description: ready ? 'Allowed.' : 'Switch on Quellkey Keyboard Helper. Quellkey notices on its own.',
      action:
        installed && !ready
          ? '<button class="qk-btn qk-btn--primary" type="button" data-action="helper-settings">Open settings</button>'
          : '',
    },
  ];
}

function installButton(label: string): string {
  return `<button class="qk-btn qk-btn--primary" type="button" data-action="install-helper">${label}</button>`;
}

const TICK = '<svg class="wl__tick-mark" viewBox="0 0 24 24" aria-hidden="true" focusable="false"><path d="M7 12.5l3.2 3.2L17 9"/></svg>';

function taskRow(task: SetupTask): HTMLLIElement {
  const row = document.createElement('li');
  row.className = 'wl__row wl__task';
  row.dataset.task = task.key;
  row.dataset.state = 'todo';
  row.innerHTML =
    `<span class="wl__tick">${TICK}</span>` +
    '<span class="wl__row-body"><span class="wl__row-title"></span><span class="wl__row-desc"></span></span>' +
    '<span class="wl__row-action"></span>';
  return row;
}

/** Rewrites a part of a row only when its markup changed, so focus and selection survive. */
function write(el: Element, markup: string): void {
  if ((el as HTMLElement).dataset.markup === markup) return;
  (el as HTMLElement).dataset.markup = markup;
  el.innerHTML = markup;
}

function refreshSetup(): void {
  if (steps[current]?.id !== 'setup') {
    updateFooter();
    return;
  }
  const section = sections[current]!;
  const list = section.querySelector('#setup-list')!;
  const ready = lockReady();
  let becameDone = false;
  for (const task of setupTasks()) {
    let row = list.querySelector<HTMLElement>(`[data-task="${task.key}"]`);
    if (!row) {
      row = taskRow(task);
      list.append(row);
      void row.offsetWidth; // lay the todo state out first, so the switch to its real state animates
      row.dataset.state = task.state;
    } else if (row.dataset.state !== task.state) {
      if (task.state === 'done') becameDone = true;
      row.dataset.state = task.state;
    }
    write(row.querySelector('.wl__row-title')!, escapeHtml(task.title));
    write(row.querySelector('.wl__row-desc')!, task.description);
    write(row.querySelector('.wl__row-action')!, task.action);
  }
  if (becameDone && !ready) void playPing();
  if (ready && !wasReady && setupRefreshed) void playChord();
  wasReady = ready;
  setupRefreshed = true;

  const linux = platform === 'linux';
  section.querySelector('#setup-title')!.textContent = ready
    ? 'The keyboard lock is ready'
    : linux
      ? 'Allow keyboard access'
      : 'Set up the keyboard lock';
  section.querySelector('#setup-text')!.textContent = ready
    ? 'Nothing you type is recorded. You can change this later from the panel.'
    : 'Quellkey needs this once so the lock works everywhere. Nothing you type is recorded.';
  updateFooter();
}

async function refreshPermissions(): Promise<void> {
  const snapshot = await bridge.refreshSystem(true);
  permissions = snapshot.permissions;
}

// ---------- Defaults ----------

let defaultsBuilt = false;

function refreshDefaults(): void {
  const section = sections[steps.findIndex((s) => s.id === 'defaults')];
  if (!section) return;
  const durations = section.querySelector<HTMLElement>('#w-durations')!;
  const switches = section.querySelector<HTMLElement>('#w-switches')!;
  if (!defaultsBuilt) {
    defaultsBuilt = true;
    durations.innerHTML = DURATIONS.map(
      (d) => `<button type="button" role="radio" aria-checked="false" tabindex="-1" data-secs="${d.secs ?? ''}">${escapeHtml(d.label)}</button>`,
    ).join('');
    switches.innerHTML =
      switchRow('autostart', 'login-03', 'Open at login', `Start quietly in the ${place()}`) +
      switchRow('sound', 'sparkles', 'Launch sound', 'A soft sound when Quellkey opens');
  }
  for (const button of durations.querySelectorAll<HTMLButtonElement>('button')) {
    const checked = secsOf(button) === settings.durationSecs;
    button.setAttribute('aria-checked', String(checked));
    button.tabIndex = checked ? 0 : -1;
  }
  switches.querySelector('[data-switch="autostart"]')!.setAttribute('aria-checked', String(autostart));
  switches.querySelector('[data-switch="sound"]')!.setAttribute('aria-checked', String(settings.sound));
}

function switchRow(key: string, icon: string, title: string, description: string): string {
  return (
    `<li class="wl__row">${glassIcon(icon)}` +
    `<span class="wl__row-body"><span class="wl__row-title" id="sw-${key}">${title}</span><span class="wl__row-desc">${description}</span></span>` +
    `<button class="qk-switch" type="button" role="switch" aria-checked="false" aria-labelledby="sw-${key}" data-switch="${key}"></button></li>`
  );
}

function secsOf(button: HTMLElement): number | null {
  const text = button.dataset.secs ?? '';
  return text === '' ? null : Number(text);
}

function chooseDuration(secs: number | null): void {
  settings.durationSecs = secs;
  saveSettings(settings);
  refreshDefaults();
}

function moveDuration(by: 1 | -1): void {
  const at = DURATIONS.findIndex((d) => d.secs === settings.durationSecs);
  const count = DURATIONS.length;
  const to = at === -1 ? (by === 1 ? 0 : count - 1) : (at + by + count) % count;
  chooseDuration(DURATIONS[to]!.secs);
  const group = sections[current]!.querySelector('#w-durations')!;
  group.querySelector<HTMLButtonElement>(`[data-secs="${DURATIONS[to]!.secs ?? ''}"]`)?.focus();
}

// ---------- Step content ----------

const POINTER =
  '<svg class="wl__pointer" viewBox="0 0 24 24" aria-hidden="true" focusable="false">' +
  '<path d="M5 2.5v17.2l4.6-4.3 3 6.6 3-1.4-3-6.4h6.2z"/></svg>';

const TRAY_KEYBOARD =
  '<svg viewBox="0 0 24 24" aria-hidden="true" focusable="false" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round">' +
  '<rect x="2.5" y="6" width="19" height="12" rx="2.5"/><path d="M6 10h.01M9.5 10h.01M13 10h.01M16.5 10h.01M7.5 14h9"/></svg>';

function title(text: string, extra = ''): string {
  return `<h1 class="wl__title${extra}" tabindex="-1">${text}</h1>`;
}

function introContent(): string {
  return (
    '<div class="wl__art wl__art--intro" aria-hidden="true">' +
    '<span class="wl__halo"></span><span class="wl__halo wl__halo--late"></span>' +
    `<span class="wl__land"><span class="wl__tap"><span class="wl__bob">${brandMark('qk-mark wl__mark')}</span></span></span>` +
    '</div>' +
    title('Welcome to Quellkey') +
    '<p class="wl__text">Lock your keyboard while you clean it. Your mouse and trackpad keep working.</p>'
  );
}

function exitsContent(): string {
  const caps = [...'QUELLK'].map((c, i) => `<span class="wl__cap" style="--i: ${i}">${c}</span>`).join('');
  return (
    '<div class="wl__art" aria-hidden="true"><div class="wl__card wl__demo">' +
    `<div class="wl__caps">${caps}</div>` +
    '<div class="wl__hold-demo">' +
    '<div class="wl__pill"><span>Hold to unlock</span><span class="wl__pill-face"><span>Hold to unlock</span></span></div>' +
    `<span class="wl__demo-pointer">${POINTER}</span>` +
    '</div></div></div>' +
    title('Three ways out, always') +
    '<ul class="wl__list">' +
    `<li class="wl__row">${glassIcon('square-unlock-02')}<span class="wl__row-text">Hold the unlock button for ${HOLD_SECONDS} seconds</span></li>` +
    `<li class="wl__row">${glassIcon('keyboard')}<span class="wl__row-text">Press ${unlockChordChips(platform)}</span></li>` +
    `<li class="wl__row">${glassIcon('circle-arrow-reload-01')}<span class="wl__row-text">Wait for the timer to finish</span></li>` +
    '</ul>'
  );
}

function setupContent(): string {
  return (
    `<div class="wl__art wl__art--setup" aria-hidden="true">${glassIcon('square-lock-02')}</div>` +
    '<h1 class="wl__title" id="setup-title" tabindex="-1"></h1>' +
    '<p class="wl__text" id="setup-text"></p>' +
    '<ul class="wl__list wl__tasks" id="setup-list"></ul>'
  );
}

function defaultsContent(): string {
  return (
    title('Your defaults', ' wl__title--flush') +
    '<p class="wl__text">You can change any of these later from the panel.</p>' +
    '<div class="wl__field"><span class="wl__label" id="dur-label">Unlock after</span>' +
    '<div class="wl__durations" id="w-durations" role="radiogroup" aria-labelledby="dur-label"></div></div>' +
    '<ul class="wl__list" id="w-switches"></ul>'
  );
}

function doneContent(): string {
  const windows = platform === 'windows';
  const text = windows
    ? "Click the icon to open it, or right-click to lock in one step. If you don't see it, try the ^ arrow."
    : platform === 'linux'
      ? 'Use the keyboard icon for quick locks, or open the window for everything else.'
      : 'Click the icon to open it, or right-click to lock in one step.';
  return (
    '<div class="wl__art" aria-hidden="true">' +
    `<div class="wl__card wl__system ${windows ? 'wl__system--taskbar' : 'wl__system--top'}">` +
    '<div class="wl__strip"><span class="wl__item"></span><span class="wl__item wl__item--short"></span>' +
    `<span class="wl__spacer"></span><span class="wl__tray">${TRAY_KEYBOARD}</span><span class="wl__clock">9:41</span></div>` +
    '<div class="wl__mini"><span class="wl__line" style="width: 60%"></span><span class="wl__line" style="width: 90%"></span><span class="wl__seal"></span></div>' +
    `<span class="wl__sys-pointer">${POINTER}</span>` +
    '</div></div>' +
    title(`Quellkey lives in your ${place()}`) +
    `<p class="wl__text">${escapeHtml(text)}</p>`
  );
}

function buildSteps(): WelcomeStep[] {
  const list: WelcomeStep[] = [
    { id: 'intro', content: introContent, next: () => ({ label: 'Get started', kind: 'primary' }) },
    { id: 'exits', content: exitsContent, next: () => ({ label: 'Continue', kind: 'primary' }) },
  ];
  if (platform === 'macos' || platform === 'linux') {
    list.push({
      id: 'setup',
      content: setupContent,
      next: () => (lockReady() ? { label: 'Continue', kind: 'primary' } : { label: 'Skip for now', kind: 'secondary' }),
      enter: refreshSetup,
    });
  }
  list.push(
    { id: 'defaults', content: defaultsContent, next: () => ({ label: 'Continue', kind: 'primary' }), enter: refreshDefaults },
    { id: 'done', content: doneContent, next: () => ({ label: 'Open Quellkey', kind: 'primary' }) },
  );
  return list;
}

// ---------- Moving through the tour ----------

function updateFooter(): void {
  const step = steps[current];
  if (!step) return;
  const { label, kind } = step.next();
  next.textContent = label;
  next.className = `qk-btn wl__next qk-btn--${kind}`;
  back.classList.toggle('wl__back--away', current === 0);
  [...dots.children].forEach((dot, i) => {
    (dot as HTMLElement).dataset.on = String(i === current);
    (dot as HTMLElement).dataset.done = String(i < current);
  });
  dots.setAttribute('aria-label', `Step ${current + 1} of ${steps.length}`);
}

function focusTitle(section: HTMLElement | undefined): void {
  section?.querySelector<HTMLElement>('.wl__title')?.focus({ preventScroll: true });
}

function goTo(target: number): void {
  if (target < 0 || target >= steps.length || target === current || finishing) return;
  const forward = target > current;
  const old = sections[current]!;
  old.dataset.state = forward ? 'before' : 'after';
  old.setAttribute('aria-hidden', 'true');
  current = target;
  const now = sections[current]!;
  now.dataset.state = 'active';
  now.removeAttribute('aria-hidden');
  steps[current]!.enter?.();
  updateFooter();
  setTimeout(() => {
    if (sections[current] === now) focusTitle(now);
  }, 60);
  void playTap();
}

function forward(): void {
  if (steps.length === 0) return;
  if (current === steps.length - 1) void finish();
  else goTo(current + 1);
}

async function finish(): Promise<void> {
  if (finishing) return;
  finishing = true;
  next.disabled = true;
  saveSettings(settings);
  void playChord();
  wl.dataset.leaving = 'true';
  await delay(240);
  await bridge.finishWelcome().catch((err: unknown) => console.warn('finish_welcome failed:', err));
}

function showToast(message: string): void {
  toast.innerHTML = `${glassIcon('alert-02')}<span>${escapeHtml(message)}</span>`;
  toast.hidden = false;
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastTimer = null;
    toast.hidden = true;
  }, TOAST_MS);
}

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

async function onStageClick(event: MouseEvent): Promise<void> {
  const button = (event.target as Element).closest<HTMLButtonElement>('button');
  if (!button || !stage.contains(button)) return;

  if (button.closest('#w-durations')) {
    chooseDuration(secsOf(button));
    void playTap();
    return;
  }
  const key = button.dataset.switch;
  if (key === 'autostart') {
    try {
      autostart = (await bridge.setAutostart(!autostart)) === true;
      if (autostart) void playPing();
    } catch {
      showToast("Couldn't change Open at login. Try again from the panel.");
    }
    refreshDefaults();
    return;
  }
  if (key === 'sound') {
    settings.sound = !settings.sound;
    saveSettings(settings);
    if (settings.sound) void playPing();
    refreshDefaults();
    return;
  }
  switch (button.dataset.action) {
    case 'install-helper': {
      button.disabled = true;
      button.textContent = 'Waiting for password\u2026';
      try {
        await bridge.installHelper();
      } catch (err) {
        const text = errorText(err);
        if (!text.includes('cancelled')) showToast(`Couldn't install the keyboard helper. ${text}`);
      }
      await refreshPermissions().catch(() => {});
      refreshSetup();
      // The button that waited stays disabled; a helper that is still not installed gets a fresh one.
      const helper = permissions?.helper;
      if (helper === 'missing' || helper === 'outdated') {
        const slot = stage.querySelector<HTMLElement>('[data-task="install"] .wl__row-action');
        if (slot) {
          const markup = installButton(helper === 'outdated' ? 'Update' : 'Install');
          slot.dataset.markup = markup;
          slot.innerHTML = markup;
        }
      }
      return;
    }
    case 'helper-settings':
      await bridge.openHelperSettings().catch(() => {});
      return;
    case 'copy-cmd':
      try {
        await navigator.clipboard.writeText(COPY_COMMAND);
        button.textContent = 'Copied';
      } catch {
        showToast("Couldn't copy. Select the command and copy it by hand.");
      }
      return;
  }
}

function onKey(event: KeyboardEvent): void {
  const target = event.target instanceof Element ? event.target : null;
  if (target?.closest('#w-durations')) {
    if (event.key === 'ArrowRight' || event.key === 'ArrowLeft') {
      event.preventDefault();
      moveDuration(event.key === 'ArrowRight' ? 1 : -1);
    }
    return;
  }
  // A button handles its own keys (Enter activates it and must not also turn the page).
  if (target?.closest('button')) return;
  if (event.key === 'ArrowRight' || event.key === 'Enter') {
    event.preventDefault();
    forward();
  } else if (event.key === 'ArrowLeft') {
    event.preventDefault();
    goTo(current - 1);
  }
}

// ---------- Start-up ----------

async function startUp(): Promise<void> {
  const [snapshot, openAtLogin] = await Promise.all([
    bridge.refreshSystem(false),
    bridge.getAutostart().catch(() => false),
  ]);
  permissions = snapshot.permissions;
  platform = permissions.platform;
  autostart = openAtLogin === true;

  steps = buildSteps();
  sections = steps.map((step, i) => {
    const section = document.createElement('section');
    section.className = 'wl__step';
    section.dataset.step = step.id;
    section.dataset.state = i === 0 ? 'active' : 'after';
    if (i !== 0) section.setAttribute('aria-hidden', 'true');
    section.innerHTML = step.content();
    return section;
  });
  stage.replaceChildren(...sections);
  dots.replaceChildren(...steps.map(() => Object.assign(document.createElement('span'), { className: 'wl__dot' })));
  updateFooter();

  await bridge.onSystem((system) => {
    permissions = system.permissions;
    refreshSetup();
  });

  await Promise.race([document.fonts.ready, delay(FONT_WAIT_MS)]);
  await delay(60);
  await delay(140);
  wl.dataset.live = 'true';
  void playLaunchSound();
  focusTitle(sections[current]);
}

next.addEventListener('click', forward);
back.addEventListener('click', () => goTo(current - 1));
stage.addEventListener('click', (event) => void onStageClick(event));
document.addEventListener('keydown', onKey);
window.addEventListener('focus', () => {
  if (steps.length === 0 || (platform !== 'macos' && platform !== 'linux')) return;
  refreshPermissions()
    .then(refreshSetup)
    .catch(() => {});
});

startUp().catch((err: unknown) => console.warn('welcome start-up stopped:', err));
