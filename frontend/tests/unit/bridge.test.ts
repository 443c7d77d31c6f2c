import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RuntimeEvent, RuntimeGlobal } from '@quellkey/runtime';
import type { LockState } from '../../src/types';

type SettingsModule = typeof import('../../src/settings');

/** A stand-in for the runtime's front-end global that records what the bridge sends. */
function fakeRuntime() {
  const invoked: [string, unknown][] = [];
  const listeners = new Map<string, (e: RuntimeEvent) => void>();
  const unsubscribe = vi.fn();
  const runtime: RuntimeGlobal = {
    invoke: vi.fn(async (cmd: string, args: Record<string, unknown>) => {
      invoked.push([cmd, args]);
      if (cmd === 'start_lock' && (args as { durationSecs?: unknown }).durationSecs === 9999) {
        throw 'A lock is already running';
      }
      return { reply: cmd };
    }),
    listen: vi.fn(async (event: string, cb: (e: RuntimeEvent) => void) => {
      listeners.set(event, cb);
      return unsubscribe;
    }),
    version: vi.fn(async () => '1.1.0'),
  };
  const emit = (event: string, payload: unknown) => listeners.get(event)!({ event, payload });
  return { runtime, invoked, emit, unsubscribe };
}

async function loadSettings(runtime?: RuntimeGlobal, query = ''): Promise<SettingsModule> {
  vi.resetModules();
  // Modules loaded by earlier tests stay alive; without a channel they cannot talk to this one.
  vi.stubGlobal('BroadcastChannel', undefined);
  if (runtime) window.__QK_RUNTIME__ = runtime;
  else delete window.__QK_RUNTIME__;
  window.history.replaceState(null, '', `/index.html${query}`);
  return import('../../src/settings');
}

afterEach(() => {
  delete window.__QK_RUNTIME__;
  localStorage.clear();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

const options = { durationSecs: 120, armDelayMs: 3000, deviceIds: ['hid:05ac:0341:0000002b'], coverScreen: true };

describe('bridge with the native back end', () => {
  let fake: ReturnType<typeof fakeRuntime>;
  let m: SettingsModule;

  beforeEach(async () => {
    fake = fakeRuntime();
    m = await loadSettings(fake.runtime);
  });

  it('detects the back end from the runtime global', () => {
    expect(m.hasBackend).toBe(true);
  });

  it.each([
    ['getState', [], 'get_state', {}],
    ['refreshSystem', [true], 'refresh_system', { thorough: true }],
    ['refreshSystem', [false], 'refresh_system', { thorough: false }],
    ['permissions', [], 'permissions', {}],
    ['requestPermissions', [], 'request_permissions', {}],
    ['installHelper', [], 'install_helper', {}],
    ['uninstallHelper', [], 'uninstall_helper', {}],
    ['openHelperSettings', [], 'open_helper_settings', {}],
    ['requestHelperAccess', [], 'request_helper_access', {}],
    ['keyboards', [], 'list_keyboards', {}],
    ['startLock', [options], 'start_lock', options],
    ['unlock', [], 'unlock', {}],
    ['setPrefs', [['a', 'b'], false, null], 'set_prefs', { deviceIds: ['a', 'b'], coverScreen: false, durationSecs: null }],
    ['getAutoDetect', [], 'get_auto_detect', {}],
    ['setAutoDetect', [true], 'set_auto_detect', { enabled: true }],
    ['fitPanel', [412], 'fit_panel', { height: 412 }],
    ['hidePanel', [], 'hide_panel', {}],
    ['panelLayout', [], 'panel_layout', {}],
    ['quit', [], 'quit_app', {}],
    ['islandPrefs', [], 'get_island_prefs', {}],
    ['setIslandPrefs', [{ width: 380, radius: null, scale: 1, layer: 'windows' }], 'set_island_prefs',
      { prefs: { width: 380, radius: null, scale: 1, layer: 'windows' } }],
    ['islandPreviewing', [], 'island_previewing', {}],
    ['previewIsland', [], 'preview_island', {}],
    ['launchInfo', [], 'launch_info', {}],
    ['finishWelcome', [], 'finish_welcome', {}],
    ['checkForUpdate', [], 'check_for_update', {}],
    ['installUpdate', [], 'install_update', {}],
    ['putOffUpdate', ['1.2.0'], 'put_off_update', { version: '1.2.0' }],
    ['getAutostart', [], 'get_autostart', {}],
    ['setAutostart', [false], 'set_autostart', { enabled: false }],
  ] as const)('%s(%j) sends %s %j and resolves to the reply', async (method, args, cmd, argObject) => {
    const call = m.bridge[method] as (...a: unknown[]) => Promise<unknown>;
    await expect(call(...args)).resolves.toEqual({ reply: cmd });
    expect(fake.invoked).toEqual([[cmd, argObject]]);
  });

  it('sends a copy of the start options, not the caller\'s object', async () => {
    await m.bridge.startLock(options);
    const sent = fake.invoked[0]![1];
    expect(sent).toEqual(options);
    expect(sent).not.toBe(options);
  });

  it('passes a rejection on with the command\'s own error value', async () => {
    await expect(m.bridge.startLock({ ...options, durationSecs: 9999 })).rejects.toBe('A lock is already running');
  });

  it('asks the runtime for the version instead of sending a command', async () => {
    await expect(m.bridge.version()).resolves.toBe('1.1.0');
    expect(fake.invoked).toEqual([]);
  });

  it.each([
    ['onSystem', 'system-changed', { permissions: {}, keyboards: [] }],
    ['onAutoDetect', 'auto-detect', { enabled: true, supported: false, running: false, needsPermission: false }],
    ['onPanelCaret', 'panel-caret', null],
    ['onPanelIconHidden', 'panel-icon-hidden', false],
    ['onPanelRoom', 'panel-room', 1032],
    ['onPanelOpen', 'panel-open', null],
    ['onPanelClosing', 'panel-closing', null],
    ['onIslandPrefs', 'island-prefs', { width: null }],
    ['onIslandPreview', 'island-preview', null],
    ['onUpdateAvailable', 'update-available', { version: '1.2.0', currentVersion: '1.1.0' }],
    ['onState', 'lock-state', { phase: 'locked', remainingMs: 4000 }],
  ] as const)('%s listens to "%s" and hands over the payload', async (method, event, payload) => {
    const cb = vi.fn();
    const subscribe = m.bridge[method] as (cb: (v: unknown) => void) => Promise<() => void>;
    const off = await subscribe(cb);
    expect(fake.runtime.listen).toHaveBeenCalledWith(event, expect.any(Function));
    fake.emit(event, payload);
    expect(cb).toHaveBeenCalledWith(payload);
    off();
    expect(fake.unsubscribe).toHaveBeenCalledOnce();
  });

  it('hands onKeySwallowed the label only', async () => {
    const cb = vi.fn();
    await m.bridge.onKeySwallowed(cb);
    fake.emit('key-swallowed', { label: 'Q' });
    expect(cb).toHaveBeenCalledWith('Q');
  });

  it('leaves a lock stored by the simulation alone: the native side owns the lock', async () => {
    vi.useFakeTimers();
    localStorage.setItem('quellkey.sim.v1', JSON.stringify({ totalMs: 60000, lockedAt: Date.now() - 1000 }));
    const states = vi.fn();
    const { simulatedBackend } = await loadSettings(fake.runtime);
    simulatedBackend.onState(states);
    vi.advanceTimersByTime(1000);
    expect(simulatedBackend.get().phase).toBe('idle');
    expect(states).not.toHaveBeenCalled();
  });

  it('leaves every key press to the page: the simulation prevents and reports none', async () => {
    const keys = vi.fn();
    m.simulatedBackend.onKey(keys);
    for (const init of [{ key: 'a', code: 'KeyA' }, { key: 'u', code: 'KeyU', ctrlKey: true, altKey: true }]) {
      const event = new KeyboardEvent('keydown', { ...init, cancelable: true });
      window.dispatchEvent(event);
      expect(event.defaultPrevented).toBe(false);
    }
    expect(keys).not.toHaveBeenCalled();
    expect(m.simulatedBackend.get().phase).toBe('idle');
  });
});

describe('bridge without the back end', () => {
  it('answers every command from the simulation and the sample data', async () => {
    const m = await loadSettings(undefined, '?platform=windows&update');
    const b = m.bridge;
    expect(m.hasBackend).toBe(false);
    await expect(b.getState()).resolves.toEqual({
      phase: 'idle', armingMsLeft: null, remainingMs: null, totalMs: null, keysIgnored: 0, error: null,
    });
    await expect(b.refreshSystem(true)).resolves.toEqual(m.sampleSystem);
    expect(m.sampleSystem.permissions.platform).toBe('windows');
    await expect(b.permissions()).resolves.toEqual(m.sampleSystem.permissions);
    await expect(b.keyboards()).resolves.toEqual(m.sampleSystem.keyboards);
    for (const nothing of [
      b.requestPermissions(), b.installHelper(), b.uninstallHelper(), b.openHelperSettings(), b.requestHelperAccess(),
      b.setPrefs([], false, 60), b.fitPanel(300), b.hidePanel(), b.quit(), b.previewIsland(), b.finishWelcome(),
      b.installUpdate(), b.putOffUpdate('0.1.0-beta.2'),
    ]) {
      await expect(nothing).resolves.toBeUndefined();
    }
    await expect(b.panelLayout()).resolves.toBeNull();
    await expect(b.islandPreviewing()).resolves.toBe(false);
    await expect(b.launchInfo()).resolves.toEqual({ firstRun: false, atLogin: false });
    await expect(b.version()).resolves.toBe('0.1.0-beta.1');
    await expect(b.checkForUpdate()).resolves.toEqual({
      version: '0.1.0-beta.2', currentVersion: '0.1.0-beta.1', notes: 'Fixes and improvements.',
    });
    await expect(b.getAutostart()).resolves.toBe(false);
    await expect(b.setAutostart(true)).resolves.toBe(true);
  });

  it('finds no update without the update parameter', async () => {
    const m = await loadSettings(undefined, '');
    await expect(m.bridge.checkForUpdate()).resolves.toBeNull();
  });

  it('keeps the automatic-detection status and the island preferences in the simulation', async () => {
    const { bridge } = await loadSettings();
    await expect(bridge.getAutoDetect()).resolves.toEqual({ enabled: false, supported: true, running: false, needsPermission: false });
    await expect(bridge.setAutoDetect(true)).resolves.toEqual({ enabled: true, supported: true, running: true, needsPermission: false });
    await expect(bridge.getAutoDetect()).resolves.toEqual({ enabled: true, supported: true, running: true, needsPermission: false });
    await expect(bridge.islandPrefs()).resolves.toEqual({ width: null, radius: null, scale: null, layer: null });
    const prefs = { width: 420, radius: 22, scale: 1.1, layer: 'everything' as const };
    await bridge.setIslandPrefs(prefs);
    await expect(bridge.islandPrefs()).resolves.toEqual(prefs);
  });

  it('hands out copies: a page that changes an answer changes no later answer', async () => {
    vi.spyOn(window, 'open').mockReturnValue(null);
    const m = await loadSettings(undefined, '?platform=windows&update');
    const b = m.bridge;
    const pristine = {
      system: structuredClone(m.sampleSystem),
      detect: await b.getAutoDetect(),
      prefs: { width: 500, radius: 20, scale: 1, layer: 'windows' as const },
      update: await b.checkForUpdate(),
    };
    await b.setIslandPrefs(pristine.prefs);

    const changed: object[] = [];
    const snapshot = await b.refreshSystem(false);
    snapshot.keyboards.push({ id: 'x', name: 'X', kind: 'usb' });
    snapshot.permissions.allGranted = false;
    (await b.permissions()).platform = 'linux';
    (await b.keyboards()).splice(0);
    changed.push(await b.getAutoDetect(), await b.setAutoDetect(false), await b.islandPrefs(), (await b.checkForUpdate())!);
    const sent = { ...pristine.prefs };
    await b.setIslandPrefs(sent);
    changed.push(sent);
    for (const record of changed as Record<string, unknown>[]) for (const key of Object.keys(record)) record[key] = 'changed';

    expect(m.sampleSystem).toEqual(pristine.system);
    await expect(b.refreshSystem(true)).resolves.toEqual(pristine.system);
    await expect(b.permissions()).resolves.toEqual(pristine.system.permissions);
    await expect(b.keyboards()).resolves.toEqual(pristine.system.keyboards);
    await expect(b.getAutoDetect()).resolves.toEqual(pristine.detect);
    await expect(b.islandPrefs()).resolves.toEqual(pristine.prefs);
    await expect(b.checkForUpdate()).resolves.toEqual(pristine.update);

    // The lock state too: the start reply, getState and what the listeners get.
    const seen: LockState[] = [];
    await b.onState((s) => {
      seen.push({ ...s });
      s.phase = 'idle';
    });
    await b.onState((s) => seen.push({ ...s }));
    const arming = await b.startLock({ durationSecs: 60, armDelayMs: 3000, deviceIds: [], coverScreen: false });
    arming.armingMsLeft = 1;
    (await b.getState()).phase = 'locked';
    expect(seen.map((s) => s.phase)).toEqual(['arming', 'arming']);
    await expect(b.getState()).resolves.toMatchObject({ phase: 'arming', armingMsLeft: 3000 });
    await b.unlock();
  });

  it('starts and ends the simulated lock, and serves its states and key labels', async () => {
    vi.useFakeTimers();
    vi.spyOn(window, 'open').mockReturnValue(null);
    const { bridge } = await loadSettings();
    const states: unknown[] = [];
    const labels: string[] = [];
    await bridge.onState((s) => states.push(s));
    await bridge.onKeySwallowed((l) => labels.push(l));

    const arming = await bridge.startLock({ durationSecs: 60, armDelayMs: 400, deviceIds: [], coverScreen: false });
    expect(arming).toEqual({ phase: 'arming', armingMsLeft: 400, remainingMs: null, totalMs: 60000, keysIgnored: 0, error: null });
    vi.advanceTimersByTime(400);
    expect((await bridge.getState()).phase).toBe('locked');
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'q', code: 'KeyQ', cancelable: true }));
    expect(labels).toEqual(['Q']);
    await bridge.unlock();
    expect(await bridge.getState()).toEqual({
      phase: 'idle', armingMsLeft: null, remainingMs: null, totalMs: null, keysIgnored: 0, error: null,
    });
    expect(states.length).toBeGreaterThanOrEqual(4);
  });

  it('resolves every other event method to an unsubscribe function and never calls back', async () => {
    const { bridge } = await loadSettings();
    const cb = vi.fn();
    for (const subscribe of [
      bridge.onSystem, bridge.onAutoDetect, bridge.onPanelCaret, bridge.onPanelIconHidden, bridge.onPanelRoom,
      bridge.onPanelOpen, bridge.onPanelClosing, bridge.onIslandPrefs, bridge.onIslandPreview, bridge.onUpdateAvailable,
    ] as ((cb: unknown) => Promise<() => void>)[]) {
      const off = await subscribe(cb);
      expect(off).toBeTypeOf('function');
      off();
    }
    expect(cb).not.toHaveBeenCalled();
  });
});

describe('runtime library loading', () => {
  it('loads the library on the first native call only, and once', async () => {
    const { createBridge } = await import('../../src/bridge');
    const { createSimulatedBackend } = await import('../../src/simulation');
    const fake = fakeRuntime();
    window.__QK_RUNTIME__ = fake.runtime;
    const runtimeLibrary = await import('@quellkey/runtime');
    const load = vi.fn(async () => runtimeLibrary);
    const sample = (await import('../../src/sample-data')).sampleSystemFor(new URLSearchParams());
    const bridge = createBridge({
      hasBackend: true, simulation: createSimulatedBackend(false), sampleSystem: sample, sampleUpdate: null, loadRuntime: load,
    });
    expect(load).not.toHaveBeenCalled();
    await bridge.getState();
    await bridge.onState(() => {});
    await bridge.version();
    expect(load).toHaveBeenCalledOnce();
  });

  it('tries the library again on the next call after a failed load', async () => {
    const { createBridge } = await import('../../src/bridge');
    const { createSimulatedBackend } = await import('../../src/simulation');
    const fake = fakeRuntime();
    window.__QK_RUNTIME__ = fake.runtime;
    const runtimeLibrary = await import('@quellkey/runtime');
    const load = vi
      .fn<() => Promise<typeof runtimeLibrary>>()
      .mockRejectedValueOnce(new TypeError('Failed to fetch dynamically imported module'))
      .mockResolvedValue(runtimeLibrary);
    const sample = (await import('../../src/sample-data')).sampleSystemFor(new URLSearchParams());
    const bridge = createBridge({
      hasBackend: true, simulation: createSimulatedBackend(false), sampleSystem: sample, sampleUpdate: null, loadRuntime: load,
    });
    await expect(bridge.getState()).rejects.toThrow('Failed to fetch');
    await expect(bridge.getState()).resolves.toEqual({ reply: 'get_state' });
    await bridge.onState(() => {});
    await expect(bridge.version()).resolves.toBe('1.1.0');
    expect(load).toHaveBeenCalledTimes(2);
  });

  it('never loads the library without the back end', async () => {
    vi.useFakeTimers();
    const { createBridge } = await import('../../src/bridge');
    const { createSimulatedBackend } = await import('../../src/simulation');
    const load = vi.fn(() => Promise.reject(new Error('loaded without a back end')));
    const sample = (await import('../../src/sample-data')).sampleSystemFor(new URLSearchParams());
    const bridge = createBridge({
      hasBackend: false, simulation: createSimulatedBackend(false), sampleSystem: sample, sampleUpdate: null, loadRuntime: load,
    });
    const args: Partial<Record<keyof typeof bridge, unknown[]>> = {
      refreshSystem: [true],
      startLock: [options],
      setPrefs: [[], false, 60],
      setAutoDetect: [true],
      fitPanel: [300],
      setIslandPrefs: [{ width: 380, radius: null, scale: 1, layer: 'windows' }],
      setAutostart: [true],
    };
    for (const [name, method] of Object.entries(bridge)) {
      const call = method as (...a: unknown[]) => Promise<unknown>;
      await call(...(name.startsWith('on') ? [() => {}] : (args[name as keyof typeof bridge] ?? [])));
    }
    expect(load).not.toHaveBeenCalled();
  });

  it('fails clearly when the runtime global is missing', async () => {
    const { invoke, listen, getVersion } = await import('@quellkey/runtime');
    delete window.__QK_RUNTIME__;
    const message = /window\.__QK_RUNTIME__ is missing/;
    await expect(invoke('get_state')).rejects.toThrow(message);
    await expect(listen('lock-state', () => {})).rejects.toThrow(message);
    await expect(getVersion()).rejects.toThrow(message);
  });
});
