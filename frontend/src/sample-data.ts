// Fixed sample answers for pages opened in an ordinary browser, chosen by URL parameters.
import type { GrantState, HelperState, Keyboard, SystemSnapshot, UpdateInfo } from './types';

const SAMPLE_KEYBOARDS: readonly Keyboard[] = [
  { id: 'hid:05ac:0341:0000002b', name: 'Apple Internal Keyboard', kind: 'built-in' },
  { id: 'hid:046d:b36a:00000000', name: 'MX Keys', kind: 'bluetooth' },
];

const ALL_KEYBOARDS: Keyboard = { id: 'all', name: 'All keyboards', kind: 'all' };

/** The sample `SystemSnapshot` for the parameters platform, helper, secure, app and input. */
export function sampleSystemFor(params: URLSearchParams): SystemSnapshot {
  const platform = params.get('platform') ?? 'macos';
  const helper = (params.get('helper') ?? 'ready') as HelperState;
  const secure = params.get('secure');
  const app: GrantState = params.get('app') === 'denied' ? 'denied' : 'granted';
  const inputGranted = params.get('input') === 'granted';
  const mac = platform === 'macos';

  const allGranted = mac
    ? helper === 'ready' || (helper === 'missing' && secure === null && app === 'granted')
    : !(platform === 'linux' && !inputGranted);

  return {
    permissions: {
      platform,
      accessibility: mac ? app : 'not-needed',
      inputMonitoring: mac ? app : 'not-needed',
      inputDevices: platform === 'linux' ? (inputGranted ? 'granted' : 'denied') : 'not-needed',
      helper: mac ? helper : 'not-needed',
      secureInputHolder: mac && helper !== 'ready' ? secure : null,
      allGranted,
    },
    keyboards: helper === 'ready' || !mac ? SAMPLE_KEYBOARDS.map((k) => ({ ...k })) : [{ ...ALL_KEYBOARDS }],
  };
}

/** The update that `checkForUpdate` finds when the URL holds the parameter update. */
export function sampleUpdateFor(params: URLSearchParams): UpdateInfo | null {
  return params.has('update')
    ? { version: '0.1.0-beta.2', currentVersion: '0.1.0-beta.1', notes: 'Fixes and improvements.' }
    : null;
}
