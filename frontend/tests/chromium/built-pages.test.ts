// The built pages as the program serves them: from one origin, under its content security policy.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, inject, it } from 'vitest';
import { launch } from './browser';
import { CONTENT_SECURITY_POLICY } from './servers';

const dist = fileURLToPath(new URL('../../dist/', import.meta.url));
const origin = inject('distUrl');
let browser: Browser;
let context: BrowserContext;

interface Visit {
  page: Page;
  problems: string[];
  requests: string[];
}

async function visit(path: string): Promise<Visit> {
  const page = await context.newPage();
  const problems: string[] = [];
  const requests: string[] = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  // Chromium asks every origin for /favicon.ico; the pages name no icon, so that one miss is expected.
  page.on('console', (m) => m.type() === 'error' && !m.text().startsWith('Failed to load resource') && problems.push(`console: ${m.text()}`));
  page.on('response', (r) => r.status() >= 400 && new URL(r.url()).pathname !== '/favicon.ico' && problems.push(`${r.status()}: ${r.url()}`));
  page.on('request', (r) => requests.push(r.url()));
  page.on('requestfailed', (r) => problems.push(`failed: ${r.url()}`));
  await page.addInitScript(() =>
    document.addEventListener('securitypolicyviolation', (e) => console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`)),
  );
  const response = await page.goto(`${origin}/${path}`);
  expect(response?.headers()['content-security-policy']).toBe(CONTENT_SECURITY_POLICY);
  await page.evaluate(() => document.fonts.ready);
  return { page, problems, requests };
}

beforeAll(async () => {
  browser = await launch();
  context = await browser.newContext();
});
afterAll(async () => {
  await browser?.close();
});

describe('built pages', () => {
  it.each([
    ['index.html', 'Quellkey', '#f7f3ed', true],
    ['overlay.html', 'Quellkey: keyboard locked', '#f7f3ed', true],
    // The island's window is transparent around the bar: its page paints no background of its own.
    ['island.html', 'Quellkey', '#15120f', false],
    ['welcome.html', 'Welcome to Quellkey', '#f7f3ed', true],
  ])('%s loads under the security policy with its tokens first in the head', async (path, title, surface, painted) => {
    const html = readFileSync(`${dist}${path}`, 'utf8');
    expect(html).not.toMatch(/<script(?![^>]*\bsrc=)[^>]*>/);
    const { page, problems, requests } = await visit(path);
    expect(await page.title()).toBe(title);
    const head = await page.evaluate(() => {
      const first = document.head.firstElementChild as HTMLElement;
      return { tag: first.tagName, source: first.dataset.source };
    });
    expect(head).toEqual({ tag: 'STYLE', source: 'design-system/project/tokens.json' });
    expect(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--surface').trim())).toBe(surface);
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor) !== 'rgba(0, 0, 0, 0)').toBe(painted);
    for (const url of requests) expect(new URL(url).origin).toBe(origin);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('draws every family from the bundle, the small mono subsets from the style sheet itself', async () => {
    const { page, problems, requests } = await visit('index.html');
    await page.evaluate(() => {
      // latin, latin-ext, cyrillic-ext and vietnamese characters in each family and weight in use
      const text = 'Keyboard Łódź \u0462\u0463 \u1ea1\u1ec7';
      const faces: [string, number[]][] = [
        ['var(--font-display)', [700, 750]],
        ['var(--font-sans)', [400, 600]],
        ['var(--font-ui)', [200, 600]],
        ['var(--font-mono)', [500, 600]],
      ];
      for (const [family, weights] of faces) {
        for (const weight of weights) {
          const p = document.createElement('p');
          p.textContent = text;
          p.style.fontFamily = family;
          p.style.fontWeight = String(weight);
          document.body.append(p);
        }
      }
      // Laid out, the text asks for its faces at once: until then the set still reads "loaded".
      void document.body.offsetHeight;
    });
    await page.waitForFunction(() => document.fonts.status === 'loaded');
    const loaded = await page.evaluate(() =>
      [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family} ${f.weight} ${f.unicodeRange.slice(0, 6)}`),
    );
    for (const family of ['Bricolage Grotesque Variable 200 800', 'Instrument Sans Variable 400 700', 'Onest Variable 100 900']) {
      expect(loaded.filter((f) => f.startsWith(family)).length).toBeGreaterThanOrEqual(2);
    }
    // JetBrains Mono: latin and latin-ext come as files, cyrillic-ext (U+0460) and vietnamese from data URLs.
    for (const weight of [500, 600]) {
      for (const range of ['U+0-FF', 'U+100-', 'U+460-', 'U+102-']) expect(loaded).toContain(`JetBrains Mono ${weight} ${range}`);
    }
    const fontFiles = requests.filter((u) => /\.woff2?$/.test(u)).map((u) => new URL(u).pathname);
    expect(fontFiles.length).toBeGreaterThan(4);
    expect(fontFiles.filter((p) => /jetbrains-mono-(cyrillic-ext|vietnamese)-\d+-normal-[\w-]+\.woff2$/.test(p))).toEqual([]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('runs the simulation in the built code: a stored lock resumes, swallows keys and ends on the chord', async () => {
    // Not on the overlay: it goes back to the panel when the simulated lock ends.
    const { page, problems } = await visit('welcome.html');
    await page.evaluate(() => localStorage.setItem('quellkey.sim.v1', JSON.stringify({ totalMs: null, lockedAt: Date.now() })));
    await page.reload();
    await page.evaluate(() => {
      const w = window as unknown as { prevented: boolean[] };
      w.prevented = [];
      addEventListener('keydown', (e) => w.prevented.push(e.defaultPrevented));
    });
    await page.keyboard.press('a');
    // Ctrl and Alt are swallowed too while locked; U with both held ends the lock.
    await page.keyboard.press('Control+Alt+KeyU');
    await page.keyboard.press('b');
    expect(await page.evaluate(() => (window as unknown as { prevented: boolean[] }).prevented)).toEqual([true, true, true, true, false]);
    expect(await page.evaluate(() => localStorage.getItem('quellkey.sim.v1'))).toBeNull();
    expect(problems).toEqual([]);
    await page.close();
  });
});
