// Opening the built pages for the page tests: under the program's security policy, with the fake
// native runtime (or without it, on the simulation), the page's clock under the test's control,
// and every script error, refused resource or failed request collected.
import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { BrowserContext, Page } from 'playwright-core';
import { inject } from 'vitest';
import { installFakeNative, type FakeNativeOptions } from './fake-native';

export const distOrigin = inject('distUrl');
export const shotsDir = fileURLToPath(new URL('../../test-results/', import.meta.url));

export interface OpenOptions {
  /** The fake native runtime's options; false runs the page on the in-browser simulation. */
  fake?: FakeNativeOptions | false;
  /** Installs the page clock before the page loads (time then moves only when the test says). */
  clock?: boolean;
  /** Scripts run before the page's own, in order (the island window's start-up object, storage). */
  init?: string[];
  /** Settings stored before the page loads, as the panel would have saved them. */
  settings?: Record<string, unknown>;
}

export interface Opened {
  page: Page;
  /** Script errors, refused resources and failed requests seen so far. */
  problems: string[];
}

export async function openPage(context: BrowserContext, path: string, options: OpenOptions = {}): Promise<Opened> {
  const page = await context.newPage();
  const problems: string[] = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    // Chromium asks every origin for /favicon.ico; the pages name no icon, so that one miss is expected.
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) problems.push(`console: ${m.text()}`);
  });
  page.on('response', (r) => {
    if (r.status() >= 400 && new URL(r.url()).pathname !== '/favicon.ico') problems.push(`${r.status()}: ${r.url()}`);
  });
  page.on('requestfailed', (r) => problems.push(`failed: ${r.url()}`));
  await page.addInitScript(() =>
    document.addEventListener('securitypolicyviolation', (e) => console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`)),
  );
  if (options.settings) {
    await page.addInitScript((s) => {
      // Only on the first load: a page that saves and reloads must see its own record.
      if (!sessionStorage.getItem('qk-test-seeded')) {
        localStorage.setItem('quellkey.settings.v1', JSON.stringify(s));
        sessionStorage.setItem('qk-test-seeded', '1');
      }
    }, options.settings);
  }
  for (const script of options.init ?? []) await page.addInitScript(script);
  if (options.fake !== false) await installFakeNative(page, options.fake ?? {});
  if (options.clock) {
    // Installed, the clock still runs with real time; paused, it moves only by advance().
    const start = Date.parse('2025-03-01T09:41:00Z');
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 1000);
  }
  await page.goto(`${distOrigin}/${path}`);
  return { page, problems };
}

/** Saves a screenshot for a person to look at. */
export async function shoot(page: Page, name: string, options: { omitBackground?: boolean } = {}): Promise<void> {
  mkdirSync(shotsDir, { recursive: true });
  await page.screenshot({ path: `${shotsDir}${name}.png`, ...options });
}

/** Runs the page's frames and timers for `ms` of page time. */
export function advance(page: Page, ms: number): Promise<void> {
  return page.clock.runFor(ms);
}

/** Waits until every transition and finite animation of the page has played out (real time). */
export function settle(page: Page): Promise<unknown> {
  return page.waitForFunction(() =>
    document
      .getAnimations()
      .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
      .every((a) => a.playState !== 'running'),
  );
}
