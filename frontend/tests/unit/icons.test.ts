import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ICON_DRAWINGS } from '../../src/icons';

type IconsModule = typeof import('../../src/icons');
let icons: IconsModule;

// The identifier counter is page-wide, so each test starts from a freshly loaded module.
beforeEach(async () => {
  vi.resetModules();
  icons = await import('../../src/icons');
});

function parse(svgText: string): SVGSVGElement {
  const host = document.createElement('div');
  host.innerHTML = svgText;
  expect(host.children).toHaveLength(1);
  return host.firstElementChild as SVGSVGElement;
}

/** Every identifier an icon defines and every identifier it refers to. */
function ids(svg: Element): { defined: string[]; referenced: string[] } {
  const defined = [...svg.querySelectorAll('[id]')].map((e) => e.id);
  const referenced: string[] = [];
  for (const el of [svg, ...svg.querySelectorAll('*')]) {
    for (const attr of el.attributes) {
      for (const m of attr.value.matchAll(/url\(#([^)]+)\)/g)) referenced.push(m[1]!);
      if (attr.name === 'href' || attr.name === 'xlink:href') referenced.push(attr.value.replace(/^#/, ''));
    }
  }
  return { defined, referenced };
}

describe('glassIcon', () => {
  it('gives the first three icons of a page the prefixes qk0-, qk1- and qk2-, the 11th qka-, the 37th qk10-', () => {
    const made = Array.from({ length: 37 }, () => icons.glassIcon('square-lock-02'));
    const prefixOf = (text: string) => /id="(qk[0-9a-z]+-)/.exec(text)![1];
    expect([0, 1, 2, 10, 36].map((i) => prefixOf(made[i]!))).toEqual(['qk0-', 'qk1-', 'qk2-', 'qka-', 'qk10-']);
  });

  it.each(Object.keys(ICON_DRAWINGS))(
    '%s is a ready svg whose references all stay inside it',
    (name) => {
      const text = icons.glassIcon(name);
      expect(text).not.toContain('__UID__');
      expect(text).not.toContain('<!--');
      const svg = parse(text);
      expect(svg.tagName.toLowerCase()).toBe('svg');
      expect(svg.getAttribute('class')).toBe('qk-glass');
      expect(svg.getAttribute('aria-hidden')).toBe('true');
      expect(svg.getAttribute('focusable')).toBe('false');
      const { defined, referenced } = ids(svg);
      expect(defined.length).toBeGreaterThan(0);
      for (const id of defined) expect(id.startsWith('qk0-')).toBe(true);
      for (const ref of referenced) expect(defined).toContain(ref);
    },
  );

  it('keeps two uses of one drawing apart, also across names that share a drawing', () => {
    const a = ids(parse(icons.glassIcon('alert-02')));
    const b = ids(parse(icons.glassIcon('shield-alert')));
    const c = ids(parse(icons.glassIcon('tick-02')));
    const d = ids(parse(icons.glassIcon('shield-check')));
    const all = [...a.defined, ...b.defined, ...c.defined, ...d.defined];
    expect(new Set(all).size).toBe(all.length);
    expect(a.defined.map((id) => id.slice(4))).toEqual(b.defined.map((id) => id.slice(4)));
  });

  it('names the page name and its drawing when the name has no drawing, and uses up no identifier', () => {
    expect(() => icons.glassIcon('rocket-01')).toThrow(new Error('Missing icon rocket-01 (no drawing)'));
    expect(icons.glassIcon('keyboard')).toContain('id="qk0-');
  });
});

describe('glass drawings', () => {
  const files = import.meta.glob<string>('../../design-system/project/assets/IconsGlass/*.svg', {
    query: '?raw',
    import: 'default',
    eager: true,
  });
  const names = Object.keys(files).map((p) => p.slice(p.lastIndexOf('/') + 1, -4));

  it('are the fourteen drawings the icon names use', () => {
    expect(names.sort()).toEqual([...new Set(Object.values(ICON_DRAWINGS))].sort());
    expect(names).toHaveLength(14);
  });

  it.each(Object.entries(files))('%s has the two-layer glass structure', (_, text) => {
    const svg = parse(text.replace(/^\s*<!--[\s\S]*?-->\s*/, ''));
    expect(svg.getAttribute('viewBox')).toBe('0 0 24 24');
    const blur = svg.querySelector('filter feGaussianBlur');
    expect(blur?.getAttribute('stdDeviation')).toBe('2');
    const filter = blur!.parentElement!;
    expect([filter.getAttribute('x'), filter.getAttribute('width')]).toEqual(['-150%', '400%']);
    expect(svg.querySelector('clipPath')).not.toBeNull();
    expect(svg.querySelector('mask')).not.toBeNull();
    for (const el of svg.querySelectorAll('[id]')) expect(el.id.startsWith('__UID__')).toBe(true);
    // The back shape masked, its blurred copy clipped to the front, the front, and its edge.
    expect(svg.querySelector(':scope > path[mask]')).not.toBeNull();
    expect(svg.querySelector(':scope > g[clip-path] > path[filter]')).not.toBeNull();
    expect(svg.querySelector(':scope > path[stroke][clip-path]')).not.toBeNull();
    // Every colour hook carries its own fallback.
    const hooks = [...text.matchAll(/var\((--icon-[\w-]+)(, [^)]+)?\)/g)].map((m) => `${m[1]}${m[2] ?? ''}`);
    expect(new Set(hooks)).toEqual(
      new Set([
        '--icon-back-1, #575757',
        '--icon-back-2, #151515',
        '--icon-front-1, #E3E3E599',
        '--icon-front-2, #BBBBC099',
        '--icon-edge, #fff',
      ]),
    );
  });
});
