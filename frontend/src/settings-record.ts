// The user's lock settings, kept in the web view's local storage and shared by every page.

export const SETTINGS_KEY = 'quellkey.settings.v1';

export interface Settings {
  /** Lock length for the next lock; null means "Never" (until unlocked). */
  durationSecs: number | null;
  deviceIds: string[];
  coverScreen: boolean;
  showKeys: boolean;
  sound: boolean;
}

/** The defaults, frozen to the bottom: a page that changes its copy can never change them. */
export const DEFAULT_SETTINGS: Readonly<Omit<Settings, 'deviceIds'> & { deviceIds: readonly string[] }> = Object.freeze({
  durationSecs: 120,
  deviceIds: Object.freeze([]),
  coverScreen: false,
  showKeys: true,
  sound: true,
});

export interface Duration {
  secs: number | null;
  label: string;
}

export const DURATIONS: readonly Duration[] = Object.freeze([
  { secs: 30, label: '30 s' },
  { secs: 60, label: '1 min' },
  { secs: 120, label: '2 min' },
  { secs: 300, label: '5 min' },
  { secs: null, label: 'Never' },
]);

function freshDefaults(): Settings {
  return { ...DEFAULT_SETTINGS, deviceIds: [] };
}

/**
 * Reads the stored record over the defaults; never fails (anything unreadable gives the defaults).
 * Fields the record holds beyond `Settings` (written by other versions of the pages) stay on the
 * object, so a save writes them back.
 */
export function loadSettings(): Settings {
  try {
    const text = localStorage.getItem(SETTINGS_KEY);
    if (!text) return freshDefaults();
    const stored: unknown = JSON.parse(text);
    // Valid JSON that is not an object (a number, a list, null) is as corrupt as text that is not JSON.
    if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) return freshDefaults();
    const settings = { ...freshDefaults(), ...(stored as Record<string, unknown>) } as Settings;
    // Every page walks the device list; one that is not a list would break them at every start.
    if (!Array.isArray(settings.deviceIds)) settings.deviceIds = [];
    return settings;
  } catch {
    return freshDefaults();
  }
}

/** Replaces the stored record with the whole object; a full or blocked storage is ignored. */
export function saveSettings(settings: Settings): void {
  try {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify(settings));
  } catch {
    // The page keeps its copy in memory; the next load sees the older record.
  }
}

/**
 * Calls `handler` with the stored record whenever another page saves it (the welcome tour while
 * the panel stays loaded, or the other way round). Each page keeps its own copy in memory and saves
 * it whole, so without taking the other page's save in, its next save would undo that change.
 */
export function onSettingsSaved(handler: (settings: Settings) => void): void {
  if (typeof window === 'undefined') return;
  window.addEventListener('storage', (e) => {
    // A null key means the whole storage was cleared: the defaults hold again.
    if (e.key === SETTINGS_KEY || e.key === null) handler(loadSettings());
  });
}
