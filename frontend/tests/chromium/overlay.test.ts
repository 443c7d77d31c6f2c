// The overlay page and hold to unlock, against the built page with the fake native runtime; time
// moves only when a test runs the page clock.
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { LockState } from '../../src/types';
import { launch } from './browser';
import { fakeCallsOf, fakeEmit, fakeListened } from './fake-native';
import { advance, openPage, settle, shoot, type OpenOptions } from './pages';

let browser: Browser;
let context: BrowserContext;

beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});
beforeEach(async () => {
  context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
});
afterEach(async () => {
  await context.close();
});

const locked = (remainingMs: number | null, totalMs: number | null = 120_000): LockState => ({
  phase: 'locked',
  armingMsLeft: null,
  remainingMs,
  totalMs,
  keysIgnored: 0,
  error: null,
});

async function overlay(options: OpenOptions = {}): Promise<Page> {
  const { page, problems } = await openPage(context, 'overlay.html', { clock: true, ...options });
  await expect.poll(() => fakeListened(page)).toEqual(['lock-state', 'key-swallowed']);
  expect(problems).toEqual([]);
  return page;
}

const holdState = (page: Page) =>
  page.$eval('#hold', (b) => ({
    holding: b.getAttribute('data-holding'),
    done: b.getAttribute('data-done'),
    progress: b.style.getPropertyValue('--qk-progress'),
    label: document.getElementById('hold-label')!.textContent,
  }));

async function pressHold(page: Page): Promise<void> {
  const box = (await page.locator('#hold').boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
}

const unlocks = async (page: Page) => (await fakeCallsOf(page, 'unlock')).length;

describe('hold to unlock', () => {
  it('unlocks once a pointer has held the button for the whole hold time, and never again', async () => {
    const page = await overlay();
    await pressHold(page);
    await advance(page, 750);
    const halfway = await holdState(page);
    expect(halfway.holding).toBe('true');
    expect(Number(halfway.progress)).toBeCloseTo(0.5, 1);
    await advance(page, 749);
    expect(await unlocks(page)).toBe(0);
    await advance(page, 40); // the first frame at or after 1,500 ms
    await expect.poll(() => unlocks(page)).toBe(1);
    expect(await holdState(page)).toEqual({ holding: 'true', done: 'true', progress: '1', label: 'Unlocking' });
    // The label's filled copy says the same, for the eye; assistive technology hears the button only.
    expect(await page.$eval('#hold .qk-hold__face', (f) => [f.textContent?.trim(), f.getAttribute('aria-hidden')])).toEqual([
      'Unlocking',
      'true',
    ]);

    // Released, pressed and held again: the button stays full and sends nothing more.
    await page.mouse.up();
    await pressHold(page);
    await advance(page, 3000);
    await page.mouse.up();
    expect(await holdState(page)).toEqual({ holding: 'true', done: 'true', progress: '1', label: 'Unlocking' });
    expect(await unlocks(page)).toBe(1);
  });

  it('starts the hold over at a second press while one runs, with one fill and one unlock', async () => {
    const page = await overlay();
    await pressHold(page);
    await advance(page, 1000);
    // A second pointer (a finger on the screen while the mouse holds) presses the same button.
    await page.$eval('#hold', (b) =>
      b.dispatchEvent(new PointerEvent('pointerdown', { pointerId: 2, pointerType: 'touch', isPrimary: false, bubbles: true })),
    );
    await advance(page, 1400); // 2.4 s after the first press, 1.4 s after the second
    expect(await unlocks(page)).toBe(0);
    const restarted = await holdState(page);
    expect(restarted.holding).toBe('true');
    expect(Number(restarted.progress)).toBeCloseTo(1400 / 1500, 1);
    await advance(page, 140);
    await expect.poll(() => unlocks(page)).toBe(1);
    await advance(page, 1000);
    expect(await unlocks(page)).toBe(1);
    await page.mouse.up();
  });

  it.each([
    ['released at 1.4 s', (page: Page) => page.mouse.up()],
    ['released at 1.499 s', async (page: Page) => {
      await advance(page, 99);
      await page.mouse.up();
    }],
    ['the pointer leaves the button', async (page: Page) => {
      const box = (await page.locator('#hold').boundingBox())!;
      await page.mouse.move(box.x + box.width + 30, box.y + box.height / 2);
    }],
    ['the pointer is cancelled', (page: Page) =>
      page.$eval('#hold', (b) => b.dispatchEvent(new PointerEvent('pointercancel', { pointerId: 1, bubbles: true })))],
  ])('resets and sends nothing when %s', async (_name, interrupt) => {
    const page = await overlay();
    await pressHold(page);
    await advance(page, 1400);
    await interrupt(page);
    expect(await holdState(page)).toMatchObject({ holding: 'false', done: null, progress: '0', label: 'Hold to unlock' });
    // Whatever the pointer does next without a new press, the hold does not resume.
    await advance(page, 3000);
    await page.mouse.up();
    expect(await holdState(page)).toMatchObject({ holding: 'false', progress: '0' });
    expect(await unlocks(page)).toBe(0);
  });

  it('never unlocks from the keyboard, however long a key is held', async () => {
    const page = await overlay();
    await page.focus('#hold');
    for (const key of ['Space', 'Enter']) {
      await page.keyboard.down(key);
      await advance(page, 3000);
      await page.keyboard.up(key);
    }
    await page.keyboard.press('Enter');
    expect(await holdState(page)).toMatchObject({ holding: null, done: null });
    expect(await unlocks(page)).toBe(0);
  });
});

describe('overlay page', () => {
  it('shows the dash clock until the first timed state, then follows the lock-state events', async () => {
    const page = await overlay();
    expect(await page.$$eval('#escape-keys kbd', (keys) => keys.map((k) => k.textContent))).toEqual(['Ctrl', 'Alt', 'U']);
    expect(await page.textContent('#time')).toBe('\u2013:\u2013\u2013');

    // [state, clock, caution, the bar's share]
    const cases: [LockState, string, boolean, number][] = [
      [locked(102_000), '1:42', false, 0.85],
      [locked(10_001), '0:11', false, 10_001 / 120_000],
      [locked(10_000), '0:10', true, 10_000 / 120_000],
      [locked(0), '0:00', true, 0],
      [locked(150_000), '2:30', false, 1],
    ];
    for (const [state, clock, caution, share] of cases) {
      await fakeEmit(page, 'lock-state', state);
      const seen = await page.evaluate(() => ({
        clock: document.getElementById('time')!.textContent,
        caution: document.getElementById('countdown')!.classList.contains('qk-overlay__timer--caution'),
        bar: Number(/scaleX\(([^)]+)\)/.exec(document.getElementById('bar')!.style.transform)?.[1]),
        countdown: !document.getElementById('countdown')!.hidden,
        forever: !document.getElementById('forever')!.hidden,
      }));
      expect(seen, `remainingMs ${state.remainingMs}`).toMatchObject({ clock, caution, countdown: true, forever: false });
      expect(seen.bar).toBeCloseTo(share, 3);
    }

    // Arming and idle states change nothing while the program is there.
    for (const phase of ['arming', 'idle'] as const) {
      await fakeEmit(page, 'lock-state', { ...locked(null, null), phase, armingMsLeft: 2000 });
      expect(await page.textContent('#time')).toBe('2:30');
    }
    expect(new URL(page.url()).pathname).toBe('/overlay.html');

    // A lock without a timer: the words take the clock's place.
    await fakeEmit(page, 'lock-state', locked(null, null));
    expect(await page.isVisible('#countdown')).toBe(false);
    expect(await page.textContent('#forever')).toBe("Unlock when you're done");
    expect(await page.isVisible('#forever')).toBe(true);
    await fakeEmit(page, 'lock-state', locked(30_000));
    expect(await page.isVisible('#countdown')).toBe(true);
    expect(await page.isVisible('#forever')).toBe(false);
  });

  it('rewrites the time for assistive technology every ten seconds, and every second at the end', async () => {
    const page = await overlay();
    const label = () => page.getAttribute('#countdown', 'aria-label');
    expect(await label()).toBe('Time left');
    const ticks: [number, string][] = [
      [102_000, '1:42 left'],
      [101_800, '1:42 left'],
      [100_200, '1:42 left'],
      [99_800, '1:40 left'],
      [90_200, '1:40 left'],
      [89_800, '1:30 left'],
      [10_200, '0:11 left'],
      [9_800, '0:10 left'],
      [9_600, '0:10 left'],
      [8_800, '0:09 left'],
      [0, '0:00 left'],
    ];
    for (const [remaining, expected] of ticks) {
      await fakeEmit(page, 'lock-state', locked(remaining));
      expect(await label(), `remainingMs ${remaining}`).toBe(expected);
    }
    // The words of a lock without a timer never rewrite it.
    await fakeEmit(page, 'lock-state', locked(null, null));
    expect(await label()).toBe('0:00 left');
  });

  it('keeps the six newest keys ignored, the newest in clay for a moment', async () => {
    const page = await overlay();
    const labels = ['A', 'Tab', 'space', '\u23ce', '\u00b7', 'Esc', 'B'];
    for (const label of labels) await fakeEmit(page, 'key-swallowed', { label });
    const keys = () =>
      page.$$eval('#keys .qk-key', (spans) =>
        spans.map((s) => [s.textContent, [...s.classList].filter((c) => c !== 'qk-key').sort().join(' ')]),
      );
    expect(await keys()).toEqual([
      ['Tab', 'qk-key--fresh qk-key--wide'],
      ['space', 'qk-key--fresh qk-key--space'],
      ['\u23ce', 'qk-key--fresh'],
      ['\u00b7', 'qk-key--fresh'],
      ['Esc', 'qk-key--fresh qk-key--wide'],
      ['B', 'qk-key--fresh'],
    ]);
    await advance(page, 700);
    expect((await keys()).map(([, classes]) => classes)).toEqual(['qk-key--wide', 'qk-key--space', '', '', 'qk-key--wide', '']);
    // Plain text fading with age: the newest fully, the oldest of six at 0.16.
    const opacities = () => page.$$eval('#keys .qk-key', (spans) => spans.map((s) => Number(getComputedStyle(s).opacity)));
    await expect.poll(opacities).toEqual([0.16, 0.24, 0.36, 0.52, 0.72, 1]);
  });

  it('hides the keys and ignores them when the user turned "Show the keys you press" off', async () => {
    const page = await overlay({ settings: { showKeys: false } });
    await fakeEmit(page, 'key-swallowed', { label: 'A' });
    expect(await page.isVisible('#keys')).toBe(false);
    expect(await page.locator('#keys .qk-key').count()).toBe(0);
  });

  it('keeps the hold button working when the start-up stops at a failing call', async () => {
    const { page } = await openPage(context, 'overlay.html', {
      clock: true,
      fake: { answers: { permissions: { reject: 'permissions are not available' } } },
    });
    await expect.poll(async () => (await fakeCallsOf(page, 'permissions')).length).toBe(1);
    await pressHold(page);
    await advance(page, 1600);
    await expect.poll(() => unlocks(page)).toBe(1);
    expect(await page.locator('#escape-keys kbd').count()).toBe(0);
    // The page never subscribed, so later states do not reach it.
    await fakeEmit(page, 'lock-state', locked(60_000));
    expect(await page.textContent('#time')).toBe('\u2013:\u2013\u2013');
    expect((await fakeCallsOf(page, 'get_state')).length).toBe(0);
  });

  it('without the program, goes back to the panel when the simulated lock ends', async () => {
    const { page, problems } = await openPage(context, 'overlay.html', {
      fake: false,
      init: [`localStorage.setItem('quellkey.sim.v1', JSON.stringify({ totalMs: null, lockedAt: Date.now() }))`],
    });
    await expect.poll(() => page.isVisible('#forever')).toBe(true);
    await page.keyboard.press('Control+Alt+KeyU');
    await page.waitForURL(/\/index\.html$/);
    expect(problems).toEqual([]);
  });

  it.each(['light', 'dark'] as const)('looks right in the %s theme', async (scheme) => {
    await context.close();
    context = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: scheme });
    const page = await overlay();
    await page.evaluate(() => document.fonts.ready);
    await fakeEmit(page, 'lock-state', locked(102_000));
    for (const label of ['Q', 'U', 'E', 'L', 'space', 'K']) await fakeEmit(page, 'key-swallowed', { label });
    await pressHold(page);
    await advance(page, 1000); // two thirds of a hold
    await settle(page);
    await shoot(page, `overlay-${scheme}`);
    await page.mouse.up();
    await fakeEmit(page, 'lock-state', locked(8000));
    await advance(page, 1000);
    await settle(page);
    await shoot(page, `overlay-${scheme}-caution`);
    // The label over the unfilled part keeps the button's own colour, and under the fill the on-fill one.
    const colours = await page.evaluate(() => {
      const face = document.querySelector('#hold .qk-hold__face')!;
      return { label: getComputedStyle(document.getElementById('hold-label')!).color, face: getComputedStyle(face).color };
    });
    const tokens = await page.evaluate(() => {
      const probe = document.createElement('span');
      document.body.append(probe);
      const read = (v: string) => ((probe.style.color = `var(${v})`), getComputedStyle(probe).color);
      return { ink: read('--ink'), onSeal: read('--on-seal') };
    });
    expect(colours).toEqual({ label: tokens.ink, face: tokens.onSeal });
  });
});
