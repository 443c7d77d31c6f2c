import { describe, expect, it } from 'vitest';
import { sampleSystemFor, sampleUpdateFor } from '../../src/sample-data';

const twoKeyboards = [
  { id: 'hid:05ac:0341:0000002b', name: 'Apple Internal Keyboard', kind: 'built-in' },
  { id: 'hid:046d:b36a:00000000', name: 'MX Keys', kind: 'bluetooth' },
];
const allKeyboards = [{ id: 'all', name: 'All keyboards', kind: 'all' }];

describe('sampleSystem', () => {
  it.each([
    // query, accessibility, inputDevices, helper, secureInputHolder, allGranted, keyboards
    ['', 'granted', 'not-needed', 'ready', null, true, twoKeyboards],
    ['?app=denied', 'denied', 'not-needed', 'ready', null, true, twoKeyboards],
    ['?helper=missing', 'granted', 'not-needed', 'missing', null, true, allKeyboards],
    ['?helper=missing&app=denied', 'denied', 'not-needed', 'missing', null, false, allKeyboards],
    ['?helper=missing&secure=1Password', 'granted', 'not-needed', 'missing', '1Password', false, allKeyboards],
    ['?helper=ready&secure=1Password', 'granted', 'not-needed', 'ready', null, true, twoKeyboards],
    ['?helper=outdated', 'granted', 'not-needed', 'outdated', null, false, allKeyboards],
    ['?helper=needs-approval&secure=Terminal', 'granted', 'not-needed', 'needs-approval', 'Terminal', false, allKeyboards],
    ['?platform=windows', 'not-needed', 'not-needed', 'not-needed', null, true, twoKeyboards],
    ['?platform=windows&helper=missing&app=denied&secure=x', 'not-needed', 'not-needed', 'not-needed', null, true, twoKeyboards],
    ['?platform=linux', 'not-needed', 'denied', 'not-needed', null, false, twoKeyboards],
    ['?platform=linux&input=granted', 'not-needed', 'granted', 'not-needed', null, true, twoKeyboards],
    ['?platform=linux&input=yes', 'not-needed', 'denied', 'not-needed', null, false, twoKeyboards],
  ])('%s', (query, access, inputDevices, helper, secure, allGranted, keyboards) => {
    const snapshot = sampleSystemFor(new URLSearchParams(query));
    const platform = new URLSearchParams(query).get('platform') ?? 'macos';
    expect(snapshot).toEqual({
      permissions: {
        platform,
        accessibility: access,
        inputMonitoring: access,
        inputDevices,
        helper,
        secureInputHolder: secure,
        allGranted,
      },
      keyboards,
    });
  });

  it('writes keyboard ids as "hid:" and lower-case hexadecimal of 4, 4 and 8 digits', () => {
    for (const k of sampleSystemFor(new URLSearchParams()).keyboards) expect(k.id).toMatch(/^hid:[0-9a-f]{4}:[0-9a-f]{4}:[0-9a-f]{8}$/);
  });
});

describe('sampleUpdate', () => {
  it.each([
    ['?update', true],
    ['?update=no', true],
    ['?platform=windows', false],
    ['', false],
  ])('%s finds an update: %s', (query, found) => {
    expect(sampleUpdateFor(new URLSearchParams(query))).toEqual(
      found ? { version: '0.1.0-beta.2', currentVersion: '0.1.0-beta.1', notes: 'Fixes and improvements.' } : null,
    );
  });
});
