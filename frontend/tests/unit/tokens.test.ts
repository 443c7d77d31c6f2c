import { describe, expect, it } from 'vitest';
import { buildTokenCss, DESIGN_TOKENS, installDesignTokens, timingMs, type DesignTokens } from '../../src/tokens';

/** The declarations of the block that a selector opens, as a name -> value map. */
function block(css: string, selector: string): Map<string, string> {
  const start = css.indexOf(`${selector} {\n`);
  expect(start, `block ${selector}`).toBeGreaterThanOrEqual(0);
  const body = css.slice(start + selector.length + 3, css.indexOf('\n}', start));
  return new Map(
    body.split('\n').map((line) => {
      const m = /^ {2}([\w-]+): (.*);$/.exec(line);
      expect(m, `declaration line "${line}"`).not.toBeNull();
      return [m![1]!, m![2]!] as [string, string];
    }),
  );
}

const css = buildTokenCss();
const light = block(css, ':root, [data-theme="light"]');
const dark = block(css, '[data-theme="dark"]');
const prefersDark = block(css, ':root:not([data-theme="light"])');

describe('token CSS', () => {
  it('writes every colour and shadow token in each theme block', () => {
    const themed = [...DESIGN_TOKENS.color.tokens, ...DESIGN_TOKENS.shadow.tokens].map((t) => `--${t.name}`);
    for (const b of [light, dark, prefersDark]) expect([...b.keys()].filter((k) => k.startsWith('--'))).toEqual(themed);
    expect(DESIGN_TOKENS.color.tokens).toHaveLength(41);
  });

  it.each([
    ['--surface', '#f7f3ed', '#15120f'],
    ['--seal', '#b4532a', '#f08a5d'],
    ['--on-seal', '#ffffff', '#2b0e02'],
    ['--glass-front-1', 'rgba(246,240,233,0.62)', 'rgba(255,255,255,0.30)'],
    ['--material-control', '#ffffff', 'rgba(255,255,255,0.24)'],
    ['--glass-edge', '#ffffff', '#ffffff'],
    ['--key-down', 'none', 'none'],
    ['--key-rest', '0 2px 0 #c9bcac', '0 2px 0 #0a0806'],
    ['--focus-ring', 'var(--ink)', 'var(--ink)'],
  ])('%s is %s in light and %s in dark', (name, lightValue, darkValue) => {
    expect(light.get(name)).toBe(lightValue);
    expect(dark.get(name)).toBe(darkValue);
    expect(prefersDark.get(name)).toBe(darkValue);
  });

  it('marks the dark blocks as a dark colour scheme and puts the preference block in a media query', () => {
    expect(dark.get('color-scheme')).toBe('dark');
    expect(prefersDark.get('color-scheme')).toBe('dark');
    expect(light.has('color-scheme')).toBe(false);
    expect(css).toContain('@media (prefers-color-scheme: dark) {\n:root:not([data-theme="light"]) {');
  });

  it('puts spacing, radius, timing and the font stacks on the root once', () => {
    const root = block(css, ':root');
    expect(Object.fromEntries(root)).toMatchObject({
      '--space-1': '4px',
      '--space-12': '48px',
      '--radius-key': '7px',
      '--radius-pill': '999px',
      '--arm-delay': '3s',
      '--hold-to-unlock': '1500ms',
      '--motion-slow': '240ms',
      '--font-display': '"Bricolage Grotesque Variable", "Bricolage Grotesque", "Segoe UI", system-ui, sans-serif',
      '--font-sans': '"Instrument Sans Variable", "Instrument Sans", "Segoe UI", system-ui, -apple-system, sans-serif',
      '--font-mono': '"JetBrains Mono", ui-monospace, "SF Mono", Consolas, monospace',
      '--font-ui':
        '"Onest Variable", Onest, -apple-system, BlinkMacSystemFont, "Segoe UI Variable Text", "Segoe UI", system-ui, Ubuntu, Cantarell, sans-serif',
    });
    expect(root.has('--surface')).toBe(false);
  });

  it('writes one line per type class, letter spacing only where the style has one', () => {
    const lines = css.split('\n').filter((l) => l.startsWith('.'));
    expect(lines).toEqual([
      '.title-lg { font-family: var(--font-display); font-size: 32px; line-height: 36px; font-weight: 750; letter-spacing: -0.02em; }',
      '.title { font-family: var(--font-display); font-size: 22px; line-height: 28px; font-weight: 700; letter-spacing: -0.01em; }',
      '.body { font-family: var(--font-sans); font-size: 15px; line-height: 22px; font-weight: 400; }',
      '.body-strong { font-family: var(--font-sans); font-size: 15px; line-height: 22px; font-weight: 600; }',
      '.label { font-family: var(--font-sans); font-size: 13px; line-height: 18px; font-weight: 500; }',
      '.caption { font-family: var(--font-sans); font-size: 12px; line-height: 16px; font-weight: 400; }',
      '.eyebrow { font-family: var(--font-sans); font-size: 11px; line-height: 14px; font-weight: 600; letter-spacing: 0.08em; }',
      '.timer { font-family: var(--font-mono); font-size: 72px; line-height: 72px; font-weight: 600; letter-spacing: -0.03em; }',
      '.keycap { font-family: var(--font-mono); font-size: 13px; line-height: 16px; font-weight: 500; }',
    ]);
  });

  it('takes the first theme for a missing theme entry and has no preference block without a dark theme', () => {
    const record: DesignTokens = {
      ...DESIGN_TOKENS,
      color: {
        themes: [
          { id: 'day', name: 'Day' },
          { id: 'dusk', name: 'Dusk' },
        ],
        tokens: [
          { name: 'a', value: { day: '#111' }, usage: '' },
          { name: 'b', value: '{a}', usage: '' },
        ],
      },
      shadow: { tokens: [] },
    };
    const out = buildTokenCss(record);
    expect(Object.fromEntries(block(out, '[data-theme="dusk"]'))).toEqual({ '--a': '#111', '--b': 'var(--a)' });
    expect(out).not.toContain('@media');
  });
});

describe('installDesignTokens', () => {
  it('puts the token style element in front of the page\'s own style sheets', () => {
    document.head.innerHTML = '<meta charset="utf-8"><style id="page-sheet">body { margin: 0 }</style>';
    installDesignTokens();
    const first = document.head.firstElementChild as HTMLStyleElement;
    expect(first.tagName).toBe('STYLE');
    expect(first.dataset.source).toBe('design-system/project/tokens.json');
    expect(first.textContent).toBe(css);
  });
});

describe('timingMs', () => {
  it.each([
    ['arm-delay', 3000],
    ['hold-to-unlock', 1500],
    ['caution-window', 10000],
    ['motion-fast', 120],
    ['motion-slow', 240],
  ])('%s is %d ms', (name, ms) => {
    expect(timingMs(name)).toBe(ms);
  });

  it('refuses a name that is not a timing token, and one whose value is not a single text', () => {
    expect(() => timingMs('surface')).toThrow(new Error('Unknown timing token surface'));
    const record = { ...DESIGN_TOKENS, timing: { note: '', tokens: [{ name: 'odd', value: { light: '1s' }, usage: '' }] } };
    expect(() => timingMs('odd', record)).toThrow(new Error('Unknown timing token odd'));
  });

  it('trims the value before reading it', () => {
    const record = { ...DESIGN_TOKENS, timing: { note: '', tokens: [{ name: 'pad', value: ' 2.5s ', usage: '' }] } };
    expect(timingMs('pad', record)).toBe(2500);
  });
});
