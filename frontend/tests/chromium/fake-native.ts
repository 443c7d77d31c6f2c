// A stand-in for the native program in page tests: it defines the runtime global before the page
// loads and answers every command the way the program answers on Windows (platform "windows", one
// keyboard of kind "all", detection unsupported, no helper). Every call is recorded with its
// arguments, and a test can send native events to the page.
import type { Page } from 'playwright-core';

/** One recorded command: its name and the argument object the page sent. */
export interface FakeCall {
  cmd: string;
  args: Record<string, unknown>;
}

/** A canned outcome for one command: a reply value, or a rejection text. */
export type FakeAnswer = { reply: unknown } | { reject: string };

export interface FakeNativeOptions {
  /** Replaces the default outcome of a command; the default lock, prefs and autostart logic is skipped for it. */
  answers?: Record<string, FakeAnswer>;
  /** Commands whose first call rejects with the text given; later calls answer as usual. */
  rejectFirst?: Record<string, string>;
  /** Replaces the runtime's answer to the version query. */
  version?: FakeAnswer;
  /** The reply of `launch_info`. */
  launchInfo?: { firstRun: boolean; atLogin: boolean };
  /** The page is one the runtime loaded again in its window. */
  loadedAgain?: boolean;
  /** The reply of `panel_layout`; null (never placed) by default. */
  panelLayout?: { caret: number | null; room: number; iconHidden: boolean } | null;
  /** The island preferences the program holds at start. */
  islandPrefs?: { width?: number | null; radius?: number | null; scale?: number | null; layer?: string | null };
  /** Whether start at login is enabled at start. */
  autostart?: boolean;
  /** Milliseconds each reply waits, so a test can see a page's state while a command is in flight. */
  delayMs?: number;
  /** Milliseconds the replies of single commands wait, in place of `delayMs`. */
  delays?: Record<string, number>;
  /**
   * An update that waits to be installed, as the program keeps it: told to the page when it subscribes
   * to "update-available" unless put off; `put_off_update` with its version puts it off, and a check
   * finds it, tells of it and ends that. What was put off outlives a reload of the page, as the
   * program outlives its pages.
   */
  waitingUpdate?: { version: string; currentVersion: string; notes: string | null };
  /** Events whose subscription the runtime refuses, with the error it gives. */
  refusedEvents?: Record<string, string>;
  /**
   * Native events sent while a command is in flight: each reaches the page after the command is
   * called and before its answer (when that answer does not wait on purpose).
   */
  emitsDuring?: Record<string, { event: string; payload: unknown }>;
  /** Native events sent right after a command's answer: each reaches the page after that answer. */
  emitsAfter?: Record<string, { event: string; payload: unknown }>;
  /**
   * Commands whose answer waits until another command has answered, and after the event that
   * command's answer sends (`emitsAfter`): a page's reads may come back in any order.
   */
  answersAfter?: Record<string, string>;
}

interface FakeWindow {
  __QK_FAKE__: {
    calls: FakeCall[];
    /** The events the page has subscribed to, in order. */
    listened: string[];
    emit(event: string, payload: unknown): void;
  };
}

/** Installs the fake on a page; call before `page.goto`, and before installing the page clock. */
export async function installFakeNative(page: Page, options: FakeNativeOptions = {}): Promise<void> {
  await page.addInitScript((opts: FakeNativeOptions) => {
    // Replies and the events they cause come from the native side, not from the page's timers: they
    // travel through a message channel, which a paused page clock does not hold back. Only a reply
    // delayed on purpose (delayMs, delays) waits on a timer, and so on the page clock when one is installed.
    const wakeUps: (() => void)[] = [];
    const channel = new MessageChannel();
    channel.port1.onmessage = () => wakeUps.shift()?.();
    const later = (fn: () => void, ms: number) => {
      if (ms > 0) return void setTimeout(fn, ms);
      wakeUps.push(fn);
      channel.port2.postMessage(null);
    };
    const idle = { phase: 'idle', armingMsLeft: null, remainingMs: null, totalMs: null, keysIgnored: 0, error: null };
    const permissions = {
      platform: 'windows',
      accessibility: 'not-needed',
      inputMonitoring: 'not-needed',
      inputDevices: 'not-needed',
      helper: 'not-needed',
      secureInputHolder: null,
      allGranted: true,
    };
    const keyboards = [{ id: 'all', name: 'All keyboards', kind: 'all' }];
    let lock: Record<string, unknown> = { ...idle };
    let autoDetect = false;
    let autostart = opts.autostart ?? false;
    let islandPrefs = { width: null, radius: null, scale: null, layer: null, ...(opts.islandPrefs ?? {}) };
    const listeners = new Map<string, Set<(e: { event: string; payload: unknown }) => void>>();
    const calls: FakeCall[] = [];
    const listened: string[] = [];
    const clone = <T>(v: T): T => (v === undefined ? v : JSON.parse(JSON.stringify(v)));
    // The commands that have answered, and the answers that wait on each of the others.
    const answered = new Set<string>();
    const waiting = new Map<string, (() => void)[]>();
    function settled(cmd: string) {
      answered.add(cmd);
      const after = opts.emitsAfter?.[cmd];
      if (after) later(() => emit(after.event, after.payload), 0);
      for (const answer of waiting.get(cmd) ?? []) later(answer, 0);
      waiting.delete(cmd);
    }

    function emit(event: string, payload: unknown) {
      for (const cb of [...(listeners.get(event) ?? [])]) cb({ event, payload: clone(payload) });
    }
    // The program's record of a put-off update lives beside the page, not in it.
    const PUT_OFF = 'fake-native.put-off';
    const waitingUpdate = opts.waitingUpdate ?? null;
    const putOff = () => sessionStorage.getItem(PUT_OFF) === '1';
    function autoDetectStatus() {
      return { enabled: autoDetect, supported: false, running: false, needsPermission: autoDetect };
    }

    const helperRefused = 'unsupported: the keyboard helper is macOS only';
    const bodies: Record<string, (args: Record<string, unknown>) => unknown> = {
      unlock: () => {
        if (lock.phase !== 'idle') {
          lock = { ...idle };
          later(() => emit('lock-state', lock), 0);
        }
        return null;
      },
      quit_app: () => null,
      get_state: () => lock,
      set_prefs: () => null,
      fit_panel: () => null,
      start_lock: (args) => {
        if (lock.phase !== 'idle') throw 'A lock is already running';
        const secs = typeof args.durationSecs === 'number' ? Math.min(args.durationSecs, 600) : null;
        const arm = Math.min(Number(args.armDelayMs ?? 0), 10_000);
        lock = { ...idle, phase: 'arming', armingMsLeft: arm, totalMs: secs === null ? null : secs * 1000 };
        emit('lock-state', lock);
        return lock;
      },
      hide_panel: () => null,
      permissions: () => permissions,
      launch_info: () => opts.launchInfo ?? { firstRun: false, atLogin: false },
      panel_layout: () => opts.panelLayout ?? null,
      get_autostart: () => autostart,
      set_autostart: (args) => (autostart = Boolean(args.enabled)),
      refresh_system: () => ({ permissions, keyboards }),
      list_keyboards: () => keyboards,
      install_helper: () => {
        throw helperRefused;
      },
      uninstall_helper: () => {
        throw helperRefused;
      },
      preview_island: () => {
        emit('island-preview', null);
        return null;
      },
      finish_welcome: () => null,
      install_update: () => {
        throw 'No update is ready to install';
      },
      get_auto_detect: () => autoDetectStatus(),
      set_auto_detect: (args) => {
        autoDetect = Boolean(args.enabled);
        const status = autoDetectStatus();
        emit('auto-detect', status);
        return status;
      },
      get_island_prefs: () => islandPrefs,
      set_island_prefs: (args) => {
        islandPrefs = { width: null, radius: null, scale: null, layer: null, ...(args.prefs as object) };
        emit('island-prefs', islandPrefs);
        return null;
      },
      check_for_update: () => {
        if (!waitingUpdate) return null;
        sessionStorage.removeItem(PUT_OFF);
        emit('update-available', waitingUpdate);
        return waitingUpdate;
      },
      put_off_update: (args) => {
        if (waitingUpdate && args.version === waitingUpdate.version) sessionStorage.setItem(PUT_OFF, '1');
        return null;
      },
      island_previewing: () => false,
      request_permissions: () => null,
      open_helper_settings: () => null,
      request_helper_access: () => null,
    };

    (window as unknown as FakeWindow).__QK_FAKE__ = { calls, listened, emit };
    if (opts.loadedAgain) window.__QK_LOADED_AGAIN__ = true;
    window.__QK_RUNTIME__ = {
      invoke(cmd, args) {
        calls.push({ cmd, args: clone(args ?? {}) });
        const during = opts.emitsDuring?.[cmd];
        if (during) later(() => emit(during.event, during.payload), 0);
        return new Promise((resolve, reject) => {
          const first = opts.rejectFirst?.[cmd];
          const rejected = first !== undefined && calls.filter((c) => c.cmd === cmd).length === 1;
          const answer = () => {
            if (rejected) reject(first);
            else reply();
            settled(cmd);
          };
          const reply = () => {
            const canned = opts.answers?.[cmd];
            if (canned) return 'reply' in canned ? resolve(clone(canned.reply)) : reject(canned.reject);
            const body = bodies[cmd];
            if (!body) return reject(`Command ${cmd} not found`);
            try {
              resolve(clone(body(args ?? {})));
            } catch (text) {
              reject(text);
            }
          };
          const awaited = opts.answersAfter?.[cmd];
          if (awaited !== undefined && !answered.has(awaited)) waiting.set(awaited, [...(waiting.get(awaited) ?? []), answer]);
          else if (rejected) later(answer, 0);
          else later(answer, opts.delays?.[cmd] ?? opts.delayMs ?? 0);
        });
      },
      listen(event, cb) {
        const refused = opts.refusedEvents?.[event];
        if (refused !== undefined) return Promise.reject(refused);
        listened.push(event);
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event)!.add(cb);
        if (event === 'update-available' && waitingUpdate && !putOff()) later(() => emit(event, waitingUpdate), 0);
        return Promise.resolve(() => listeners.get(event)?.delete(cb));
      },
      version: () => {
        const canned = opts.version;
        if (!canned) return Promise.resolve('1.1.0');
        return 'reply' in canned ? Promise.resolve(canned.reply as string) : Promise.reject(canned.reject);
      },
    };
  }, options);
}

/** The commands the page has sent so far, in order. */
export function fakeCalls(page: Page): Promise<FakeCall[]> {
  return page.evaluate(() => (window as unknown as FakeWindow).__QK_FAKE__.calls);
}

/** The commands named `cmd` the page has sent so far. */
export async function fakeCallsOf(page: Page, cmd: string): Promise<FakeCall[]> {
  return (await fakeCalls(page)).filter((c) => c.cmd === cmd);
}

/** Sends a native event to the page's listeners, as the program's emission to every window does. */
export function fakeEmit(page: Page, event: string, payload: unknown): Promise<void> {
  return page.evaluate(([e, p]) => (window as unknown as FakeWindow).__QK_FAKE__.emit(e as string, p), [event, payload]);
}

/** The events the page has subscribed to so far, in order. */
export function fakeListened(page: Page): Promise<string[]> {
  return page.evaluate(() => (window as unknown as FakeWindow).__QK_FAKE__.listened);
}
