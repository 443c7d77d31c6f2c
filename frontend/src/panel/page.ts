// The panel page: whether the keyboard is unlocked, locking or locked, the lock button, and the
// user's choices. It is loaded when the program starts and shown and hidden next to the tray icon;
// the program loads it again when it moves its pages to a new web process, and after that process
// crashed. Each load runs the start-up once, perhaps in the middle of a lock, and its subscriptions
// last as long as that load does.
import { escapeHtml, unlockChordChips, unlockChordText } from '../format';
import { glassIcon } from '../icons';
import { bridge } from '../settings';
import { DURATIONS, loadSettings, onSettingsSaved, saveSettings } from '../settings-record';
import { brandMark, playLaunchSound, playPing } from '../sound';
import { timingMs } from '../tokens';
import type { AutoDetectStatus, IslandPrefs, LockState, SystemSnapshot } from '../types';
import { createCards, type Cards } from './cards';
import type { Panel } from './context';
import { createIslandSection, wholePrefs, type IslandSection } from './island-section';
import { reducedMotion, replaceKeepingFocus } from './markup';
import {
  arrowStep,
  blockReason,
  defaultDeviceIds,
  detectNote,
  effectiveDeviceIds,
  errorLines,
  errorText,
  initialState,
  kindLook,
  pillLook,
  platformOf,
  RING_LENGTH,
  ringNumber,
  ringOffset,
  steppedIndex,
  unlockPlace,
  type StartupCall,
} from './model';
import { decideShell, setUpShell } from './shell';

const TOAST_MS = 2000;
const FLASH_MS = 1200;

type OptionKey = 'coverScreen' | 'showKeys' | 'sound' | 'autostart';
const OPTIONS: readonly { key: OptionKey; text: string; icon: string }[] = [
  { key: 'coverScreen', text: 'Cover the screen', icon: 'moon-02' },
  { key: 'showKeys', text: 'Show the keys you press', icon: 'keyboard' },
  { key: 'sound', text: 'Launch sound', icon: 'sparkles' },
  { key: 'autostart', text: 'Open at login', icon: 'login-03' },
];

const $ = (id: string) => document.getElementById(id)!;
const ignore = () => {};

/** A row whose whole width is the label of its switch. */
function switchRow(id: string, icon: string, text: string, checked: boolean): string {
  return (
    `<label class="app__row" for="${id}"><span class="app__row-icon">${glassIcon(icon)}</span>` +
    `<span class="app__row-text"><span class="app__row-name">${text}</span></span>` +
    `<button type="button" class="qk-switch" role="switch" id="${id}" aria-checked="${checked}"></button></label>`
  );
}

function staticDeviceRow(name: string, meta: string): string {
  return (
    `<div class="qk-device qk-device--static"><span class="qk-device__icon">${glassIcon('keyboard')}</span>` +
    `<span class="qk-device__text"><span class="qk-device__name">${name}</span><span class="qk-device__meta">${meta}</span></span></div>`
  );
}

export async function startPanel(): Promise<void> {
  const shell = decideShell();
  const state = initialState(loadSettings(), timingMs('arm-delay'));
  const root = document.documentElement;
  const el = {
    brand: $('brand'),
    status: $('status') as HTMLButtonElement,
    body: $('body'),
    error: $('error'),
    durations: $('durations'),
    durNote: $('dur-note'),
    devices: $('devices'),
    settings: $('settings'),
    detect: $('detect'),
    detectNote: $('detect-note'),
    footer: $('footer'),
    toast: $('toast'),
  };

  const platform = () => platformOf(state.permissions);
  const deviceIds = () => effectiveDeviceIds(state.settings.deviceIds, state.keyboards ?? []);

  function sendPrefs(): void {
    bridge.setPrefs(deviceIds(), state.settings.coverScreen, state.settings.durationSecs).catch(ignore);
  }

  // ---------- Status pill ----------

  const attentionItems = () => [...el.body.querySelectorAll<HTMLElement>('[data-attention], .qk-perm--blocked')];

  function rebuildPill(): void {
    const look = pillLook(state.lock, state.permissions, attentionItems().length);
    el.status.className = `qk-pill app__status${look.modifier ? ` qk-pill--${look.modifier}` : ''}`;
    el.status.textContent = look.text;
    el.status.disabled = !look.clickable;
    if (look.clickable) el.status.title = 'Show what needs attention';
    else el.status.removeAttribute('title');
  }

  const flashTimers = new WeakMap<HTMLElement, ReturnType<typeof setTimeout>>();
  el.status.addEventListener('click', () => {
    const item = attentionItems()[0];
    if (!item) return;
    item.scrollIntoView({ block: 'nearest', inline: 'nearest', behavior: reducedMotion() ? 'auto' : 'smooth' });
    item.removeAttribute('data-flash');
    void item.offsetWidth;
    item.setAttribute('data-flash', '');
    clearTimeout(flashTimers.get(item));
    flashTimers.set(item, setTimeout(() => item.removeAttribute('data-flash'), FLASH_MS));
    item.querySelector<HTMLElement>('.qk-btn--attention, .qk-btn--primary')?.focus({ preventScroll: true });
  });

  // ---------- Error line ----------

  let shownError = '[]';
  function rebuildError(): void {
    const lines = errorLines(state.lock.error, state.startupFailures);
    const shown = JSON.stringify(lines);
    if (shown === shownError) return;
    shownError = shown;
    if (lines.length > 0) {
      // Paragraphs, not spans: WebKitGTK leaves the text of a span that is a grid item
      // out of the accessibility tree, and the message would never reach a screen reader.
      el.error.innerHTML = glassIcon('alert-02') + lines.map((line) => `<p>${escapeHtml(line)}</p>`).join('');
      el.error.hidden = false;
    } else {
      el.error.hidden = true;
      el.error.replaceChildren();
    }
  }

  // ---------- Unlock after ----------

  let durationsBuilt = false;
  const chosenDuration = () => DURATIONS.findIndex((d) => d.secs === state.settings.durationSecs);

  function rebuildDurations(): void {
    if (!durationsBuilt) {
      el.durations.innerHTML = DURATIONS.map(
        (d, i) => `<button type="button" role="radio" data-index="${i}">${escapeHtml(d.label)}</button>`,
      ).join('');
      durationsBuilt = true;
    }
    const chosen = chosenDuration();
    // With a stored length the list does not hold, none is checked and the first stays reachable.
    const reachable = chosen === -1 ? 0 : chosen;
    el.durations.querySelectorAll<HTMLButtonElement>('[role="radio"]').forEach((b, i) => {
      b.setAttribute('aria-checked', String(i === chosen));
      b.tabIndex = i === reachable ? 0 : -1;
    });
    if (state.settings.durationSecs === null) {
      el.durNote.innerHTML = `Stays locked until you hold the on-screen button or press ${unlockChordChips(platform())}.`;
      el.durNote.hidden = false;
    } else {
      el.durNote.hidden = true;
      el.durNote.replaceChildren();
    }
  }

  function chooseDuration(index: number): void {
    state.settings.durationSecs = DURATIONS[index]!.secs;
    saveSettings(state.settings);
    sendPrefs();
    rebuildDurations();
    rebuildDetect();
    el.durations.querySelector<HTMLElement>('[aria-checked="true"]')?.focus();
  }

  el.durations.addEventListener('click', (e) => {
    const b = (e.target as Element).closest<HTMLElement>('[role="radio"]');
    if (b) chooseDuration(Number(b.dataset.index));
  });
  el.durations.addEventListener('keydown', (e) => {
    const step = arrowStep(e.key);
    if (step === 0) return;
    e.preventDefault();
    chooseDuration(steppedIndex(chosenDuration(), step, DURATIONS.length));
  });

  // ---------- Keyboards ----------

  /** The keyboard list the rows were built for; a check or uncheck only updates those rows. */
  let rowsBuiltFor = '';

  function rebuildDevices(): void {
    const keyboards = state.keyboards ?? [];
    if (keyboards.length === 0 || (keyboards.length === 1 && keyboards[0]!.kind === 'all')) {
      rowsBuiltFor = '';
      el.devices.innerHTML =
        keyboards.length === 0
          ? staticDeviceRow('No keyboards found', 'Plug one in, or check input access.')
          : staticDeviceRow('All keyboards', 'Built-in and external, locked together');
      return;
    }
    if (deviceIds().length === 0) {
      state.settings.deviceIds = defaultDeviceIds(keyboards);
      saveSettings(state.settings);
      sendPrefs();
    }
    const listed = JSON.stringify(keyboards);
    if (listed !== rowsBuiltFor) {
      rowsBuiltFor = listed;
      const focused = document.activeElement instanceof HTMLElement ? document.activeElement.dataset.id : undefined;
      el.devices.innerHTML = keyboards
        .map(
          (k) =>
            `<button type="button" class="qk-device" role="checkbox" data-id="${escapeHtml(k.id)}">` +
            `<span class="qk-device__icon">${glassIcon(kindLook(k.kind).icon)}</span><span class="qk-device__text">` +
            `<span class="qk-device__name">${escapeHtml(k.name)}</span><span class="qk-device__meta"></span></span>` +
            `<span class="qk-switch" aria-hidden="true"></span></button>`,
        )
        .join('');
      if (focused !== undefined) {
        [...el.devices.querySelectorAll<HTMLElement>('[data-id]')].find((b) => b.dataset.id === focused)?.focus({ preventScroll: true });
      }
    }
    // Updated in place, so that a switch's knob slides over instead of jumping.
    const chosen = new Set(deviceIds());
    el.devices.querySelectorAll<HTMLElement>('.qk-device[data-id]').forEach((row, i) => {
      const k = keyboards[i]!;
      const on = chosen.has(k.id);
      row.setAttribute('aria-checked', String(on));
      row.querySelector('.qk-switch')!.setAttribute('aria-checked', String(on));
      row.querySelector('.qk-device__meta')!.textContent = kindLook(k.kind).label + (on ? '' : ' \u00b7 stays on');
    });
  }

  el.devices.addEventListener('click', (e) => {
    const row = (e.target as Element).closest<HTMLElement>('.qk-device[data-id]');
    if (!row) return;
    const id = row.dataset.id!;
    const ids = deviceIds();
    state.settings.deviceIds = ids.includes(id) ? ids.filter((x) => x !== id) : [...ids, id];
    saveSettings(state.settings);
    sendPrefs();
    rebuildDevices();
    rebuildFooter();
  });

  // ---------- Options ----------

  const optionValue = (key: OptionKey) => (key === 'autostart' ? state.autostart : Boolean(state.settings[key]));

  function buildOptions(): void {
    el.settings.innerHTML = OPTIONS.map((o) => switchRow(`set-${o.key}`, o.icon, o.text, optionValue(o.key))).join('');
  }

  function showOption(key: OptionKey): void {
    $(`set-${key}`).setAttribute('aria-checked', String(optionValue(key)));
  }

  async function toggleOption(key: OptionKey): Promise<void> {
    if (key === 'autostart') {
      try {
        state.autostart = Boolean(await bridge.setAutostart(!state.autostart));
        // The answer says whether the program opens at login, which a failed read at start-up left open.
        if (answered('get_autostart')) rebuildError();
      } catch {
        // The switch stays as it was.
      }
      showOption(key);
      return;
    }
    state.settings[key] = !state.settings[key];
    saveSettings(state.settings);
    sendPrefs();
    showOption(key);
    if (key === 'sound' && state.settings.sound) void playPing();
  }

  // A click on the row reaches the switch through its label; only the switch's own click acts.
  el.settings.addEventListener('click', (e) => {
    const sw = (e.target as Element).closest<HTMLElement>('.qk-switch');
    const option = OPTIONS.find((o) => sw?.id === `set-${o.key}`);
    if (option) void toggleOption(option.key);
  });

  // ---------- Automatic ----------

  function rebuildDetect(): void {
    const s = state.detect;
    // Built once and then updated in place, so that the switch's knob slides over instead of jumping.
    if (!el.detect.firstElementChild) el.detect.innerHTML = switchRow('set-detect', 'brush-cleaning', 'Detect cleaning', s.enabled);
    const sw = $('set-detect') as HTMLButtonElement;
    sw.setAttribute('aria-checked', String(s.enabled));
    sw.disabled = !s.supported;
    const flag = el.detect.querySelector('.app__flag');
    if (s.enabled && s.needsPermission) {
      if (!flag) el.detect.querySelector('.app__row-text')!.insertAdjacentHTML('beforeend', '<span class="app__flag">Needs Input Monitoring</span>');
    } else {
      flag?.remove();
    }
    const note = detectNote(s, state.settings.durationSecs);
    el.detectNote.textContent = note ?? '';
    el.detectNote.hidden = note === null;
    cards.rebuildNotices();
  }

  /** Takes a detection status from the program, which also answers a failed read of it at start-up. */
  function takeDetect(status: AutoDetectStatus): void {
    state.detect = status;
    if (answered('get_auto_detect')) rebuildError();
    rebuildDetect();
  }

  el.detect.addEventListener('click', async (e) => {
    if (!(e.target as Element).closest('#set-detect') || !state.detect.supported) return;
    const status = await bridge.setAutoDetect(!state.detect.enabled).catch(() => null);
    // A refusal keeps the status as it was.
    if (status) takeDetect(status);
    else rebuildDetect();
    if (status?.enabled) void playPing();
  });

  // ---------- Footer ----------

  function idleFooter(): string {
    const reason = blockReason(state.permissions, state.keyboards, deviceIds());
    const seconds = Math.round(state.armDelayMs / 1000);
    const caption = reason
      ? `<p class="app__caption app__caption--blocked" id="lock-reason">${escapeHtml(reason)}</p>`
      : `<p class="app__caption" id="lock-caption">Locks after ${seconds} s \u00b7 ${escapeHtml(unlockChordText(platform()))} unlocks</p>`;
    const quit = shell === 'panel' ? '<button type="button" class="app__link" id="quit">Quit</button>' : '';
    return (
      `<button type="button" class="qk-btn qk-btn--primary qk-btn--lg app__lock" id="lock"` +
      `${reason ? ' disabled aria-describedby="lock-reason"' : ''}>${glassIcon('square-lock-02')}Lock keyboard</button>` +
      caption +
      `<div class="app__links"><button type="button" class="app__link" id="version" title="Check for updates">` +
      `Version ${escapeHtml(state.version)}</button>${quit}</div>`
    );
  }

  function armingFooter(): string {
    return (
      `<div class="qk-countdown qk-countdown--sm qk-countdown--caution app__ring" role="timer" aria-label="Locking soon">` +
      `<svg viewBox="0 0 220 220" aria-hidden="true" focusable="false">` +
      `<circle class="qk-countdown__track" cx="110" cy="110" r="100"/>` +
      `<circle class="qk-countdown__arc" cx="110" cy="110" r="100" stroke-dasharray="${RING_LENGTH}"/></svg>` +
      `<span class="qk-countdown__time" id="ring-number"></span></div>` +
      `<p class="app__hands">Hands off the keyboard</p>` +
      `<button type="button" class="qk-btn qk-btn--secondary app__cancel" id="cancel">${glassIcon('cancel-01')}Cancel</button>`
    );
  }

  function lockedFooter(): string {
    const where = unlockPlace(state.settings.coverScreen, platform());
    return `<p class="app__caption app__locked">Locked. Unlock from ${where} or press ${unlockChordChips(platform())}</p>`;
  }

  function rebuildFooter(): void {
    const phase = state.lock.phase;
    const entering = state.footerPhase !== phase;
    if (entering || phase === 'idle') {
      const markup = phase === 'arming' ? armingFooter() : phase === 'locked' ? lockedFooter() : idleFooter();
      // Children rise in when the phase changes, not on the first build nor on an idle rebuild.
      el.footer.toggleAttribute('data-rise', entering && state.footerPhase !== null);
      el.footer.dataset.phase = phase;
      replaceKeepingFocus(el.footer, markup);
      if (phase === 'arming') $('cancel').focus({ preventScroll: true });
    }
    if (phase === 'arming') {
      $('ring-number').textContent = String(ringNumber(state.lock.armingMsLeft));
      const arc = el.footer.querySelector<SVGCircleElement>('.qk-countdown__arc')!;
      arc.style.strokeDashoffset = String(ringOffset(state.lock.armingMsLeft, state.armDelayMs));
    }
    state.footerPhase = phase;
  }

  async function startLock(): Promise<void> {
    try {
      state.lock = await bridge.startLock({
        durationSecs: state.settings.durationSecs,
        armDelayMs: state.armDelayMs,
        deviceIds: deviceIds(),
        coverScreen: state.settings.coverScreen,
      });
      answered('get_state');
    } catch (err) {
      state.lock = { ...state.lock, error: errorText(err) };
    }
    rebuildPill();
    rebuildError();
    rebuildFooter();
  }

  el.footer.addEventListener('click', (e) => {
    const btn = (e.target as Element).closest<HTMLButtonElement>('button');
    if (!btn || btn.disabled) return;
    if (btn.id === 'lock') void startLock();
    else if (btn.id === 'cancel') bridge.unlock().catch(ignore);
    else if (btn.id === 'version') void cards.checkForUpdate();
    else if (btn.id === 'quit') bridge.quit().catch(ignore);
  });

  // ---------- Toast ----------

  let toastTimer: ReturnType<typeof setTimeout> | undefined;
  function toast(icon: string, text: string): void {
    el.toast.innerHTML = `${glassIcon(icon)}<span>${escapeHtml(text)}</span>`;
    el.toast.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
      el.toast.hidden = true;
    }, TOAST_MS);
  }

  // ---------- Native state ----------

  /** How many answers each start-up question has had since the page loaded, from events and from later calls. */
  const answers: Partial<Record<StartupCall, number>> = {};

  /** Forgets a start-up failure once the question it left open has been answered; true when there was one. */
  function answered(call: StartupCall): boolean {
    answers[call] = (answers[call] ?? 0) + 1;
    if (state.startupFailures[call] === undefined) return false;
    delete state.startupFailures[call];
    return true;
  }

  function applySnapshot(snapshot: SystemSnapshot, forcePermissionCards = false): void {
    const permissionsChanged = JSON.stringify(snapshot.permissions) !== JSON.stringify(state.permissions);
    // The first snapshot always builds the rows, even with no keyboard in it.
    const keyboardsChanged = state.keyboards === null || JSON.stringify(snapshot.keyboards) !== JSON.stringify(state.keyboards);
    const platformBefore = platform();
    state.permissions = snapshot.permissions;
    state.keyboards = snapshot.keyboards;
    // A snapshot answers a failed status read, and nothing else that failed at start-up.
    let errorChanged = answered('refresh_system');
    if (permissionsChanged && snapshot.permissions.allGranted && state.lock.error) {
      state.lock = { ...state.lock, error: null };
      errorChanged = true;
    }
    if (errorChanged) rebuildError();
    if (permissionsChanged || forcePermissionCards) {
      cards.rebuildPermissions(forcePermissionCards);
      rebuildDurations();
      rebuildPill();
    }
    // The island section is named and laid out for its platform, which the first snapshot may
    // only now bring when the page was drawn for the fallback.
    if (platform() !== platformBefore) island.build();
    if (keyboardsChanged) rebuildDevices();
    if (permissionsChanged || keyboardsChanged) rebuildFooter();
  }

  function refreshWhenIdle(): void {
    if (state.lock.phase !== 'idle') return;
    bridge.refreshSystem(true).then((s) => applySnapshot(s), ignore);
  }

  /** Whether the start-up has drawn the page; until then the state a lock event brings is only kept. */
  let built = false;

  function onLockState(next: LockState): void {
    const wasLocked = state.lock.phase === 'locked';
    state.lock = next;
    answered('get_state');
    // The start-up draws the state it ends with; the end of a lock the page never showed is no news.
    if (!built) return;
    if (shell === 'window' && wasLocked && next.phase === 'idle' && !next.error) toast('tick-02', 'Keyboard unlocked');
    rebuildPill();
    rebuildError();
    rebuildFooter();
  }

  /**
   * Takes the island look the program sent or answered while the section has none it could read
   * (the start-up read failed). Once it has one, the page's own changes are newer than any look
   * the program echoes back for them: a slider still moving must not jump back to an older value.
   */
  function takeIslandPrefs(prefs: IslandPrefs): void {
    if (!answered('get_island_prefs')) return;
    state.island = wholePrefs(prefs);
    rebuildError();
    island.build();
  }

  const panel: Panel = {
    state,
    bridge,
    rebuildPill,
    rebuildError,
    rebuildDetect,
    takeDetect,
    rebuildNotices: () => cards.rebuildNotices(),
    takeIslandPrefs,
    applySnapshot,
  };
  const cards: Cards = createCards(panel);
  const island: IslandSection = createIslandSection(panel);

  // ---------- Start-up, each step after the one before ----------

  el.brand.insertAdjacentHTML('afterbegin', brandMark());

  // The native commands answer without failing; should one fail all the same, the page starts with
  // its default for that answer rather than stopping half built, and says what failed. An answer
  // that came while the call was in flight (a "system-changed" snapshot during the status read) is
  // newer than the failure, which then says nothing true any more.
  const orDefault = <T>(name: StartupCall, call: Promise<T>, fallback: T): Promise<T> => {
    const answersBefore = answers[name] ?? 0;
    return call.catch((err: unknown) => {
      if ((answers[name] ?? 0) === answersBefore) state.startupFailures[name] = errorText(err);
      return fallback;
    });
  };

  const [version, autostart] = await Promise.all([
    orDefault('version', bridge.version(), ''),
    orDefault('get_autostart', bridge.getAutostart(), false),
  ]);
  state.version = version;
  state.autostart = Boolean(autostart);

  rebuildDurations();
  buildOptions();

  state.island = wholePrefs(await orDefault('get_island_prefs', bridge.islandPrefs(), null));
  state.detect = await orDefault('get_auto_detect', bridge.getAutoDetect(), state.detect);

  await bridge.onAutoDetect(takeDetect);
  // Every window hears the look each `set_island_prefs` sets.
  await bridge.onIslandPrefs(takeIslandPrefs);
  await bridge.onUpdateAvailable((info) => cards.showUpdate(info));
  await bridge.onSystem(applySnapshot);
  // Subscribed before the state is read: the page is loaded again while the program runs, and a
  // lock that ended between the read and a later subscription would stay on it as running.
  await bridge.onState(onLockState);

  // Snapshots and lock states may come while the reads are in flight. Each answer is kept with how
  // many answers to its question had come by then, so that an event that came after it, and so is
  // newer, is not overwritten by it.
  const statusRead = bridge.refreshSystem(false).then((snapshot) => ({ snapshot, answersThen: answers.refresh_system ?? 0 }));
  const stateRead = bridge.getState().then((lock) => ({ lock, answersThen: answers.get_state ?? 0 }));
  const [read, lockRead] = await Promise.all([
    orDefault('refresh_system', statusRead, null),
    orDefault('get_state', stateRead, null),
  ]);
  if (lockRead && lockRead.answersThen === (answers.get_state ?? 0)) state.lock = lockRead.lock;
  if (read && read.answersThen === (answers.refresh_system ?? 0)) applySnapshot(read.snapshot);
  rebuildDurations();
  island.build();
  rebuildDetect();
  rebuildPill();
  rebuildError();
  rebuildFooter();
  built = true;
  sendPrefs();
  // Without a status the lock stays blocked: ask again at once, as a focus would.
  if (!read) refreshWhenIdle();

  // A failure counts as a start at login, so no sound plays. Nor does it for a page the program
  // loaded again while running: the program is not opening then.
  const launch = await orDefault('launch_info', bridge.launchInfo(), { firstRun: false, atLogin: true });
  rebuildError();
  if (!launch.firstRun && !launch.atLogin && !(await bridge.loadedAgain().catch(() => false))) void playLaunchSound();

  // The tour saves the user's defaults while this page stays loaded: show them and lock with them.
  onSettingsSaved((saved) => {
    state.settings = saved;
    rebuildDurations();
    for (const o of OPTIONS) if (o.key !== 'autostart') showOption(o.key);
    rebuildDevices();
    rebuildDetect();
    rebuildFooter();
    sendPrefs();
  });

  window.addEventListener('focus', refreshWhenIdle);

  if (shell === 'panel') await setUpShell(panel);
  root.dataset.ready = 'true';
}
