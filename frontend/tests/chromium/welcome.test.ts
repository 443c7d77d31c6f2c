// The welcome tour against the built page with the fake native runtime (the Windows answers, or
// others where a test says so). Sounds are recorded by the audio context they are made on.
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { PermissionStatus } from '../../src/types';
import { launch } from './browser';
import { fakeCalls, fakeCallsOf, fakeEmit, installFakeNative, type FakeNativeOptions } from './fake-native';
import { advance, distOrigin, openPage, settle, shoot } from './pages';

let browser: Browser;
let context: BrowserContext;

beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});
beforeEach(async () => {
  context = await browser.newContext({ viewport: { width: 520, height: 680 } });
});
afterEach(async () => {
  await context.close();
});

/**
 * Makes every audio context report itself running and logs each voice as it starts: "tap" for a key
 * tap's click, "shimmer", and the note of each bell. So a ping logs tap, G5; the chord tap, C5, E5,
 * G5, C6; the launch sound tap, C5, G5 and a shimmer.
 */
const RECORD_SOUNDS = `(() => {
  const notes = { 523.25: 'C5', 659.25: 'E5', 783.99: 'G5', 1046.5: 'C6' };
  window.__sounds = [];
  window.__contexts = 0;
  const Real = window.AudioContext;
  window.AudioContext = class extends Real {
    constructor(options) { super(options); window.__contexts++; }
    get state() { return 'running'; }
    resume() { return Promise.resolve(); }
    createOscillator() {
      const node = super.createOscillator();
      const start = node.start.bind(node);
      node.start = (...a) => { const n = notes[Math.round(node.frequency.value * 100) / 100]; if (n) window.__sounds.push(n); return start(...a); };
      return node;
    }
    createBufferSource() {
      const node = super.createBufferSource();
      const start = node.start.bind(node);
      node.start = (...a) => { window.__sounds.push(a[2] === 0.06 ? 'tap' : 'shimmer'); return start(...a); };
      return node;
    }
  };
})();`;

const LAUNCH = ['tap', 'C5', 'G5', 'shimmer'];
const TAP = ['tap'];
const PING = ['tap', 'G5'];
const CHORD = ['tap', 'C5', 'E5', 'G5', 'C6'];

/** The sounds played since the last call. */
async function sounds(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const w = window as unknown as { __sounds: string[] };
    return w.__sounds.splice(0);
  });
}

interface TourOptions {
  fake?: FakeNativeOptions;
  settings?: Record<string, unknown>;
}

/** The tour as the welcome window opens it, run until its start-up motions begin. */
async function tour(o: TourOptions = {}): Promise<Page> {
  const { page, problems } = await openPage(context, 'welcome.html', {
    clock: true,
    fake: o.fake ?? {},
    settings: o.settings,
    init: [RECORD_SOUNDS],
  });
  await expect.poll(() => page.locator('.wl__step').count()).toBeGreaterThan(0);
  await advance(page, 1000); // fonts or 800 ms, then 60 and 140 ms
  await expect.poll(() => page.getAttribute('#wl', 'data-live')).toBe('true');
  expect(problems).toEqual([]);
  return page;
}

/** What the footer and the current step show. */
const screen = (page: Page) =>
  page.evaluate(() => {
    const active = document.querySelector<HTMLElement>('.wl__step[data-state="active"]');
    const next = document.getElementById('next') as HTMLButtonElement;
    return {
      step: active?.dataset.step,
      title: active?.querySelector('.wl__title')?.textContent,
      next: next.textContent,
      kind: next.className,
      dots: document.getElementById('dots')!.getAttribute('aria-label'),
      back: getComputedStyle(document.getElementById('back')!).visibility,
      focused: document.activeElement?.closest('.wl__step')?.getAttribute('data-step') ?? document.activeElement?.id,
    };
  });

/** Moves to the next step by its button and lets the step settle (its focus waits 60 ms). */
async function next(page: Page): Promise<void> {
  await page.click('#next');
  await advance(page, 60);
}

const durations = (page: Page) =>
  page.$$eval('#w-durations button', (buttons) =>
    buttons.map((b) => [b.textContent, b.getAttribute('aria-checked'), (b as HTMLButtonElement).tabIndex]),
  );
const switches = (page: Page) =>
  page.$$eval('#w-switches .qk-switch', (s) => s.map((b) => [b.getAttribute('data-switch'), b.getAttribute('aria-checked')]));

describe('welcome tour', () => {
  it('walks from the greeting to the end, saving the choices the panel then reads', async () => {
    const page = await tour({
      settings: { durationSecs: 120, deviceIds: ['all'], coverScreen: true, showKeys: false, sound: true, fromLater: 'kept' },
    });
    expect(await sounds(page)).toEqual(LAUNCH);
    expect(await screen(page)).toEqual({
      step: 'intro',
      title: 'Welcome to Quellkey',
      next: 'Get started',
      kind: 'qk-btn wl__next qk-btn--primary',
      dots: 'Step 1 of 4',
      back: 'hidden',
      focused: 'intro',
    });
    expect(await page.$$eval('.wl__step', (s) => s.map((e) => e.getAttribute('data-step')))).toEqual(['intro', 'exits', 'defaults', 'done']);
    // The strip across the top drags the window and lies above everything else.
    expect(await page.evaluate(() => document.elementFromPoint(260, 20)?.hasAttribute('data-qk-drag-region'))).toBe(true);

    await next(page);
    expect(await screen(page)).toMatchObject({ step: 'exits', title: 'Three ways out, always', next: 'Continue', dots: 'Step 2 of 4', back: 'visible', focused: 'exits' });
    expect(await page.$$eval('[data-step="exits"] .wl__row-text', (rows) => rows.map((r) => r.textContent))).toEqual([
      'Hold the unlock button for 1.5 seconds',
      'Press CtrlAltU',
      'Wait for the timer to finish',
    ]);
    expect(await page.$$eval('[data-step="exits"] .qk-kbd kbd', (keys) => keys.map((k) => k.textContent))).toEqual(['Ctrl', 'Alt', 'U']);
    expect(await sounds(page)).toEqual(TAP);

    await next(page);
    expect(await screen(page)).toMatchObject({ step: 'defaults', title: 'Your defaults', next: 'Continue', dots: 'Step 3 of 4' });
    expect(await durations(page)).toEqual([
      ['30 s', 'false', -1],
      ['1 min', 'false', -1],
      ['2 min', 'true', 0],
      ['5 min', 'false', -1],
      ['Never', 'false', -1],
    ]);
    expect(await switches(page)).toEqual([['autostart', 'false'], ['sound', 'true']]);
    expect(await page.textContent('[data-step="defaults"] .wl__row')).toContain('Start quietly in the system tray');
    await sounds(page);

    await page.click('#w-durations >> text=5 min');
    expect((await durations(page)).map(([, checked]) => checked)).toEqual(['false', 'false', 'false', 'true', 'false']);
    expect(await sounds(page)).toEqual(TAP);
    await page.click('[data-switch="autostart"]');
    await expect.poll(() => switches(page)).toEqual([['autostart', 'true'], ['sound', 'true']]);
    expect(await sounds(page)).toEqual(PING);
    await page.click('[data-switch="sound"]');
    expect(await switches(page)).toEqual([['autostart', 'true'], ['sound', 'false']]);
    expect(await sounds(page)).toEqual([]);

    await next(page);
    expect(await screen(page)).toMatchObject({
      step: 'done',
      title: 'Quellkey lives in your system tray',
      next: 'Open Quellkey',
      dots: 'Step 4 of 4',
    });
    expect(await page.textContent('[data-step="done"] .wl__text')).toBe(
      "Click the icon to open it, or right-click to lock in one step. If you don't see it, try the ^ arrow.",
    );
    expect(await page.$$eval('.wl__dot', (d) => d.map((e) => [e.getAttribute('data-on'), e.getAttribute('data-done')]))).toEqual([
      ['false', 'true'],
      ['false', 'true'],
      ['false', 'true'],
      ['true', 'false'],
    ]);

    await page.click('#next');
    expect(await page.getAttribute('#wl', 'data-leaving')).toBe('true');
    expect(await page.isDisabled('#next')).toBe(true);
    await advance(page, 239);
    expect(await fakeCallsOf(page, 'finish_welcome')).toEqual([]);
    await advance(page, 1);
    await expect.poll(() => fakeCallsOf(page, 'finish_welcome')).toHaveLength(1);
    // With the sound switched off, the finish is silent too; and Next cannot finish twice.
    await page.keyboard.press('Enter');
    await advance(page, 1000);
    expect(await fakeCallsOf(page, 'finish_welcome')).toHaveLength(1);
    expect(await sounds(page)).toEqual([]);
    expect((await fakeCalls(page)).map((c) => [c.cmd, c.args])).toEqual([
      ['refresh_system', { thorough: false }],
      ['get_autostart', {}],
      ['set_autostart', { enabled: true }],
      ['finish_welcome', {}],
    ]);

    // What the panel reads afterwards: the tour's choices, and everything else as it was.
    const panel = await context.newPage();
    await installFakeNative(panel);
    await panel.goto(`${distOrigin}/index.html`);
    expect(JSON.parse((await panel.evaluate(() => localStorage.getItem('quellkey.settings.v1')))!)).toEqual({
      durationSecs: 300,
      deviceIds: ['all'],
      coverScreen: true,
      showKeys: false,
      sound: false,
      fromLater: 'kept',
    });
  });

  it('keeps the panel, loaded all along, and the tour in step: each takes in what the other saved', async () => {
    // The program loads the panel at start-up and keeps it; the tour opens beside it.
    const panel = await context.newPage();
    await installFakeNative(panel);
    await panel.goto(`${distOrigin}/index.html`);
    await panel.waitForSelector('html[data-ready="true"]', { state: 'attached' });
    const chosen = () => panel.$eval('#durations [aria-checked="true"]', (b) => b.textContent);
    const stored = async () => JSON.parse((await panel.evaluate(() => localStorage.getItem('quellkey.settings.v1')))!);
    expect(await chosen()).toBe('2 min');

    const page = await tour();
    for (let i = 0; i < 2; i++) await next(page);
    await page.click('#w-durations >> text=30 s');
    await page.click('[data-switch="sound"]');
    // The panel shows the tour's choices and locks with them. Each choice is a save of its own,
    // and the panel hears of each apart: the wait is for both.
    await expect.poll(async () => [await chosen(), await panel.getAttribute('#set-sound', 'aria-checked')]).toEqual(['30 s', 'false']);
    expect((await fakeCallsOf(panel, 'set_prefs')).at(-1)?.args).toMatchObject({ durationSecs: 30 });

    // A change in the panel while the tour is open survives the tour's own save at its end.
    await panel.click('#set-coverScreen');
    await expect.poll(async () => (await stored()).coverScreen).toBe(true);
    await next(page);
    await page.click('#next');
    await advance(page, 240);
    await expect.poll(() => fakeCallsOf(page, 'finish_welcome')).toHaveLength(1);
    expect(await stored()).toMatchObject({ durationSecs: 30, sound: false, coverScreen: true });
  });

  it('plays the finishing chord when the sound is on', async () => {
    const page = await tour();
    for (let i = 0; i < 3; i++) await next(page);
    await sounds(page);
    await page.click('#next');
    expect(await sounds(page)).toEqual(CHORD);
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem('quellkey.settings.v1')))!)).toMatchObject({ durationSecs: 120, sound: true });
  });

  it('moves with the arrow keys and Enter, and leaves keys pressed on a button to the button', async () => {
    const page = await tour({ settings: { durationSecs: 45 } });
    const step = async () => (await screen(page)).step;
    await page.keyboard.press('ArrowRight');
    await advance(page, 60);
    expect(await step()).toBe('exits');
    await page.keyboard.press('ArrowLeft');
    await advance(page, 60);
    expect(await step()).toBe('intro');
    await page.keyboard.press('Enter');
    await advance(page, 60);
    await page.keyboard.press('Enter');
    await advance(page, 60);
    expect(await step()).toBe('defaults');

    // A stored length that is not offered: nothing chosen and nothing to tab to, until one is picked.
    expect((await durations(page)).map(([, checked, tab]) => [checked, tab])).toEqual(Array(5).fill(['false', -1]));
    await page.focus('#w-durations button >> nth=2');
    await sounds(page);
    const chosen = async () => (await durations(page)).filter(([, checked]) => checked === 'true').map(([label, , tab]) => [label, tab]);
    const focused = () => page.evaluate(() => document.activeElement?.textContent);
    for (const [key, label] of [['ArrowRight', '30 s'], ['ArrowLeft', 'Never'], ['ArrowLeft', '5 min'], ['ArrowRight', 'Never'], ['ArrowRight', '30 s']]) {
      await page.keyboard.press(key!);
      expect(await chosen(), `${key} to ${label}`).toEqual([[label, 0]]);
      expect(await focused()).toBe(label);
    }
    expect(await step()).toBe('defaults');
    expect(await sounds(page)).toEqual([]);
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem('quellkey.settings.v1')))!).durationSecs).toBe(30);

    // Enter on a switch switches it, and does not also turn the page.
    await page.focus('[data-switch="sound"]');
    await page.keyboard.press('Enter');
    expect(await switches(page)).toEqual([['autostart', 'false'], ['sound', 'false']]);
    await page.keyboard.press('ArrowRight');
    expect(await step()).toBe('defaults');
  });

  it('keeps Open at login as it was when the program cannot change it, and says so', async () => {
    const page = await tour({
      fake: { answers: { get_autostart: { reject: 'no answer' }, set_autostart: { reject: 'the autostart folder is read-only' } } },
    });
    for (let i = 0; i < 2; i++) await next(page);
    expect(await switches(page)).toEqual([['autostart', 'false'], ['sound', 'true']]);
    await sounds(page);
    await page.click('[data-switch="autostart"]');
    await expect.poll(() => page.isVisible('#toast')).toBe(true);
    expect(await page.textContent('#toast > span')).toBe("Couldn't change Open at login. Try again from the panel.");
    expect(await page.getAttribute('#toast', 'role')).toBe('alert');
    expect(await switches(page)).toEqual([['autostart', 'false'], ['sound', 'true']]);
    expect(await sounds(page)).toEqual([]);
    await settle(page);
    await shoot(page, 'welcome-toast');
    await advance(page, 4999);
    expect(await page.isVisible('#toast')).toBe(true);
    await advance(page, 1);
    expect(await page.isVisible('#toast')).toBe(false);
  });

  it('stays faded out with Next disabled when the program does not close the tour', async () => {
    const page = await tour({ fake: { answers: { finish_welcome: { reject: 'the welcome window is already closed' } } } });
    for (let i = 0; i < 3; i++) await next(page);
    await page.click('#next');
    await advance(page, 240);
    await expect.poll(() => fakeCallsOf(page, 'finish_welcome')).toHaveLength(1);
    await advance(page, 1000);
    expect(await page.getAttribute('#wl', 'data-leaving')).toBe('true');
    expect(await page.isDisabled('#next')).toBe(true);
    await page.keyboard.press('Enter');
    await advance(page, 1000);
    expect(await fakeCallsOf(page, 'finish_welcome')).toHaveLength(1);
  });

  it('is not built when the program cannot tell the platform', async () => {
    const { page } = await openPage(context, 'welcome.html', {
      clock: true,
      fake: { answers: { refresh_system: { reject: 'the system could not be read' } } },
    });
    await expect.poll(async () => (await fakeCallsOf(page, 'refresh_system')).length).toBe(1);
    await advance(page, 2000);
    expect(await page.locator('.wl__step').count()).toBe(0);
    await page.click('#next');
    expect(await page.textContent('#next')).toBe('Get started');
    expect(await page.getAttribute('#wl', 'data-live')).toBeNull();
  });
});

describe('welcome tour setup step', () => {
  const permissions = (fields: Partial<PermissionStatus>): PermissionStatus => ({
    platform: 'linux',
    accessibility: 'not-needed',
    inputMonitoring: 'not-needed',
    inputDevices: 'denied',
    helper: 'not-needed',
    secureInputHolder: null,
    allGranted: false,
    ...fields,
  });
  const snapshot = (fields: Partial<PermissionStatus>) => ({ permissions: permissions(fields), keyboards: [] });
  const tasks = (page: Page) =>
    page.$$eval('#setup-list .wl__task', (rows) =>
      rows.map((r) => [r.getAttribute('data-task'), r.getAttribute('data-state'), r.querySelector('.wl__row-title')!.textContent]),
    );

  it('on Linux asks for keyboard access until it is granted, then is ready', async () => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    const page = await tour({ fake: { answers: { refresh_system: { reply: snapshot({}) } } } });
    expect(await page.$$eval('.wl__step', (s) => s.map((e) => e.getAttribute('data-step')))).toEqual(['intro', 'exits', 'setup', 'defaults', 'done']);
    await next(page);
    await next(page);
    expect(await screen(page)).toMatchObject({
      step: 'setup',
      title: 'Allow keyboard access',
      next: 'Skip for now',
      kind: 'qk-btn wl__next qk-btn--secondary',
      dots: 'Step 3 of 5',
    });
    expect(await tasks(page)).toEqual([['input', 'active', 'Allow access to your keyboards']]);
    expect(await page.textContent('.wl__cmd')).toBe('sudo usermod -aG input $USER');
    await page.click('[data-action="copy-cmd"]');
    await expect.poll(() => page.textContent('[data-action="copy-cmd"]')).toBe('Copied');
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('sudo usermod -aG input $USER');
    await settle(page);
    await shoot(page, 'welcome-setup-linux');
    await sounds(page);

    await fakeEmit(page, 'system-changed', snapshot({ inputDevices: 'granted', allGranted: true }));
    expect(await tasks(page)).toEqual([['input', 'done', 'Allow access to your keyboards']]);
    expect(await screen(page)).toMatchObject({ title: 'The keyboard lock is ready', next: 'Continue', kind: 'qk-btn wl__next qk-btn--primary' });
    expect(await page.locator('[data-action="copy-cmd"]').count()).toBe(0);
    expect(await sounds(page)).toEqual(CHORD);
  });

  it('asks the system again each time the window gains focus, on the platforms with a setup step', async () => {
    const focus = (page: Page) => page.evaluate(() => window.dispatchEvent(new Event('focus')));
    const refreshes = async (page: Page) => (await fakeCallsOf(page, 'refresh_system')).map((c) => c.args);
    const page = await tour({ fake: { answers: { refresh_system: { reply: snapshot({}) } } } });
    await next(page);
    await next(page);
    await fakeEmit(page, 'system-changed', snapshot({ inputDevices: 'granted', allGranted: true }));
    expect(await tasks(page)).toEqual([['input', 'done', 'Allow access to your keyboards']]);
    // Access taken away while the user was in another window: the step says so again on return.
    await focus(page);
    await expect.poll(() => tasks(page)).toEqual([['input', 'active', 'Allow access to your keyboards']]);
    expect(await refreshes(page)).toEqual([{ thorough: false }, { thorough: true }]);
    expect(await screen(page)).toMatchObject({ step: 'setup', title: 'Allow keyboard access', next: 'Skip for now' });

    await context.close();
    context = await browser.newContext({ viewport: { width: 520, height: 680 } });
    const windows = await tour();
    await focus(windows);
    await advance(windows, 100);
    expect(await refreshes(windows)).toEqual([{ thorough: false }]);
  });

  it.each([
    ['an error', 'missing', 'the installer failed', "Couldn't install the keyboard helper. the installer failed", 'Install the keyboard helper', 'Install'],
    ['the user cancelling', 'missing', 'the user cancelled the password prompt', null, 'Install the keyboard helper', 'Install'],
    ['an error updating an outdated helper', 'outdated', 'the installer failed', "Couldn't install the keyboard helper. the installer failed", 'Update the keyboard helper', 'Update'],
  ] as const)('on macOS offers the install again after %s', async (_name, helper, error, toast, title, button) => {
    const page = await tour({
      fake: { answers: { refresh_system: { reply: snapshot({ platform: 'macos', helper }) }, install_helper: { reject: error } } },
    });
    await next(page);
    await next(page);
    expect(await tasks(page)).toEqual([
      ['install', 'active', title],
      ['allow', 'todo', 'Allow it in Input Monitoring'],
    ]);
    await page.click('[data-action="install-helper"]');
    await expect.poll(async () => (await fakeCallsOf(page, 'refresh_system')).map((c) => c.args)).toEqual([{ thorough: false }, { thorough: true }]);
    await expect.poll(() => page.isEnabled('[data-action="install-helper"]')).toBe(true);
    expect(await page.textContent('[data-action="install-helper"]')).toBe(button);
    expect(await page.isVisible('#toast')).toBe(toast !== null);
    if (toast) expect(await page.textContent('#toast > span')).toBe(toast);
  });
});

describe('welcome tour look', () => {
  it.each(['light', 'dark'] as const)('looks right in the %s theme', async (scheme) => {
    await context.close();
    context = await browser.newContext({ viewport: { width: 520, height: 680 }, colorScheme: scheme });
    const page = await tour();
    for (const step of ['intro', 'exits', 'defaults', 'done']) {
      await settle(page);
      // The demonstrations stopped where the most is on show: the hold half done, the panel open.
      await page.evaluate((at) => {
        for (const a of document.getAnimations()) {
          const timing = a.effect!.getComputedTiming();
          if (timing.iterations !== Infinity) continue;
          a.pause();
          a.currentTime = Number(timing.delay) + at * Number(timing.duration);
        }
      }, step === 'exits' ? 0.56 : 0.5);
      await shoot(page, `welcome-${scheme}-${step}`);
      if (step !== 'done') await next(page);
    }
  });
});
