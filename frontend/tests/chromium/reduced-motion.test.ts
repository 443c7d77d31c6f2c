// Under a reduced-motion preference the lock pages and the tour show their changes at once: no
// fades, slides, drops or loops; the tour's steps only cross-fade.
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, expect, it } from 'vitest';
import { launch } from './browser';
import { fakeEmit, fakeListened } from './fake-native';
import { openPage } from './pages';

let browser: Browser;
let context: BrowserContext;

beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});
beforeEach(async () => {
  context = await browser.newContext({ reducedMotion: 'reduce', viewport: { width: 520, height: 680 } });
});
afterEach(async () => {
  await context.close();
});

/**
 * Notes each animation and transition as it starts, from before the page's own scripts run, as
 * "animation name" or "transition property": a short one may have played out before the test looks.
 */
const RECORD_MOTIONS = `(() => {
  window.__motions = [];
  const note = (e) => window.__motions.push(e.type === 'transitionrun' ? 'transition ' + e.propertyName : 'animation ' + e.animationName);
  document.addEventListener('transitionrun', note, true);
  document.addEventListener('animationstart', note, true);
})();`;

/** Every animation and transition started so far or running now, as RECORD_MOTIONS names them. */
const motions = (page: Page) =>
  page.evaluate(async () => {
    // What the last changes started is announced with the next frame's animation events.
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const running = document
      .getAnimations()
      .filter((a) => a.playState === 'running')
      .map((a) => (a instanceof CSSTransition ? `transition ${a.transitionProperty}` : `animation ${(a as CSSAnimation).animationName}`));
    return [...new Set([...(window as unknown as { __motions: string[] }).__motions, ...running])];
  });

const locked = { phase: 'locked', armingMsLeft: null, remainingMs: 60_000, totalMs: 120_000, keysIgnored: 0, error: null };

it.each([
  [
    'overlay.html',
    async (page: Page) => {
      await fakeEmit(page, 'lock-state', locked);
      await fakeEmit(page, 'lock-state', { ...locked, remainingMs: 30_000 });
      await fakeEmit(page, 'key-swallowed', { label: 'A' });
      await page.hover('#hold');
    },
    [],
  ],
  [
    'island.html',
    async (page: Page) => {
      await fakeEmit(page, 'lock-state', { ...locked, phase: 'arming', armingMsLeft: 2000 });
      await fakeEmit(page, 'lock-state', locked);
      await fakeEmit(page, 'lock-state', { ...locked, remainingMs: 30_000 });
    },
    [],
  ],
  [
    'welcome.html',
    async (page: Page) => {
      await page.waitForSelector('.wl[data-live="true"]');
      await page.click('#next');
    },
    ['transition opacity', 'transition visibility'],
  ],
])('%s shows its changes without motion', async (path, act, allowed) => {
  const { page, problems } = await openPage(context, path, { init: [RECORD_MOTIONS] });
  if (path !== 'welcome.html') await expect.poll(() => fakeListened(page)).toContain('key-swallowed');
  await act(page);
  for (const motion of await motions(page)) expect(allowed).toContain(motion);
  expect(problems).toEqual([]);
});
