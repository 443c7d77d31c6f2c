// The island page against the built page: with the fake native runtime and the start-up object an
// island window hands it, and without the program (its still demonstration).
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { IslandPrefs, LockState } from '../../src/types';
import { launch } from './browser';
import { fakeCallsOf, fakeEmit, fakeListened, type FakeNativeOptions } from './fake-native';
import { advance, openPage, settle, shoot } from './pages';

let browser: Browser;
let context: BrowserContext;

beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});
beforeEach(async () => {
  // The island window on one monitor: 480 x 96 while locked.
  context = await browser.newContext({ viewport: { width: 480, height: 96 } });
});
afterEach(async () => {
  await context.close();
});

/** A fresh window: one page per context, since the page clock belongs to the context. */
async function renew(viewport = { width: 480, height: 96 }): Promise<void> {
  await context.close();
  context = await browser.newContext({ viewport });
}

interface IslandOptions {
  platform?: string;
  notch?: boolean;
  prefs?: IslandPrefs | null;
  fake?: FakeNativeOptions;
  settings?: Record<string, unknown>;
}

/** The island page as an island window opens it: the start-up object first, then the page. */
async function island(o: IslandOptions = {}): Promise<Page> {
  const start = { platform: o.platform ?? 'windows', notch: o.notch ?? false, prefs: o.prefs ?? {} };
  const { page, problems } = await openPage(context, 'island.html', {
    clock: true,
    fake: o.fake ?? {},
    settings: o.settings,
    init: [`window.__QK_ISLAND = ${JSON.stringify(start)};`],
  });
  await expect.poll(() => fakeListened(page)).toEqual(['island-prefs', 'island-preview', 'lock-state', 'key-swallowed']);
  expect(problems).toEqual([]);
  return page;
}

const lock = (phase: LockState['phase'], fields: Partial<LockState> = {}): LockState => ({
  phase,
  armingMsLeft: null,
  remainingMs: null,
  totalMs: null,
  keysIgnored: 0,
  error: null,
  ...fields,
});

/** What a person sees of the island, and what assistive technology hears. */
const view = (page: Page) =>
  page.evaluate(() => {
    const $ = (id: string) => document.getElementById(id)!;
    const island = $('island');
    return {
      state: island.dataset.state,
      caution: island.classList.contains('island--caution'),
      count: $('arm-count').textContent,
      time: $('time').textContent,
      sub: $('sub').textContent,
      ring: $('ring').getAttribute('aria-label'),
      arc: Number($('arc').style.strokeDashoffset || $('arc').getAttribute('stroke-dashoffset')),
      done: $('done-count').textContent,
    };
  });

const rootStyle = (page: Page) =>
  page.evaluate(() => {
    const root = document.documentElement;
    return {
      platform: root.dataset.platform,
      notch: root.dataset.notch,
      radius: root.style.getPropertyValue('--island-r'),
      scale: root.style.getPropertyValue('--island-scale'),
    };
  });

describe('island page', () => {
  it('shows nothing until a state comes, then arming, locked and done in turn', async () => {
    const page = await island();
    expect((await view(page)).state).toBe('none');
    // An idle state on a fresh page (a lock cancelled while arming) shows nothing either.
    await fakeEmit(page, 'lock-state', lock('idle', { keysIgnored: 4 }));
    expect((await view(page)).state).toBe('none');

    for (const [armingMsLeft, count] of [[3000, '3'], [2400, '3'], [1, '1'], [0, '1'], [null, '1']] as const) {
      await fakeEmit(page, 'lock-state', lock('arming', { armingMsLeft }));
      expect(await view(page), `armingMsLeft ${armingMsLeft}`).toMatchObject({ state: 'arming', count });
    }

    const cases: [Partial<LockState>, Partial<Awaited<ReturnType<typeof view>>>][] = [
      [
        { remainingMs: 102_000, totalMs: 120_000 },
        { sub: '1:42 left \u00b7 Ctrl + Alt + U', ring: '1:42 left', arc: 47.13, caution: false, time: '1:42' },
      ],
      [{ remainingMs: 10_001, totalMs: 120_000 }, { sub: '0:11 left \u00b7 Ctrl + Alt + U', caution: false }],
      [{ remainingMs: 10_000, totalMs: 120_000 }, { sub: '0:10 left \u00b7 Ctrl + Alt + U', ring: '0:10 left', caution: true }],
      [{ remainingMs: 0, totalMs: 120_000 }, { arc: 314.2, caution: true }],
      [{ remainingMs: null, totalMs: null }, { sub: 'No timer', ring: 'No timer', arc: 0, caution: false, time: '\u221e' }],
    ];
    for (const [fields, expected] of cases) {
      await fakeEmit(page, 'lock-state', lock('locked', fields));
      expect(await view(page), JSON.stringify(fields)).toMatchObject({ state: 'locked', ...expected });
    }

    // An ending with an error leaves the locked view; an ending without one says how many keys were kept out.
    await fakeEmit(page, 'lock-state', lock('idle', { error: "Couldn't lock the keyboard: no keyboards found to lock" }));
    expect((await view(page)).state).toBe('locked');
    for (const [keysIgnored, done] of [[1, '1 key ignored'], [0, '0 keys ignored'], [23, '23 keys ignored']] as const) {
      await fakeEmit(page, 'lock-state', lock('idle', { keysIgnored }));
      expect(await view(page)).toMatchObject({ state: 'done', done });
    }
  });

  it('draws the lock in the ring and the chord in the subtitle on Windows, the time and a hint elsewhere', async () => {
    const windows = await island();
    const parts = (page: Page) =>
      page.evaluate(() => ({
        time: !document.getElementById('time')!.hidden,
        lockInRing: !document.getElementById('ring-icon')!.hidden && !!document.querySelector('#ring-icon .qk-glass'),
        hint: document.getElementById('hint')!.textContent,
        hintShown: getComputedStyle(document.getElementById('hint')!).display !== 'none',
        icons: document.querySelectorAll('#island .qk-glass').length,
      }));
    expect(await parts(windows)).toEqual({ time: false, lockInRing: true, hint: 'or Ctrl + Alt + U', hintShown: false, icons: 5 });

    await renew();
    const mac = await island({ platform: 'macos', notch: true });
    expect(await parts(mac)).toMatchObject({ time: true, lockInRing: false, hint: 'or \u2303\u2325U', hintShown: true });
    for (const [remainingMs, sub] of [[60_000, 'Pointer still works'], [9_000, 'Unlocking soon']] as const) {
      await fakeEmit(mac, 'lock-state', lock('locked', { remainingMs, totalMs: 120_000 }));
      expect((await view(mac)).sub).toBe(sub);
    }
  });

  it('cancels from anywhere on the arming bar, and unlocks with a completed hold', async () => {
    const page = await island();
    await fakeEmit(page, 'lock-state', lock('arming', { armingMsLeft: 2400 }));
    const bar = (await page.locator('#arming').boundingBox())!;
    await page.mouse.click(bar.x + bar.width - 12, bar.y + bar.height / 2);
    await expect.poll(async () => (await fakeCallsOf(page, 'unlock')).length).toBe(1);

    await fakeEmit(page, 'lock-state', lock('locked', { remainingMs: 60_000, totalMs: 120_000 }));
    await page.hover('#hold');
    await page.mouse.down();
    await advance(page, 1400);
    expect((await fakeCallsOf(page, 'unlock')).length).toBe(1);
    await advance(page, 200);
    await expect.poll(async () => (await fakeCallsOf(page, 'unlock')).length).toBe(2);
    expect(await page.textContent('#hold-label')).toBe('Unlocking');
    await page.mouse.up();
  });

  it('gives a new lock a fresh hold on a window reused after a lock that its hold ended', async () => {
    const page = await island();
    const holdState = () =>
      page.$eval('#hold', (b) => ({
        holding: b.getAttribute('data-holding'),
        done: b.getAttribute('data-done'),
        progress: b.style.getPropertyValue('--qk-progress'),
        label: document.getElementById('hold-label')!.textContent,
        face: b.querySelector('.qk-hold__face')!.textContent!.trim(),
      }));
    const unlocks = async () => (await fakeCallsOf(page, 'unlock')).length;
    await fakeEmit(page, 'lock-state', lock('arming', { armingMsLeft: 3000 }));
    await fakeEmit(page, 'lock-state', lock('locked')); // "Lock until I unlock"
    await page.hover('#hold');
    await page.mouse.down();
    await advance(page, 1600);
    await expect.poll(unlocks).toBe(1);
    await page.mouse.up();
    await fakeEmit(page, 'lock-state', lock('idle', { keysIgnored: 5 }));
    expect((await view(page)).state).toBe('done');

    // 1.1 s later the same lock is chosen again: the island that is still open takes it, page and all.
    await advance(page, 1100);
    await fakeEmit(page, 'lock-state', lock('arming', { armingMsLeft: 3000 }));
    await fakeEmit(page, 'lock-state', lock('locked'));
    expect(await holdState()).toEqual({ holding: 'false', done: null, progress: '0', label: 'Hold to unlock', face: 'Hold to unlock' });
    await settle(page);
    await shoot(page, 'island-windows-reused', { omitBackground: true });
    await page.mouse.down();
    await advance(page, 1400);
    expect(await unlocks()).toBe(1);
    await advance(page, 200);
    await expect.poll(unlocks).toBe(2);
    expect(await holdState()).toMatchObject({ done: 'true', label: 'Unlocking' });
    await page.mouse.up();
  });

  const arming = lock('arming', { armingMsLeft: 2400 });
  const ended = lock('idle', { keysIgnored: 0 });
  it.each([
    ['on a window reused after a lock ended', [arming, lock('locked'), lock('idle', { keysIgnored: 5 })], [arming, ended], 'arming'],
    ['on a window that showed a preview when the lock began', ['island-preview'], [arming, ended], 'arming'],
    // The preview's own hold button sends an unlock while idle, which ends the preview with an idle state.
    ['after a preview that an unlock while idle ended', ['island-preview'], [ended], 'locked'],
  ] as const)('never shows done for a lock that did not engage: %s', async (_name, before, after, stays) => {
    const page = await island();
    for (const step of [...before, ...after]) {
      if (step === 'island-preview') await fakeEmit(page, 'island-preview', null);
      else await fakeEmit(page, 'lock-state', step);
    }
    expect((await view(page)).state).toBe(stays);
  });

  it.each([
    ['while arming, its first subscription refused', lock('arming', { armingMsLeft: 2400 }), 'island-prefs'],
    ['while locked, the lock-state subscription refused', lock('locked', { remainingMs: 60_000, totalMs: 120_000 }), 'lock-state'],
  ] as const)('keeps its way out working when the start-up stops %s', async (_name, state, refused) => {
    const { page } = await openPage(context, 'island.html', {
      clock: true,
      fake: { answers: { get_state: { reply: state } }, refusedEvents: { [refused]: 'event.listen not allowed' } },
      init: [`window.__QK_ISLAND = ${JSON.stringify({ platform: 'windows', notch: false, prefs: {} })};`],
    });
    await expect.poll(async () => (await view(page)).state).toBe(state.phase);
    expect(await fakeListened(page)).not.toContain('lock-state');
    const unlocks = async () => (await fakeCallsOf(page, 'unlock')).length;
    if (state.phase === 'arming') {
      await page.click('#arming');
    } else {
      await page.hover('#hold');
      await page.mouse.down();
      await advance(page, 1600);
      await page.mouse.up();
    }
    await expect.poll(unlocks).toBe(1);
  });

  it('has its way out in place before it asks the program anything', async () => {
    const { page } = await openPage(context, 'island.html', {
      clock: true,
      fake: { answers: { island_previewing: { reject: 'the runtime is going away' } } },
      init: [`window.__QK_ISLAND = ${JSON.stringify({ platform: 'windows', notch: false, prefs: {} })};`],
    });
    await expect.poll(async () => (await fakeCallsOf(page, 'island_previewing')).length).toBe(1);
    await advance(page, 100);
    expect((await view(page)).state).toBe('none');
    expect(await fakeCallsOf(page, 'get_state')).toEqual([]);
    expect(await fakeListened(page)).toEqual([]);
    // Nothing is drawn, so nothing can be pressed; the handlers are there all the same.
    await page.$eval('#arming', (b: HTMLElement) => b.click());
    await page.$eval('#hold', (b) => b.dispatchEvent(new PointerEvent('pointerdown', { pointerId: 1, bubbles: true })));
    await advance(page, 1600);
    await expect.poll(async () => (await fakeCallsOf(page, 'unlock')).length).toBe(2);
  });

  it.each([
    ['nothing set, Windows', 'windows', false, {}, { notch: 'false', radius: '24px', scale: '1' }],
    ['nothing set, macOS with a notch', 'macos', true, {}, { notch: 'true', radius: '30px', scale: '1' }],
    ['nothing set, Linux', 'linux', false, { radius: null, scale: null }, { notch: 'false', radius: '16px', scale: '1' }],
    ['square corners', 'windows', false, { radius: 0 }, { radius: '0px' }],
    ['the windows layer hides the notch', 'macos', true, { layer: 'windows' }, { notch: 'false' }],
    ['a scale in range', 'windows', false, { scale: 1.2 }, { scale: '1.2' }],
    ['a scale above the window\'s range', 'windows', false, { scale: 2 }, { scale: '1.3' }],
    ['a scale below the window\'s range', 'windows', false, { scale: 0.5 }, { scale: '0.85' }],
  ] as const)('applies the start-up preferences: %s', async (_name, platform, notch, prefs, expected) => {
    const page = await island({ platform, notch, prefs });
    expect(await rootStyle(page)).toMatchObject({ platform, ...expected });
  });

  it('adopts new preferences as they come, and fills its window at any scale', async () => {
    const page = await island({ prefs: { width: 480, radius: 8, scale: null, layer: null } });
    await fakeEmit(page, 'lock-state', lock('locked', { remainingMs: 102_000, totalMs: 120_000 }));
    expect(await rootStyle(page)).toMatchObject({ radius: '8px', scale: '1' });

    await page.setViewportSize({ width: 624, height: 125 }); // the window the native side makes at 1.3
    await fakeEmit(page, 'island-prefs', { width: 480, radius: 0, scale: 1.3, layer: 'everything' });
    expect(await rootStyle(page)).toMatchObject({ radius: '0px', scale: '1.3' });
    await settle(page);
    const fit = await page.evaluate(() => {
      const box = document.getElementById('locked')!.getBoundingClientRect();
      const hold = document.getElementById('hold')!.getBoundingClientRect();
      return { right: box.right, bottom: box.bottom, holdRight: hold.right, radius: getComputedStyle(document.getElementById('locked')!).borderTopLeftRadius };
    });
    // The 10 px side and 16 px bottom margins of the Windows look, grown by the scale.
    expect(fit.right).toBeCloseTo(624 - 13, 0);
    expect(fit.bottom).toBeCloseTo(125 - 20.8, 0);
    expect(fit.holdRight).toBeLessThan(fit.right);
    expect(fit.radius).toBe('0px');

    await fakeEmit(page, 'island-prefs', { width: null, radius: null, scale: null, layer: null });
    expect(await rootStyle(page)).toMatchObject({ radius: '24px', scale: '1' });
  });

  it('shows the preview the panel asks for, at start and on its event', async () => {
    const asked = await island({ fake: { answers: { island_previewing: { reply: true } } } });
    expect(await view(asked)).toMatchObject({ state: 'locked', sub: '1:42 left \u00b7 Ctrl + Alt + U', arc: 47.13 });
    expect((await fakeCallsOf(asked, 'get_state')).length).toBe(0);

    await renew();
    const later = await island();
    expect((await view(later)).state).toBe('none');
    await fakeEmit(later, 'island-preview', null);
    expect(await view(later)).toMatchObject({ state: 'locked', time: '1:42', ring: '1:42 left' });
    // The Windows look never shows keys, not even the preview's.
    expect(await later.locator('#keys .qk-key').count()).toBe(0);
  });

  it('shows the four newest keys for a moment where the look has a key row', async () => {
    const page = await island({ platform: 'linux' });
    await fakeEmit(page, 'lock-state', lock('locked', { remainingMs: 60_000, totalMs: 120_000 }));
    const row = () =>
      page.evaluate(() => ({
        keys: document.getElementById('island')!.dataset.keys ?? null,
        sub: getComputedStyle(document.getElementById('sub')!).display !== 'none',
        labels: [...document.querySelectorAll('#keys .qk-key')].map((k) => [k.textContent, k.className]),
      }));
    for (const label of ['A', 'B', 'Tab', 'C', 'space']) await fakeEmit(page, 'key-swallowed', { label });
    expect(await row()).toEqual({
      keys: 'true',
      sub: false,
      labels: [
        ['B', 'qk-key qk-key--swallowed qk-key--fresh'],
        ['Tab', 'qk-key qk-key--swallowed qk-key--fresh qk-key--wide'],
        ['C', 'qk-key qk-key--swallowed qk-key--fresh'],
        ['space', 'qk-key qk-key--swallowed qk-key--fresh qk-key--wide'],
      ],
    });
    await advance(page, 600);
    expect((await row()).labels.map(([, c]) => c)).toEqual(['qk-key', 'qk-key qk-key--wide', 'qk-key', 'qk-key qk-key--wide']);
    // Each key restarts the display time; 2.4 s after the last one the subtitle returns.
    await advance(page, 1500);
    await fakeEmit(page, 'key-swallowed', { label: 'D' });
    await advance(page, 2399);
    expect((await row()).keys).toBe('true');
    await advance(page, 1);
    expect(await row()).toEqual({ keys: null, sub: true, labels: [] });
  });

  it.each([
    ['Windows', 'windows', {}],
    ['"Show the keys you press" off', 'linux', { showKeys: false }],
  ])('shows no keys with %s', async (_name, platform, settings) => {
    const page = await island({ platform, settings });
    await fakeEmit(page, 'lock-state', lock('locked', { remainingMs: 60_000, totalMs: 120_000 }));
    await fakeEmit(page, 'key-swallowed', { label: 'A' });
    expect(await page.evaluate(() => document.getElementById('island')!.dataset.keys ?? null)).toBeNull();
    expect(await page.locator('#keys .qk-key').count()).toBe(0);
    expect(await page.isVisible('#keys')).toBe(false);
  });

  it.each([
    ['', { platform: 'macos', notch: 'true' }, { state: 'locked', keys: 3 }],
    ['?platform=windows&notch=0&state=done', { platform: 'windows', notch: 'false' }, { state: 'done', done: '23 keys ignored' }],
    ['?platform=linux&state=arming', { platform: 'linux', notch: 'true' }, { state: 'arming', count: '3' }],
    ['?platform=linux&state=still', { platform: 'linux', notch: 'true' }, { state: 'locked', keys: 0 }],
  ])('without the program shows a still picture: island.html%s', async (query, root, expected) => {
    // The keys of the picture hide 2.4 s after they came, as they do in a lock: time moves only
    // when the test says, so a slow start cannot hide them before they are counted.
    const { page, problems } = await openPage(context, `island.html${query}`, { fake: false, clock: true });
    await expect.poll(() => page.evaluate(() => document.getElementById('island')!.dataset.state)).toBe(expected.state);
    expect(await rootStyle(page)).toMatchObject(root);
    const { keys, ...rest } = expected as { keys?: number };
    expect(await view(page)).toMatchObject(rest);
    if (keys !== undefined) expect(await page.locator('#keys .qk-key').count()).toBe(keys);
    expect(problems).toEqual([]);
  });

  const looks: [string, IslandOptions, { width: number; height: number }, LockState][] = [
    ['windows-arming', {}, { width: 380, height: 80 }, lock('arming', { armingMsLeft: 2400 })],
    ['windows-locked', {}, { width: 480, height: 96 }, lock('locked', { remainingMs: 102_000, totalMs: 120_000 })],
    ['windows-caution', {}, { width: 480, height: 96 }, lock('locked', { remainingMs: 8_000, totalMs: 120_000 })],
    ['windows-untimed', {}, { width: 480, height: 96 }, lock('locked')],
    ['windows-large', { prefs: { width: 640, scale: 1.3 } }, { width: 832, height: 125 }, lock('locked', { remainingMs: 102_000, totalMs: 120_000 })],
    ['macos-locked', { platform: 'macos', notch: true }, { width: 480, height: 200 }, lock('locked', { remainingMs: 102_000, totalMs: 120_000 })],
    ['linux-locked', { platform: 'linux' }, { width: 480, height: 200 }, lock('locked', { remainingMs: 102_000, totalMs: 120_000 })],
  ];
  it.each(looks)('looks right on a transparent window: %s', async (name, options, size, state) => {
    await renew(size);
    const page = await island(options);
    await page.evaluate(() => document.fonts.ready);
    await fakeEmit(page, 'lock-state', state);
    if (name === 'linux-locked') for (const label of ['J', 'K', 'space']) await fakeEmit(page, 'key-swallowed', { label });
    await settle(page);
    await shoot(page, `island-${name}`, { omitBackground: true });
    // Nothing but the bar is painted: the window shows what lies under it around the bar.
    const backgrounds = await page.evaluate(() => [document.documentElement, document.body].map((e) => getComputedStyle(e).backgroundColor));
    expect(backgrounds).toEqual(['rgba(0, 0, 0, 0)', 'rgba(0, 0, 0, 0)']);
  });

  it('looks right holding, and after the lock', async () => {
    const page = await island();
    await fakeEmit(page, 'lock-state', lock('locked', { remainingMs: 102_000, totalMs: 120_000 }));
    await page.hover('#hold');
    await page.mouse.down();
    await advance(page, 700);
    await settle(page);
    await shoot(page, 'island-windows-holding', { omitBackground: true });
    await page.mouse.up();
    await page.setViewportSize({ width: 380, height: 80 });
    await fakeEmit(page, 'lock-state', lock('idle', { keysIgnored: 23 }));
    await settle(page);
    await shoot(page, 'island-windows-done', { omitBackground: true });
  });
});
