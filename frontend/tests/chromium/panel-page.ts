// Opens the built panel page as the program serves it, against the fake native runtime or against
// the in-browser simulation, and reads back what it shows and sends.
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { expect, inject } from 'vitest';
import { fakeCallsOf, installFakeNative, type FakeNativeOptions } from './fake-native';

const origin = inject('distUrl');

export interface PanelOptions {
  /** The fake Windows runtime and its options; without it the page runs on the simulation. */
  fake?: FakeNativeOptions;
  /** The URL query (the simulation's sample data, shell and material). */
  query?: string;
  /** Defines the panel window's shell global, as the program's initialization script does. */
  panelShell?: boolean;
  /** Defines the material global, as a native back end with a system material would. */
  material?: string;
  /** A settings record stored before the page loads. */
  settings?: Record<string, unknown>;
  colorScheme?: 'light' | 'dark';
  reducedMotion?: 'reduce' | 'no-preference';
  viewport?: { width: number; height: number };
  /** Installs the page clock before the page loads, so a test can move time on by hand. */
  clock?: boolean;
}

export interface PanelPage {
  page: Page;
  context: BrowserContext;
  /** Page errors, console errors and refused resources seen so far. */
  problems: string[];
}

/** Opens index.html in a fresh context (fresh storage) and waits until its start-up has finished. */
export async function openPanel(browser: Browser, options: PanelOptions = {}): Promise<PanelPage> {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 380, height: 900 },
    colorScheme: options.colorScheme ?? 'light',
    reducedMotion: options.reducedMotion ?? 'no-preference',
  });
  const page = await context.newPage();
  const problems: string[] = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  // Chromium asks every origin for /favicon.ico; the page names no icon, so that one miss is expected.
  page.on('console', (m) => m.type() === 'error' && !m.text().startsWith('Failed to load resource') && problems.push(`console: ${m.text()}`));
  page.on('response', (r) => r.status() >= 400 && new URL(r.url()).pathname !== '/favicon.ico' && problems.push(`${r.status()}: ${r.url()}`));
  await page.addInitScript(() =>
    document.addEventListener('securitypolicyviolation', (e) => console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`)),
  );
  await page.addInitScript(recordSounds);
  if (options.settings) {
    await page.addInitScript((s) => {
      if (!sessionStorage.getItem('seeded')) {
        localStorage.setItem('quellkey.settings.v1', JSON.stringify(s));
        sessionStorage.setItem('seeded', '1');
      }
    }, options.settings);
  }
  if (options.fake) await installFakeNative(page, options.fake);
  if (options.panelShell) await page.addInitScript(() => ((window as unknown as { __QK_SHELL: string }).__QK_SHELL = 'panel'));
  if (options.material !== undefined) {
    await page.addInitScript((m) => ((window as unknown as { __QK_MATERIAL: string }).__QK_MATERIAL = m), options.material);
  }
  if (options.clock) await page.clock.install();
  await page.goto(`${origin}/index.html${options.query ?? ''}`);
  await page.waitForSelector('html[data-ready="true"]', { state: 'attached' });
  return { page, context, problems };
}

/**
 * Stands in an offline audio context that reports itself running for the page's own, and notes the
 * fundamental of every bell the sound module strikes: the launch sound strikes C5 and G5, the ping
 * G5 alone.
 */
function recordSounds(): void {
  const w = window as unknown as { bells: number[]; AudioContext: unknown };
  w.bells = [];
  w.AudioContext = function OfflineStandIn() {
    const ctx = new OfflineAudioContext(2, 48000 * 3, 48000);
    Object.defineProperty(ctx, 'state', { get: () => 'running' });
    return ctx;
  };
  const start = OscillatorNode.prototype.start;
  OscillatorNode.prototype.start = function (when?: number) {
    const f = Math.round(this.frequency.value * 100) / 100;
    if (f === 523.25 || f === 783.99) w.bells.push(f);
    return start.call(this, when);
  };
}

/** The sounds the page has played so far, told apart by their bells. */
export async function soundsPlayed(page: Page): Promise<string[]> {
  const bells = await page.evaluate(() => (window as unknown as { bells: number[] }).bells);
  const sounds: string[] = [];
  for (let i = 0; i < bells.length; i++) {
    if (bells[i] === 523.25 && bells[i + 1] === 783.99) {
      sounds.push('launch');
      i++;
    } else if (bells[i] === 783.99) {
      sounds.push('ping');
    } else {
      sounds.push(`bell ${bells[i]}`);
    }
  }
  return sounds;
}

/** The argument objects of every command `cmd` the page has sent. */
export async function argsOf(page: Page, cmd: string): Promise<Record<string, unknown>[]> {
  return (await fakeCallsOf(page, cmd)).map((c) => c.args);
}

/** The visible text of an element, with runs of white space made single. */
export async function textOf(page: Page, selector: string): Promise<string> {
  const text = await page.locator(selector).evaluate((el) => (el as HTMLElement).innerText);
  return text.replace(/\s+/g, ' ').trim();
}

/** The visible texts of every element the selector finds, white space made single. */
export async function textsOf(page: Page, selector: string): Promise<string[]> {
  return (await page.locator(selector).allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim());
}

/** Whether an element is hidden by its own hidden attribute. */
export const isHidden = (page: Page, selector: string) => page.locator(selector).evaluate((el) => (el as HTMLElement).hidden);

/** A lock state as the native side sends it. */
export function lockState(phase: 'idle' | 'arming' | 'locked', fields: Record<string, unknown> = {}) {
  return { phase, armingMsLeft: null, remainingMs: null, totalMs: null, keysIgnored: 0, error: null, ...fields };
}

export async function expectNoProblems(p: PanelPage): Promise<void> {
  expect(p.problems).toEqual([]);
}
