// The pages' one way to the native side. Each method is one native command or one event
// subscription; without the native back end it answers from the in-browser simulation and the
// URL's sample data instead.
import type { RuntimeEvent, Unsubscribe } from '@quellkey/runtime';
import type { SimulatedBackend } from './simulation';
import type {
  AutoDetectStatus,
  IslandPrefs,
  Keyboard,
  LaunchInfo,
  LockState,
  PanelCaret,
  PanelLayout,
  PermissionStatus,
  StartLockOptions,
  SystemSnapshot,
  UpdateInfo,
} from './types';

type RuntimeLibrary = typeof import('@quellkey/runtime');

/** What the bridge needs besides the runtime library: the presence flag and the offline answers. */
export interface BridgeContext {
  hasBackend: boolean;
  simulation: SimulatedBackend;
  sampleSystem: SystemSnapshot;
  sampleUpdate: UpdateInfo | null;
  /** Loads the runtime's front-end library; called on the first native call only. */
  loadRuntime?: () => Promise<RuntimeLibrary>;
}

export const SIMULATED_VERSION = '0.1.0-beta.1';

const noop: Unsubscribe = () => {};

export function createBridge(ctx: BridgeContext) {
  const load = ctx.loadRuntime ?? (() => import('@quellkey/runtime'));
  let library: Promise<RuntimeLibrary> | null = null;
  // A failed load is forgotten, so the next call tries again instead of failing for the rest of
  // the page's life, which for the panel page may be the whole run (the program loads it again only
  // when it moves its pages to a new web process, and after that process crashed).
  const runtime = () =>
    (library ??= load().catch((err: unknown) => {
      library = null;
      throw err;
    }));

  // The offline answers are copies: a page that changes what it was handed changes neither the
  // simulation's records nor the sample data that later answers are made from.
  let islandPrefs: IslandPrefs = { width: null, radius: null, scale: null, layer: null };
  let autoDetect: AutoDetectStatus = { enabled: false, supported: true, running: false, needsPermission: false };
  const copy = <T>(value: T): T => structuredClone(value);

  async function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    return (await runtime()).invoke<T>(cmd, args);
  }

  function command<T>(cmd: string, args: Record<string, unknown>, offline: () => T): Promise<T> {
    return ctx.hasBackend ? call<T>(cmd, args) : Promise.resolve(offline());
  }

  function event<P, V = P>(name: string, cb: (value: V) => void, pick: (payload: P) => V): Promise<Unsubscribe> {
    if (!ctx.hasBackend) return Promise.resolve(noop);
    return runtime().then((rt) => rt.listen<P>(name, (e: RuntimeEvent<P>) => cb(pick(e.payload))));
  }

  const same = <T>(payload: T) => payload;
  const nothing = () => undefined;

  return {
    getState: () => command<LockState>('get_state', {}, () => ctx.simulation.get()),
    refreshSystem: (thorough: boolean) =>
      command<SystemSnapshot>('refresh_system', { thorough }, () => copy(ctx.sampleSystem)),
    permissions: () => command<PermissionStatus>('permissions', {}, () => copy(ctx.sampleSystem.permissions)),
    requestPermissions: () => command<void>('request_permissions', {}, nothing),
    installHelper: () => command<void>('install_helper', {}, nothing),
    uninstallHelper: () => command<void>('uninstall_helper', {}, nothing),
    openHelperSettings: () => command<void>('open_helper_settings', {}, nothing),
    requestHelperAccess: () => command<void>('request_helper_access', {}, nothing),
    keyboards: () => command<Keyboard[]>('list_keyboards', {}, () => copy(ctx.sampleSystem.keyboards)),
    startLock: (options: StartLockOptions) =>
      command<LockState>('start_lock', { ...options }, () => ctx.simulation.start(options)),
    unlock: () => command<void>('unlock', {}, () => ctx.simulation.unlock()),
    setPrefs: (deviceIds: string[], coverScreen: boolean, durationSecs: number | null) =>
      command<void>('set_prefs', { deviceIds, coverScreen, durationSecs }, nothing),
    getAutoDetect: () => command<AutoDetectStatus>('get_auto_detect', {}, () => copy(autoDetect)),
    setAutoDetect: (enabled: boolean) =>
      command<AutoDetectStatus>('set_auto_detect', { enabled }, () => {
        autoDetect = { ...autoDetect, enabled, running: enabled };
        return copy(autoDetect);
      }),
    fitPanel: (height: number) => command<void>('fit_panel', { height }, nothing),
    hidePanel: () => command<void>('hide_panel', {}, nothing),
    panelLayout: () => command<PanelLayout | null>('panel_layout', {}, () => null),
    quit: () => command<void>('quit_app', {}, nothing),
    islandPrefs: () => command<IslandPrefs>('get_island_prefs', {}, () => copy(islandPrefs)),
    setIslandPrefs: (prefs: IslandPrefs) =>
      command<void>('set_island_prefs', { prefs }, () => {
        islandPrefs = copy(prefs);
      }),
    islandPreviewing: () => command<boolean>('island_previewing', {}, () => false),
    previewIsland: () => command<void>('preview_island', {}, nothing),
    launchInfo: () => command<LaunchInfo>('launch_info', {}, () => ({ firstRun: false, atLogin: false })),
    /** Whether this page was loaded again in its window, rather than when the window opened. */
    loadedAgain: () => (ctx.hasBackend ? runtime().then((rt) => rt.loadedAgain()) : Promise.resolve(false)),
    finishWelcome: () => command<void>('finish_welcome', {}, nothing),
    version: (): Promise<string> =>
      ctx.hasBackend ? runtime().then((rt) => rt.getVersion()) : Promise.resolve(SIMULATED_VERSION),
    checkForUpdate: () => command<UpdateInfo | null>('check_for_update', {}, () => copy(ctx.sampleUpdate)),
    installUpdate: () => command<void>('install_update', {}, nothing),
    /** "Later" on the update card: the native side stops telling a page loaded again of that version. */
    putOffUpdate: (version: string) => command<void>('put_off_update', { version }, nothing),
    getAutostart: () => command<boolean>('get_autostart', {}, () => false),
    setAutostart: (enabled: boolean) => command<boolean>('set_autostart', { enabled }, () => enabled),

    onSystem: (cb: (snapshot: SystemSnapshot) => void) => event('system-changed', cb, same<SystemSnapshot>),
    onAutoDetect: (cb: (status: AutoDetectStatus) => void) => event('auto-detect', cb, same<AutoDetectStatus>),
    onPanelCaret: (cb: (caret: PanelCaret | null) => void) => event('panel-caret', cb, same<PanelCaret | null>),
    onPanelIconHidden: (cb: (hidden: boolean) => void) => event('panel-icon-hidden', cb, same<boolean>),
    onPanelRoom: (cb: (room: number) => void) => event('panel-room', cb, same<number>),
    onPanelOpen: (cb: (payload: null) => void) => event('panel-open', cb, same<null>),
    onPanelClosing: (cb: (payload: null) => void) => event('panel-closing', cb, same<null>),
    onIslandPrefs: (cb: (prefs: IslandPrefs) => void) => event('island-prefs', cb, same<IslandPrefs>),
    onIslandPreview: (cb: (payload: null) => void) => event('island-preview', cb, same<null>),
    onUpdateAvailable: (cb: (update: UpdateInfo) => void) => event('update-available', cb, same<UpdateInfo>),
    onState: (cb: (state: LockState) => void): Promise<Unsubscribe> =>
      ctx.hasBackend ? event('lock-state', cb, same<LockState>) : Promise.resolve(ctx.simulation.onState(cb)),
    onKeySwallowed: (cb: (label: string) => void): Promise<Unsubscribe> =>
      ctx.hasBackend
        ? event('key-swallowed', cb, (payload: { label: string }) => payload.label)
        : Promise.resolve(ctx.simulation.onKey(cb)),
  };
}

export type Bridge = ReturnType<typeof createBridge>;
