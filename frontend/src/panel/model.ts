// The panel's page state and the rules that turn it into what the page shows. Everything here is
// plain data in, plain data out, so the rules can be checked without a page.
import { DURATIONS, type Settings } from '../settings-record';
import type {
  AutoDetectStatus,
  IslandLayer,
  IslandPrefs,
  Keyboard,
  KeyboardKind,
  LockPhase,
  LockState,
  PermissionStatus,
} from '../types';

export interface PanelState {
  settings: Settings;
  /** Null until the first snapshot arrives. */
  permissions: PermissionStatus | null;
  /** Null until the first snapshot arrives, so that an empty first list still builds its row. */
  keyboards: Keyboard[] | null;
  lock: LockState;
  /** Start-up calls that failed, with their rejection text, until an answer to the same question comes. */
  startupFailures: StartupFailures;
  version: string;
  autostart: boolean;
  detect: AutoDetectStatus;
  island: IslandPrefs;
  islandOpen: boolean;
  iconHidden: boolean;
  iconNoticeDismissed: boolean;
  /** The phase the footer was last built for; null before the first build. */
  footerPhase: LockPhase | null;
  armDelayMs: number;
}

export const IDLE_STATE: Readonly<LockState> = Object.freeze({
  phase: 'idle',
  armingMsLeft: null,
  remainingMs: null,
  totalMs: null,
  keysIgnored: 0,
  error: null,
});

export function initialState(settings: Settings, armDelayMs: number): PanelState {
  return {
    settings,
    permissions: null,
    keyboards: null,
    lock: { ...IDLE_STATE },
    startupFailures: {},
    version: '',
    autostart: false,
    detect: { enabled: false, supported: true, running: false, needsPermission: false },
    island: { width: null, radius: null, scale: null, layer: null },
    islandOpen: false,
    iconHidden: false,
    iconNoticeDismissed: false,
    footerPhase: null,
    armDelayMs,
  };
}

/** The questions the page asks at start-up, in the order it asks them (version is the runtime's own query). */
export const STARTUP_CALLS = [
  'version',
  'get_autostart',
  'get_island_prefs',
  'get_auto_detect',
  'refresh_system',
  'get_state',
  'launch_info',
] as const;
export type StartupCall = (typeof STARTUP_CALLS)[number];
export type StartupFailures = Partial<Record<StartupCall, string>>;

/**
 * The lines of the error line: the lock's own error, then the text of every start-up call that
 * failed, in the order they were asked. A text two calls failed with is said once.
 */
export function errorLines(lockError: string | null | undefined, failures: StartupFailures): string[] {
  const texts = [lockError, ...STARTUP_CALLS.map((call) => failures[call])];
  return [...new Set(texts.filter((t): t is string => Boolean(t)))];
}

/** The platform the page draws for: the snapshot's, and macOS until one arrives. */
export function platformOf(permissions: PermissionStatus | null): string {
  return permissions?.platform ?? 'macos';
}

/**
 * The device ids a lock is started with: none when a keyboard of kind "all" is listed (the native
 * side then locks every keyboard), otherwise the saved ids that name a listed keyboard, in their
 * saved order.
 */
export function effectiveDeviceIds(saved: readonly string[], keyboards: readonly Keyboard[]): string[] {
  if (keyboards.some((k) => k.kind === 'all')) return [];
  const listed = new Set(keyboards.map((k) => k.id));
  return saved.filter((id) => listed.has(id));
}

/** The keyboards checked when none of the saved ones is listed: the built-in ones, else the first. */
export function defaultDeviceIds(keyboards: readonly Keyboard[]): string[] {
  const builtIn = keyboards.filter((k) => k.kind === 'built-in').map((k) => k.id);
  if (builtIn.length > 0) return builtIn;
  return keyboards.length > 0 ? [keyboards[0]!.id] : [];
}

export const KIND_LOOK: Readonly<Record<KeyboardKind, { icon: string; label: string }>> = Object.freeze({
  'built-in': { icon: 'laptop', label: 'Built-in' },
  usb: { icon: 'usb', label: 'USB' },
  bluetooth: { icon: 'bluetooth', label: 'Bluetooth' },
  other: { icon: 'keyboard', label: 'Keyboard' },
  all: { icon: 'keyboard', label: 'All keyboards' },
});

/** The look of a keyboard kind; a kind this page does not know is drawn as a plain keyboard. */
export function kindLook(kind: string): { icon: string; label: string } {
  return Object.hasOwn(KIND_LOOK, kind) ? KIND_LOOK[kind as KeyboardKind] : KIND_LOOK.other;
}

/** Why the lock button is disabled, or null when a lock can start. */
export function blockReason(
  permissions: PermissionStatus | null,
  keyboards: readonly Keyboard[] | null,
  deviceIds: readonly string[],
): string | null {
  if (!permissions || !keyboards) return 'Checking permissions\u2026';
  const p = permissions;
  if (p.helper === 'needs-approval') return 'Turn on the keyboard helper to lock';
  if (p.helper === 'outdated') return 'Update the keyboard helper to lock';
  if (p.helper !== 'ready') {
    if (p.secureInputHolder === 'loginwindow') return 'macOS is stuck in secure keyboard entry';
    if (p.secureInputHolder) return `${p.secureInputHolder} is holding secure keyboard entry`;
    if (p.accessibility === 'denied' || p.inputMonitoring === 'denied') return 'Allow Accessibility and Input Monitoring to lock';
    if (p.inputDevices === 'denied') return 'Allow input device access to lock';
    if (!p.allGranted) return 'Finish setup to lock';
  }
  if (!keyboards.some((k) => k.kind === 'all') && deviceIds.length === 0) return 'Choose a keyboard to lock';
  return null;
}

export interface PillLook {
  modifier: '' | 'arming' | 'locked' | 'error' | 'attention';
  text: string;
  clickable: boolean;
}

/** The status pill for a lock state, the permissions and the number of attention items. */
export function pillLook(lock: LockState, permissions: PermissionStatus | null, attention: number): PillLook {
  if (lock.phase === 'arming') {
    return { modifier: 'arming', text: `Locking in ${Math.ceil((lock.armingMsLeft ?? 0) / 1000)} s`, clickable: false };
  }
  if (lock.phase === 'locked') return { modifier: 'locked', text: 'Locked', clickable: false };
  if (permissions && !permissions.allGranted) return { modifier: 'error', text: 'Setup needed', clickable: attention > 0 };
  if (attention === 1) return { modifier: 'attention', text: 'Action needed', clickable: true };
  if (attention > 1) return { modifier: 'attention', text: `${attention} actions needed`, clickable: true };
  return { modifier: '', text: 'Unlocked', clickable: false };
}

/** The arming ring's number: whole seconds left, rounded up, never below 1. */
export function ringNumber(armingMsLeft: number | null | undefined): number {
  return Math.max(1, Math.ceil((armingMsLeft ?? 0) / 1000));
}

export const RING_LENGTH = 628.3;

/** How much of the ring's arc is hidden: none at the start of the arming, all of it at its end. */
export function ringOffset(armingMsLeft: number | null | undefined, armDelayMs: number): number {
  return RING_LENGTH * (1 - (armingMsLeft ?? 0) / armDelayMs);
}

/** Where the locked caption tells the user to unlock. */
export function unlockPlace(coverScreen: boolean, platform: string): string {
  if (coverScreen) return 'the cover';
  return platform === 'macos' ? 'the island' : 'the bar at the top';
}

/** The label of a lock length, or null when the list does not hold it. */
export function durationLabel(secs: number | null): string | null {
  return DURATIONS.find((d) => d.secs === secs)?.label ?? null;
}

/** The note under "Automatic"; null when the row's own flag says it all. */
export function detectNote(status: AutoDetectStatus, durationSecs: number | null): string | null {
  if (status.enabled && status.needsPermission) return null;
  if (!status.supported) return 'Not available on this system yet.';
  if (status.enabled) {
    const length = (durationSecs === null ? null : durationLabel(durationSecs)) ?? '2 min';
    return `Wiping the keys locks them for ${length}. Quellkey never records what you type.`;
  }
  return 'Locks on its own when many keys are pressed at once, like a cloth wiping across them.';
}

/** The next choice of a radio group for an arrow key: Left and Up go back, Right and Down forward. */
export function arrowStep(key: string): -1 | 1 | 0 {
  if (key === 'ArrowLeft' || key === 'ArrowUp') return -1;
  if (key === 'ArrowRight' || key === 'ArrowDown') return 1;
  return 0;
}

/** The index an arrow key moves to in a group of `count`, from `current` (-1 when none is chosen). */
export function steppedIndex(current: number, step: number, count: number): number {
  return (current + step + count) % count;
}

// ---------- The island's look ----------

export interface IslandDefaults {
  heading: string;
  width: number;
  radius: number;
}

const ISLAND_DEFAULTS: Readonly<Record<string, IslandDefaults>> = Object.freeze({
  macos: { heading: 'Island', width: 480, radius: 30 },
  windows: { heading: 'Pill', width: 480, radius: 24 },
  linux: { heading: 'Card', width: 580, radius: 16 },
});

/** The island section's heading and defaults; a platform the table does not hold counts as macOS. */
export function islandDefaults(platform: string): IslandDefaults {
  return Object.hasOwn(ISLAND_DEFAULTS, platform) ? ISLAND_DEFAULTS[platform]! : ISLAND_DEFAULTS.macos!;
}

export const ISLAND_SIZES: readonly { label: string; scale: number }[] = Object.freeze([
  { label: 'Small', scale: 0.9 },
  { label: 'Medium', scale: 1 },
  { label: 'Large', scale: 1.15 },
]);

export const ISLAND_WIDTH = { min: 420, max: 640, step: 10 } as const;
export const ISLAND_RADIUS = { min: 0, max: 48, step: 1 } as const;

export interface IslandLook {
  width: number;
  radius: number;
  size: (typeof ISLAND_SIZES)[number];
  layer: IslandLayer;
}

const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/** The island's look from the preferences, each unset field taking the platform's default. */
export function islandLook(prefs: IslandPrefs, platform: string): IslandLook {
  const defaults = islandDefaults(platform);
  const scale = isNumber(prefs.scale) ? prefs.scale : 1;
  // The nearest size; on a tie the earlier one wins.
  let size = ISLAND_SIZES[0]!;
  for (const s of ISLAND_SIZES) if (Math.abs(s.scale - scale) < Math.abs(size.scale - scale)) size = s;
  return {
    width: isNumber(prefs.width) ? prefs.width : defaults.width,
    radius: isNumber(prefs.radius) ? prefs.radius : defaults.radius,
    size,
    layer: prefs.layer === 'windows' ? 'windows' : 'everything',
  };
}

export function islandSummary(look: IslandLook): string {
  return `${look.width} px \u00b7 ${look.radius} px radius \u00b7 ${look.size.label}`;
}

/** A slider's filled share, in percent of its range. */
export function filledPercent(value: number, range: { min: number; max: number }): number {
  return ((value - range.min) / (range.max - range.min)) * 100;
}

/** The text of a command's rejection: the program rejects with a sentence, anything else with an error. */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}
