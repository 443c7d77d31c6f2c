import { describe, expect, it } from 'vitest';
import { noticeCardsMarkup, permissionCardsMarkup } from '../../src/panel/cards';
import {
  blockReason,
  defaultDeviceIds,
  detectNote,
  effectiveDeviceIds,
  islandLook,
  islandSummary,
  pillLook,
  ringNumber,
  ringOffset,
  steppedIndex,
  unlockPlace,
} from '../../src/panel/model';
import type { Keyboard, LockState, PermissionStatus } from '../../src/types';

const kb = (id: string, kind: Keyboard['kind']): Keyboard => ({ id, name: id, kind });
const laptop = kb('hid:1', 'built-in');
const usb = kb('hid:2', 'usb');
const bt = kb('hid:3', 'bluetooth');
const all = kb('all', 'all');

const granted: PermissionStatus = {
  platform: 'windows',
  accessibility: 'not-needed',
  inputMonitoring: 'not-needed',
  inputDevices: 'not-needed',
  helper: 'not-needed',
  secureInputHolder: null,
  allGranted: true,
};
const mac = (p: Partial<PermissionStatus>): PermissionStatus => ({
  ...granted,
  platform: 'macos',
  accessibility: 'granted',
  inputMonitoring: 'granted',
  ...p,
});

describe('device ids', () => {
  it.each([
    ['saved order kept, unknown ids dropped', ['gone', 'hid:3', 'hid:1'], [laptop, usb, bt], ['hid:3', 'hid:1']],
    ['none saved', [], [laptop, usb], []],
    ['a keyboard of kind "all" listed', ['hid:1'], [all], []],
    ['"all" beside others', ['hid:1'], [laptop, all], []],
    ['no keyboards', ['hid:1'], [], []],
  ])('effective ids: %s', (_, saved, keyboards, ids) => {
    expect(effectiveDeviceIds(saved, keyboards)).toEqual(ids);
  });

  it.each([
    ['the built-in keyboards', [usb, laptop, kb('hid:9', 'built-in')], ['hid:1', 'hid:9']],
    ['the first keyboard without a built-in one', [bt, usb], ['hid:3']],
    ['nothing without keyboards', [], []],
  ])('defaults: %s', (_, keyboards, ids) => {
    expect(defaultDeviceIds(keyboards)).toEqual(ids);
  });
});

describe('block reason', () => {
  it.each<[string, PermissionStatus | null, Keyboard[] | null, string[], string | null]>([
    ['no snapshot yet', null, null, [], 'Checking permissions\u2026'],
    ['helper waiting for approval', mac({ helper: 'needs-approval', accessibility: 'denied' }), [all], [], 'Turn on the keyboard helper to lock'],
    ['helper outdated', mac({ helper: 'outdated' }), [all], [], 'Update the keyboard helper to lock'],
    ['stuck secure entry', mac({ helper: 'missing', secureInputHolder: 'loginwindow', accessibility: 'denied' }), [all], [],
      'macOS is stuck in secure keyboard entry'],
    ['an app holding secure entry', mac({ helper: 'missing', secureInputHolder: 'Terminal' }), [all], [], 'Terminal is holding secure keyboard entry'],
    ['input monitoring denied', mac({ helper: 'missing', inputMonitoring: 'denied' }), [all], [], 'Allow Accessibility and Input Monitoring to lock'],
    ['input devices denied', { ...granted, platform: 'linux', inputDevices: 'denied', allGranted: false }, [laptop], ['hid:1'],
      'Allow input device access to lock'],
    ['setup unfinished', mac({ helper: 'missing', allGranted: false }), [all], [], 'Finish setup to lock'],
    // With the helper ready the permissions no longer block.
    ['helper ready, permissions denied', mac({ helper: 'ready', accessibility: 'denied', allGranted: false }), [laptop], ['hid:1'], null],
    ['no keyboard chosen', granted, [laptop, usb], [], 'Choose a keyboard to lock'],
    ['no keyboard at all', granted, [], [], 'Choose a keyboard to lock'],
    ['Windows', granted, [all], [], null],
  ])('%s', (_, permissions, keyboards, ids, reason) => {
    expect(blockReason(permissions, keyboards, ids)).toBe(reason);
  });
});

describe('status pill', () => {
  const state = (phase: LockState['phase'], armingMsLeft: number | null = null): LockState => ({ phase, armingMsLeft });
  it.each<[string, LockState, PermissionStatus | null, number, ReturnType<typeof pillLook>]>([
    ['arming, 2.2 s left', state('arming', 2200), granted, 0, { modifier: 'arming', text: 'Locking in 3 s', clickable: false }],
    ['arming, 0 left', state('arming', 0), granted, 2, { modifier: 'arming', text: 'Locking in 0 s', clickable: false }],
    ['arming, no time given', state('arming'), granted, 0, { modifier: 'arming', text: 'Locking in 0 s', clickable: false }],
    ['locked', state('locked'), null, 1, { modifier: 'locked', text: 'Locked', clickable: false }],
    ['setup unfinished, nothing to act on', state('idle'), { ...granted, allGranted: false }, 0, { modifier: 'error', text: 'Setup needed', clickable: false }],
    ['setup unfinished, one card to act on', state('idle'), { ...granted, allGranted: false }, 1, { modifier: 'error', text: 'Setup needed', clickable: true }],
    ['one attention item', state('idle'), granted, 1, { modifier: 'attention', text: 'Action needed', clickable: true }],
    ['three attention items', state('idle'), granted, 3, { modifier: 'attention', text: '3 actions needed', clickable: true }],
    ['no snapshot yet', state('idle'), null, 0, { modifier: '', text: 'Unlocked', clickable: false }],
    ['all well', state('idle'), granted, 0, { modifier: '', text: 'Unlocked', clickable: false }],
  ])('%s', (_, lock, permissions, attention, look) => {
    expect(pillLook(lock, permissions, attention)).toEqual(look);
  });
});

describe('footer', () => {
  it.each([
    [3000, 3, 0],
    [2001, 3, 209.43],
    [1000, 1, 418.87],
    [0, 1, 628.3],
    [null, 1, 628.3],
  ])('arming with %s ms left shows %i and hides %f of the arc', (left, number, offset) => {
    expect(ringNumber(left)).toBe(number);
    expect(ringOffset(left, 3000)).toBeCloseTo(offset, 0);
  });

  it.each([
    [true, 'macos', 'the cover'],
    [false, 'macos', 'the island'],
    [false, 'windows', 'the bar at the top'],
    [false, 'linux', 'the bar at the top'],
  ])('a covered (%s) lock on %s is unlocked from %s', (cover, platform, where) => {
    expect(unlockPlace(cover, platform)).toBe(where);
  });

  it.each([
    [-1, 1, 0],
    [-1, -1, 3],
    [4, 1, 0],
    [0, -1, 4],
    [2, 1, 3],
  ])('an arrow from choice %i by %i goes to %i of five', (current, step, next) => {
    expect(steppedIndex(current, step, 5)).toBe(next);
  });
});

describe('detection note', () => {
  const status = (enabled: boolean, supported = true, needsPermission = false) => ({ enabled, supported, running: enabled, needsPermission });
  const enabledNote = (d: string) => `Wiping the keys locks them for ${d}. Quellkey never records what you type.`;
  it.each([
    ['unsupported', status(false, false), 120, 'Not available on this system yet.'],
    ['off', status(false), 120, 'Locks on its own when many keys are pressed at once, like a cloth wiping across them.'],
    ['on, 5 min', status(true), 300, enabledNote('5 min')],
    ['on, "Never"', status(true), null, enabledNote('2 min')],
    ['on, a length the list does not hold', status(true), 45, enabledNote('2 min')],
    ['on but waiting for access', status(true, true, true), 120, null],
  ])('%s', (_, s, secs, note) => {
    expect(detectNote(s, secs)).toBe(note);
  });
});

describe('island look', () => {
  it.each([
    ['Windows defaults', {}, 'windows', '480 px \u00b7 24 px radius \u00b7 Medium'],
    ['macOS defaults', { width: null, radius: null, scale: null, layer: null }, 'macos', '480 px \u00b7 30 px radius \u00b7 Medium'],
    ['Linux defaults', {}, 'linux', '580 px \u00b7 16 px radius \u00b7 Medium'],
    ['an unknown platform counts as macOS', {}, 'haiku', '480 px \u00b7 30 px radius \u00b7 Medium'],
    ['a stored scale of 0.92 is Small', { scale: 0.92 }, 'windows', '480 px \u00b7 24 px radius \u00b7 Small'],
    ['a stored scale of 1.3 is Large', { scale: 1.3 }, 'windows', '480 px \u00b7 24 px radius \u00b7 Large'],
    ['a tie goes to the earlier size', { scale: 0.95 }, 'windows', '480 px \u00b7 24 px radius \u00b7 Small'],
    ['stored width and radius', { width: 600, radius: 0 }, 'linux', '600 px \u00b7 0 px radius \u00b7 Medium'],
  ])('%s', (_, prefs, platform, summary) => {
    expect(islandSummary(islandLook(prefs, platform))).toBe(summary);
  });

  it('takes the stored layer, else "everything"', () => {
    expect(islandLook({ layer: 'windows' }, 'macos').layer).toBe('windows');
    expect(islandLook({ layer: null }, 'macos').layer).toBe('everything');
  });
});

describe('cards', () => {
  const titles = (markup: string) => {
    const box = document.createElement('div');
    box.innerHTML = markup;
    return [...box.querySelectorAll('.qk-perm')].map((c) => ({
      title: c.querySelector('.qk-perm__title')!.textContent,
      attention: c.hasAttribute('data-attention') || c.classList.contains('qk-perm--blocked'),
      buttons: [...c.querySelectorAll('button')].map((b) => `${b.textContent} (${b.dataset.action ?? b.dataset.notice})`),
    }));
  };

  it.each<[string, PermissionStatus | null, ReturnType<typeof titles>]>([
    ['no snapshot', null, []],
    ['Windows', granted, []],
    ['macOS, helper ready', mac({ helper: 'ready' }), []],
    ['macOS, helper ready, secure entry held', mac({ helper: 'ready', secureInputHolder: 'loginwindow' }), [
      { title: 'Keyboard helperReady', attention: false, buttons: [] },
      { title: 'Secure keyboard entryOn', attention: true, buttons: [] },
    ]],
    ['macOS, helper missing, both permissions denied', mac({ helper: 'missing', accessibility: 'denied', inputMonitoring: 'denied', allGranted: false }), [
      { title: 'Keyboard helperNot installed', attention: false, buttons: ['Install helper (install-helper)'] },
      { title: 'AccessibilityOff', attention: true, buttons: ['Open Settings (request)', 'Check again (recheck)'] },
      { title: 'Input MonitoringOff', attention: true, buttons: ['Open Settings (request)', 'Check again (recheck)'] },
    ]],
    ['macOS, helper waiting for approval', mac({ helper: 'needs-approval', allGranted: false }), [
      { title: 'Keyboard helperAction needed', attention: true, buttons: ['Open Input Monitoring (helper-settings)', 'Ask again (helper-prompt)'] },
    ]],
    ['Linux without input access', { ...granted, platform: 'linux', inputDevices: 'denied', allGranted: false }, [
      { title: 'Input devicesOff', attention: true, buttons: ['Check again (recheck)'] },
    ]],
  ])('permission cards: %s', (_, permissions, cards) => {
    expect(titles(permissionCardsMarkup(permissions))).toEqual(cards);
  });

  it('escapes the name of an app holding secure entry', () => {
    const markup = permissionCardsMarkup(mac({ helper: 'missing', secureInputHolder: '<img src=x onerror=alert(1)>' }));
    const box = document.createElement('div');
    box.innerHTML = markup;
    expect(box.querySelector('img')).toBeNull();
    expect(box.querySelector('b')!.textContent).toBe('<img src=x onerror=alert(1)>');
  });

  it.each([
    ['nothing to say', { enabled: false, supported: true, needsPermission: false }, false, false, []],
    ['detection waiting for access', { enabled: true, supported: true, needsPermission: true }, false, false, [
      { title: 'Detect cleaning needs accessAction needed', attention: true, buttons: ['Open Input Monitoring (detect-settings)', 'Turn off (detect-off)'] },
    ]],
    ['unsupported detection never asks', { enabled: true, supported: false, needsPermission: true }, false, false, []],
    ['a hidden icon', { enabled: false, supported: true, needsPermission: false }, true, false, [
      { title: 'Menu bar icon is hidden', attention: false, buttons: ['Got it (icon-ok)'] },
    ]],
    ['a hidden icon, notice dismissed', { enabled: false, supported: true, needsPermission: false }, true, true, []],
  ])('notice cards: %s', (_, detect, hidden, dismissed, cards) => {
    expect(titles(noticeCardsMarkup({ ...detect, running: false }, hidden, dismissed))).toEqual(cards);
  });
});
