import { beforeEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_SETTINGS, DURATIONS, loadSettings, saveSettings, SETTINGS_KEY, type Settings } from '../../src/settings-record';

const defaults = { durationSecs: 120, deviceIds: [], coverScreen: false, showKeys: true, sound: true };

beforeEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
});

describe('loadSettings', () => {
  it('gives the defaults when nothing is stored', () => {
    expect(loadSettings()).toEqual(defaults);
    expect(DEFAULT_SETTINGS).toEqual(defaults);
  });

  it.each([
    ['an empty text', ''],
    ['text that is not JSON', '{"durationSecs": 60'],
    ['JSON that is not an object', '[1, 2]'],
    ['JSON null', 'null'],
    ['a bare number', '42'],
  ])('gives the defaults for %s', (_, text) => {
    localStorage.setItem(SETTINGS_KEY, text);
    expect(loadSettings()).toEqual(defaults);
  });

  it('keeps a stored "Never" and fills every other field from the defaults', () => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ durationSecs: null }));
    expect(loadSettings()).toEqual({ ...defaults, durationSecs: null });
  });

  it('keeps stored values as they are, even ones outside the duration choices', () => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ durationSecs: 45, sound: false, deviceIds: ['a'] }));
    expect(loadSettings()).toEqual({ ...defaults, durationSecs: 45, sound: false, deviceIds: ['a'] });
  });

  it.each([
    ['a text', '"hid:1"'],
    ['an object', '{"0": "hid:1"}'],
    ['null', 'null'],
    ['a number', '3'],
  ])('reads a device list that is %s as no devices, keeping the other fields', (_, ids) => {
    localStorage.setItem(SETTINGS_KEY, `{"deviceIds": ${ids}, "durationSecs": 300}`);
    expect(loadSettings()).toEqual({ ...defaults, durationSecs: 300 });
  });

  it('gives the defaults when the storage cannot be read', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('SecurityError');
    });
    expect(loadSettings()).toEqual(defaults);
  });

  it('returns a fresh object each time, never the shared defaults', () => {
    const a = loadSettings();
    a.deviceIds.push('x');
    a.sound = false;
    expect(loadSettings()).toEqual(defaults);
    expect(DEFAULT_SETTINGS.deviceIds).toEqual([]);
  });

  it('keeps the shared defaults frozen, their device list included', () => {
    expect(Object.isFrozen(DEFAULT_SETTINGS)).toBe(true);
    expect(Object.isFrozen(DEFAULT_SETTINGS.deviceIds)).toBe(true);
    expect(() => (DEFAULT_SETTINGS.deviceIds as string[]).push('x')).toThrow(TypeError);
    expect(DEFAULT_SETTINGS.deviceIds).toEqual([]);
  });
});

describe('saveSettings', () => {
  it('replaces corrupt text and keeps fields it does not know across a load and a save', () => {
    localStorage.setItem(SETTINGS_KEY, 'not json');
    saveSettings({ ...loadSettings(), coverScreen: true });
    expect(loadSettings()).toEqual({ ...defaults, coverScreen: true });

    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ showKeys: false, futureField: { a: 1 } }));
    const loaded = loadSettings();
    expect((loaded as Settings & { futureField?: unknown }).futureField).toEqual({ a: 1 });
    saveSettings(loaded);
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!)).toEqual({ ...defaults, showKeys: false, futureField: { a: 1 } });
  });

  it('ignores a storage that refuses the write', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    expect(() => saveSettings(loadSettings())).not.toThrow();
  });
});

describe('DURATIONS', () => {
  it('offers the lock lengths in display order with their labels', () => {
    expect(DURATIONS).toEqual([
      { secs: 30, label: '30 s' },
      { secs: 60, label: '1 min' },
      { secs: 120, label: '2 min' },
      { secs: 300, label: '5 min' },
      { secs: null, label: 'Never' },
    ]);
  });
});
