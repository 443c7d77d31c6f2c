// The user's lock settings, kept in the web view's local storage and shared by every page.

export const SETTINGS_KEY = 'quellkey.settings.v1';

export interface Settings {
  /** Lock length for the next lock; null means "Never" (until unlocked). */
  durationSecs: number | null;
  deviceIds: string[];
  coverScreen: boolean;
  showKeys: boolean;
  sound: boolean;
  /** Fields written by other versions of the pages survive a load and a save. */
  [field: string]: unknown;
}

export const DEFAULT_SETTINGS: Readonly<Settings> = Object.freeze({
  durationSecs: 120,
  deviceIds: [],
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

/** Reads the stored record over the defaults; never fails (anything unreadable gives the defaults). */
export function loadSettings(): Settings {
  try {
    const text = localStorage.getItem(SETTINGS_KEY);
    if (!text) return freshDefaults();
    const stored: unknown = JSON.parse(text);
    // Valid JSON that is not an object (a number, a list, null) is as corrupt as text that is not JSON.
    if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) return freshDefaults();
    return { ...freshDefaults(), ...(stored as Record<string, unknown>) } as Settings;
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
