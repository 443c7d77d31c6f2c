// The records the native side sends and receives, as the pages see them in JSON.

export type LockPhase = 'idle' | 'arming' | 'locked';

export interface LockState {
  phase: LockPhase;
  armingMsLeft?: number | null;
  remainingMs?: number | null;
  totalMs?: number | null;
  keysIgnored?: number | null;
  error?: string | null;
}

export type GrantState = 'granted' | 'denied' | 'not-needed';
export type HelperState = 'not-needed' | 'missing' | 'needs-approval' | 'outdated' | 'ready';

export interface PermissionStatus {
  platform: string;
  accessibility: GrantState;
  inputMonitoring: GrantState;
  inputDevices: GrantState;
  helper: HelperState;
  secureInputHolder: string | null;
  allGranted: boolean;
}

export type KeyboardKind = 'built-in' | 'usb' | 'bluetooth' | 'other' | 'all';

export interface Keyboard {
  id: string;
  name: string;
  kind: KeyboardKind;
}

export interface SystemSnapshot {
  permissions: PermissionStatus;
  keyboards: Keyboard[];
}

export interface AutoDetectStatus {
  enabled: boolean;
  supported: boolean;
  running: boolean;
  needsPermission: boolean;
}

export type IslandLayer = 'everything' | 'windows';

export interface IslandPrefs {
  width?: number | null;
  radius?: number | null;
  scale?: number | null;
  layer?: IslandLayer | null;
}

export interface PanelLayout {
  caret: number | null;
  room: number;
  iconHidden: boolean;
}

export interface PanelCaret {
  x: number;
}

export interface LaunchInfo {
  firstRun: boolean;
  atLogin: boolean;
}

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  notes?: string | null;
}

export interface StartLockOptions {
  durationSecs: number | null;
  armDelayMs: number;
  deviceIds: string[];
  coverScreen: boolean;
}
