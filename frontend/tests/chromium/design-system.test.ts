import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, inject, it } from 'vitest';
import { launch } from './browser';

const shots = fileURLToPath(new URL('../../test-results/', import.meta.url));
let browser: Browser;
let page: Page;
const problems: string[] = [];

beforeAll(async () => {
  mkdirSync(shots, { recursive: true });
  browser = await launch();
  page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
  await page.goto(`${inject('sourceUrl')}/tests/harness/design-system.html`);
  await page.waitForSelector('body[data-ready="true"]');
  await page.evaluate(() => document.fonts.ready);
});

afterAll(async () => {
  await browser?.close();
});

const rootValue = (name: string) =>
  page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);

const setTheme = (theme: string | null) =>
  page.evaluate((t) => {
    if (t === null) delete document.documentElement.dataset.theme;
    else document.documentElement.dataset.theme = t;
  }, theme);

describe('design-system sheet', () => {
  it('shows all sixteen icons, each with identifiers of its own', async () => {
    const icons = await page.$$eval('.ds__icons .qk-glass', (svgs) =>
      svgs.map((svg) => {
        const box = svg.getBoundingClientRect();
        return { w: box.width, h: box.height, ids: [...svg.querySelectorAll('[id]')].map((e) => e.id) };
      }),
    );
    expect(icons).toHaveLength(16);
    for (const icon of icons) expect([icon.w, icon.h]).toEqual([32, 32]);
    const ids = icons.flatMap((i) => i.ids);
    expect(new Set(ids).size).toBe(ids.length);
  });

  it('draws type in the bundled faces', async () => {
    const faces = await page.evaluate(() =>
      [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family} ${f.weight}`),
    );
    for (const face of [
      'Bricolage Grotesque Variable 200 800',
      'Instrument Sans Variable 400 700',
      'JetBrains Mono 500',
      'JetBrains Mono 600',
    ]) {
      expect(faces).toContain(face);
    }
  });

  it('follows the system preference without a theme attribute, and a theme attribute over it', async () => {
    await page.emulateMedia({ colorScheme: 'dark' });
    await setTheme(null);
    expect(await rootValue('--surface')).toBe('#15120f');
    expect(await page.evaluate(() => getComputedStyle(document.body).colorScheme)).toBe('dark');
    await setTheme('light');
    expect(await rootValue('--surface')).toBe('#f7f3ed');
    await page.emulateMedia({ colorScheme: 'light' });
    await setTheme(null);
    expect(await rootValue('--surface')).toBe('#f7f3ed');
    await setTheme('dark');
    expect(await rootValue('--surface')).toBe('#15120f');
  });

  it('rings every kind of control reached with the keyboard, and no button focused by the mouse', async () => {
    await page.emulateMedia({ colorScheme: 'light' });
    await setTheme('light');
    const kinds = ['.qk-btn', '.qk-hold', '.qk-seg button', '.qk-switch', '.qk-device', '.qk-pill', '.qk-range'];
    // Tabs through the sheet from its top and notes the outline of the first control of each kind.
    const rings = new Map<string, { style: string; width: string; color: string; offset: string; radius: string }>();
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    for (let i = 0; i < 60 && rings.size < kinds.length; i++) {
      await page.keyboard.press('Tab');
      const focused = await page.evaluate((selectors) => {
        const el = document.activeElement;
        const kind = el && selectors.find((s) => el.matches(s));
        if (!el || !kind) return null;
        const css = getComputedStyle(el);
        return {
          kind,
          ring: { style: css.outlineStyle, width: css.outlineWidth, color: css.outlineColor, offset: css.outlineOffset, radius: css.borderRadius },
        };
      }, kinds);
      if (focused && !rings.has(focused.kind)) rings.set(focused.kind, focused.ring);
    }
    const ink = 'rgb(35, 28, 22)'; // the focus-ring token is the theme's ink
    for (const kind of kinds) {
      const ring = { style: 'solid', width: '2px', color: ink, offset: kind === '.qk-range' ? '3px' : '2px' };
      expect(rings.get(kind), kind).toMatchObject(ring);
    }
    expect(rings.get('.qk-range')!.radius).toBe('4px');

    // The ring on the control focused last follows the theme's ink.
    await setTheme('dark');
    expect(await page.evaluate(() => getComputedStyle(document.activeElement!).outlineColor)).toBe('rgb(241, 233, 224)');

    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    const button = page.locator('.qk-btn').first();
    await button.click();
    expect(await button.evaluate((el) => [el === document.activeElement, getComputedStyle(el).outlineStyle])).toEqual([true, 'none']);
    // Leave the sheet as it was for the photographs: nothing focused, nothing hovered.
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.mouse.move(0, 0);
  });

  it.each([
    ['light', '#7a5200'],
    ['dark', '#f7cf6b'],
  ])("tints an attention card's icon box with amber and draws its icon in amber ink, readable in the %s theme", async (theme, ink) => {
    await setTheme(theme);
    const look = await page.evaluate(() => {
      const parse = (c: string): number[] => {
        const srgb = c.match(/color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)(?: \/ ([\d.e-]+))?\)/);
        if (srgb) return [Number(srgb[1]) * 255, Number(srgb[2]) * 255, Number(srgb[3]) * 255, srgb[4] === undefined ? 1 : Number(srgb[4])];
        const [r, g, b, a] = c.match(/[\d.]+/g)!.map(Number);
        return [r!, g!, b!, a ?? 1];
      };
      const card = document.querySelector('.qk-perm--attention')!;
      const box = card.querySelector('.qk-perm__icon')!;
      const under = parse(getComputedStyle(card).backgroundColor);
      const [r, g, b, a] = parse(getComputedStyle(box).backgroundColor);
      const over = [r!, g!, b!].map((v, i) => v * a! + under[i]! * (1 - a!));
      const ink = parse(getComputedStyle(box).color);
      const luminance = (c: number[]) =>
        c.slice(0, 3).map((v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
          .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i]!, 0);
      const [light, dark] = [luminance(over), luminance(ink)].sort((x, y) => y - x);
      const hex = (c: number[]) => `#${c.slice(0, 3).map((v) => Math.round(v).toString(16).padStart(2, '0')).join('')}`;
      return { tint: a, ink: hex(ink), contrast: (light! + 0.05) / (dark! + 0.05) };
    });
    expect(look.tint).toBeCloseTo(0.3, 2);
    expect(look.ink).toBe(ink);
    // Graphics need 3:1 against what they sit on.
    expect(look.contrast).toBeGreaterThanOrEqual(3);
  });

  it.each(['light', 'dark'])('is photographed in the %s theme', async (theme) => {
    await page.emulateMedia({ colorScheme: theme as 'light' | 'dark', reducedMotion: 'reduce' });
    await setTheme(theme);
    const focusRing = await page.evaluate(() => {
      const probe = document.createElement('span');
      probe.style.color = 'var(--focus-ring)';
      document.body.append(probe);
      const color = getComputedStyle(probe).color;
      probe.remove();
      return color;
    });
    expect(focusRing).toBe(theme === 'light' ? 'rgb(35, 28, 22)' : 'rgb(241, 233, 224)');
    await page.screenshot({ path: `${shots}design-system-${theme}.png`, fullPage: true });
  });

  it('logs no error', () => {
    expect(problems).toEqual([]);
  });
});
