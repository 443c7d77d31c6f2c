// The design-token record turned into CSS custom properties and type classes, and the reader of the
// product's safety timings. The record itself is data: design-system/project/tokens.json.
import record from '../design-system/project/tokens.json';

export type TokenValue = string | Record<string, string>;

export interface Token {
  name: string;
  value: TokenValue;
  usage: string;
}

export interface TypeStyle {
  name: string;
  family?: string;
  size: string;
  lineHeight: string;
  weight: number;
  letterSpacing?: string;
  sample: string;
  usage: string;
}

export interface DesignTokens {
  name: string;
  version: number;
  color: { themes: { id: string; name: string }[]; tokens: Token[] };
  type: {
    families: Record<string, string[]>;
    groups: { name: string; family: string; styles: TypeStyle[] }[];
  };
  spacing: { tokens: Token[] };
  radius: { tokens: Token[] };
  shadow: { tokens: Token[] };
  timing: { note: string; tokens: Token[] };
}

export const DESIGN_TOKENS: DesignTokens = record as DesignTokens;

export const TOKENS_SOURCE = 'design-system/project/tokens.json';

/** The bundled web-font family names, written in front of the record's stacks. */
const BUNDLED_FAMILY: Record<string, string> = {
  display: 'Bricolage Grotesque Variable',
  sans: 'Instrument Sans Variable',
};

function resolve(value: TokenValue, themeId: string, firstThemeId: string): string {
  const text = typeof value === 'string' ? value : (value[themeId] ?? value[firstThemeId] ?? '');
  const ref = /^\{([^{}]+)\}$/.exec(text);
  return ref ? `var(--${ref[1]})` : text;
}

function declarations(tokens: Token[], themeId: string, firstThemeId: string): string[] {
  return tokens.map((t) => `  --${t.name}: ${resolve(t.value, themeId, firstThemeId)};`);
}

function familyName(name: string): string {
  return name.includes(' ') ? `"${name}"` : name;
}

function block(selector: string, lines: string[]): string {
  return `${selector} {\n${lines.join('\n')}\n}`;
}

/** The CSS text of a token record: theme blocks, the dark-preference block, the rest, type classes. */
export function buildTokenCss(tokens: DesignTokens = DESIGN_TOKENS): string {
  const themes = tokens.color.themes;
  const first = themes[0]?.id ?? 'light';
  const themed = [...tokens.color.tokens, ...tokens.shadow.tokens];
  const unthemed = [...tokens.spacing.tokens, ...tokens.radius.tokens, ...tokens.timing.tokens];
  const blocks: string[] = [];

  blocks.push(block(`:root, [data-theme="${first}"]`, declarations(themed, first, first)));
  for (const theme of themes.slice(1)) {
    const lines = declarations(themed, theme.id, first);
    if (theme.id === 'dark') lines.push('  color-scheme: dark;');
    blocks.push(block(`[data-theme="${theme.id}"]`, lines));
  }
  if (themes.some((t) => t.id === 'dark')) {
    const inner = block(`:root:not([data-theme="${first}"])`, [
      ...declarations(themed, 'dark', first),
      '  color-scheme: dark;',
    ]);
    blocks.push(`@media (prefers-color-scheme: dark) {\n${inner}\n}`);
  }

  const fonts = Object.entries(tokens.type.families).map(([key, stack]) => {
    const front = BUNDLED_FAMILY[key] ? `${familyName(BUNDLED_FAMILY[key])}, ` : '';
    return `  --font-${key}: ${front}${stack.map(familyName).join(', ')};`;
  });
  blocks.push(block(':root', [...declarations(unthemed, first, first), ...fonts]));

  const classes: string[] = [];
  for (const group of tokens.type.groups) {
    for (const style of group.styles) {
      const family = style.family ?? group.family;
      const spacing = style.letterSpacing ? ` letter-spacing: ${style.letterSpacing};` : '';
      classes.push(
        `.${style.name} { font-family: var(--font-${family}); font-size: ${style.size};` +
          ` line-height: ${style.lineHeight}; font-weight: ${style.weight};${spacing} }`,
      );
    }
  }
  blocks.push(classes.join('\n'));

  return blocks.join('\n\n') + '\n';
}

/** Puts the token CSS in front of every style sheet the page links, so they can all use it. */
export function installDesignTokens(): void {
  const style = document.createElement('style');
  style.dataset.source = TOKENS_SOURCE;
  style.textContent = buildTokenCss();
  document.head.insertBefore(style, document.head.firstChild);
}

/** A safety timing in milliseconds ("3s" gives 3000, "1500ms" gives 1500). */
export function timingMs(name: string, tokens: DesignTokens = DESIGN_TOKENS): number {
  const token = tokens.timing.tokens.find((t) => t.name === name);
  if (!token || typeof token.value !== 'string') throw new Error(`Unknown timing token ${name}`);
  const text = token.value.trim();
  return text.endsWith('ms') ? parseFloat(text.slice(0, -2)) : parseFloat(text) * 1000;
}
