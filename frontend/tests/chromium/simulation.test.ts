// The in-browser lock shared by several pages of one origin, driven through the pages' own bridge.
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, inject, it } from 'vitest';
import type { LockState } from '../../src/types';
import { launch } from './browser';

let browser: Browser;
let context: BrowserContext;
const origin = inject('sourceUrl');

beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});
beforeEach(async () => {
  context = await browser.newContext(); // fresh storage and channel for every test
});
afterEach(async () => {
  await context.close();
});

async function open(path: string): Promise<Page> {
  const page = await context.newPage();
  await page.goto(`${origin}/${path}`);
  await shared(page, 'return true');
  return page;
}

/**
 * Runs a function body inside the page with the page's own shared module in scope (the same module
 * instance the page script loaded), as `bridge` and `simulatedBackend`.
 */
function shared<T = unknown>(page: Page, body: string): Promise<T> {
  return page.evaluate(`(async () => {
    const { bridge, simulatedBackend } = await import('/src/settings.ts');
    ${body}
  })()`) as Promise<T>;
}

const state = (page: Page) => shared<LockState>(page, 'return bridge.getState()');
const phase = async (page: Page) => (await state(page)).phase;
const stored = (page: Page) => page.evaluate(() => localStorage.getItem('quellkey.sim.v1'));
const start = (page: Page, durationSecs: number | null, armDelayMs: number) =>
  shared<LockState>(page, `return bridge.startLock(${JSON.stringify({ durationSecs, armDelayMs, deviceIds: [], coverScreen: false })})`);

/** Records, in the page, the phase of every state and the label of every key the bridge reports. */
const record = (page: Page) =>
  shared(page, `
    window.seen = { phases: [], keys: [] };
    await bridge.onState((s) => window.seen.phases.push(s.phase));
    await bridge.onKeySwallowed((label) => window.seen.keys.push(label));
  `);
const seen = (page: Page) => page.evaluate(() => (window as unknown as { seen: { phases: string[]; keys: string[] } }).seen);

/** Closes every page but one (the overlay windows the simulation opened drive the lock too). */
async function closeOthers(keep: Page): Promise<void> {
  for (const p of context.pages()) if (p !== keep) await p.close();
}

/** Presses a key and tells whether anything prevented its default action. */
async function pressPrevented(page: Page, key: string): Promise<boolean> {
  await page.evaluate(() => {
    const w = window as unknown as { lastPrevented?: boolean; probe?: boolean };
    if (!w.probe) addEventListener('keydown', (e) => (w.lastPrevented = e.defaultPrevented));
    w.probe = true;
  });
  await page.keyboard.press(key);
  return page.evaluate(() => (window as unknown as { lastPrevented: boolean }).lastPrevented);
}

describe('simulated lock across pages', () => {
  it('a second page follows the lock, the overlay opens when it engages, and the chord ends it everywhere', async () => {
    // The lock's time moves only when the test says, on every page of the context: the time left
    // a page is told is the lock's own, however long the test takes to look.
    await context.clock.install();
    await context.clock.pauseAt(Date.now() + 1000);
    const panel = await open('index.html');
    const tour = await open('welcome.html');
    await record(tour);

    // Not locked: the chord is left to the page.
    expect(await pressPrevented(tour, 'Control+Alt+KeyU')).toBe(false);

    const overlayOpens = context.waitForEvent('page');
    const arming = await start(panel, 60, 600);
    expect(arming).toEqual({ phase: 'arming', armingMsLeft: 600, remainingMs: null, totalMs: 60000, keysIgnored: 0, error: null });
    await context.clock.runFor(600);

    const overlay = await overlayOpens;
    await overlay.waitForLoadState();
    expect(new URL(overlay.url()).pathname).toBe('/overlay.html');
    expect(await overlay.evaluate(() => window.name)).toBe('quellkey-overlay');

    await expect.poll(() => phase(tour)).toBe('locked');
    expect((await seen(tour)).phases).toEqual(expect.arrayContaining(['arming', 'locked']));
    const followed = await state(tour);
    expect(followed.totalMs).toBe(60000);
    expect(followed.remainingMs).toBeGreaterThan(55000);
    expect(JSON.parse((await stored(panel))!)).toMatchObject({ totalMs: 60000 });

    // The overlay picked the lock up from the record and reports the keys typed into it.
    await shared(overlay, 'return true');
    expect(await phase(overlay)).toBe('locked');
    await record(overlay);
    expect(await pressPrevented(overlay, 'q')).toBe(true);
    await overlay.keyboard.press('Enter');
    await overlay.keyboard.press('Space');
    await overlay.keyboard.press('Shift');
    expect((await seen(overlay)).keys).toEqual(['Q', '\u23ce', 'space', '\u00b7']);

    // The chord, in the page that only follows, ends the lock on every page.
    expect(await pressPrevented(tour, 'Control+Alt+KeyU')).toBe(true);
    for (const page of [tour, panel, overlay]) await expect.poll(() => phase(page)).toBe('idle');
    expect(await state(panel)).toEqual({ phase: 'idle', armingMsLeft: null, remainingMs: null, totalMs: null, keysIgnored: 0, error: null });
    expect(await stored(panel)).toBeNull();
    expect(await pressPrevented(panel, 'a')).toBe(false);
  });

  it('ends a timed lock on every page when its time is up', async () => {
    const panel = await open('index.html');
    const tour = await open('welcome.html');
    await record(tour);
    const overlayOpens = context.waitForEvent('page');
    await start(panel, 1, 0);
    // The one-second lock is too short to be sure of catching it by polling on a busy machine: wait
    // for its end, then read what the page was told along the way. The tour is idle before the lock
    // reaches it, so its wait is for the last state it was told, which only the lock's end makes idle.
    await expect.poll(async () => (await seen(tour)).phases.at(-1), { timeout: 10_000 }).toBe('idle');
    expect(await phase(tour)).toBe('idle');
    // The panel's page is in the background, where Chromium may hold its timers back.
    await expect.poll(() => phase(panel), { timeout: 10_000 }).toBe('idle');
    const phases = (await seen(tour)).phases;
    expect(phases).toEqual(expect.arrayContaining(['locked', 'idle']));
    expect(phases.at(-1)).toBe('idle');
    expect(await stored(panel)).toBeNull();
    // The overlay opened as the lock engaged, however late its window came on a busy machine; it
    // too ends idle. (A context closed while a page still opens in it can wait for ever.)
    const overlay = await overlayOpens;
    await overlay.waitForLoadState();
    await expect.poll(() => phase(overlay), { timeout: 10_000 }).toBe('idle');
  });

  it('resumes a lock after a reload, with the time left, and loses one that was still arming', async () => {
    const panel = await open('index.html');
    // The lock opens the overlay window as it engages, which drives the lock too: it is closed
    // before the reload, once it is there (it may come after the panel is seen locked).
    let overlayOpens = context.waitForEvent('page');
    await start(panel, 120, 0);
    await expect.poll(() => phase(panel)).toBe('locked');
    await overlayOpens;
    await closeOthers(panel);
    await panel.reload();
    const resumed = await state(panel);
    expect(resumed).toMatchObject({ phase: 'locked', totalMs: 120000, armingMsLeft: null, keysIgnored: 0, error: null });
    expect(resumed.remainingMs).toBeGreaterThan(60000);
    expect(resumed.remainingMs).toBeLessThanOrEqual(120000);
    await expect.poll(async () => (await state(panel)).remainingMs!).toBeLessThan(resumed.remainingMs!);

    // A lock without end is picked up however long ago it began. The lock before it is locked
    // too: the wait is for the new lock's own state, one without end.
    overlayOpens = context.waitForEvent('page');
    await start(panel, null, 0);
    await expect.poll(() => state(panel)).toMatchObject({ phase: 'locked', totalMs: null, remainingMs: null });
    await overlayOpens;
    await panel.reload();
    expect(await state(panel)).toMatchObject({ phase: 'locked', totalMs: null, remainingMs: null });

    // Nothing is stored while arming, so a reload drops an arming lock (once no other page drives it).
    await closeOthers(panel);
    await start(panel, 30, 60000);
    await panel.reload();
    expect(await phase(panel)).toBe('idle');
  });

  it('cancels an arming lock on every page with unlock', async () => {
    const panel = await open('index.html');
    const island = await open('island.html');
    await start(panel, 30, 60000);
    await expect.poll(() => phase(island)).toBe('arming');
    await shared(island, 'return bridge.unlock()');
    for (const page of [island, panel]) await expect.poll(() => phase(page)).toBe('idle');
    expect(context.pages()).toHaveLength(2);
  });
});
