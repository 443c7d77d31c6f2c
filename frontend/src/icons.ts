// The glass icons: two-layer drawings asked for by the pages' own icon names.

const files = import.meta.glob<string>('../design-system/project/assets/IconsGlass/*.svg', {
  query: '?raw',
  import: 'default',
  eager: true,
});

/** Drawing text by drawing name, without the comment the file opens with. */
const drawings = new Map<string, string>(
  Object.entries(files).map(([path, text]) => [
    path.slice(path.lastIndexOf('/') + 1, -'.svg'.length),
    text.replace(/^\s*<!--[\s\S]*?-->\s*/, ''),
  ]),
);

/** Page icon names and the drawing each shows. */
export const ICON_DRAWINGS: Readonly<Record<string, string>> = Object.freeze({
  'square-lock-02': 'Lock',
  'square-unlock-02': 'Key',
  keyboard: 'Keyboard',
  laptop: 'Laptop',
  usb: 'Connect',
  bluetooth: 'Signal',
  'shield-check': 'CircleCheck',
  'shield-alert': 'TriangleWarning',
  'alert-02': 'TriangleWarning',
  'circle-arrow-reload-01': 'Refresh',
  'cancel-01': 'DeleteX',
  'tick-02': 'CircleCheck',
  sparkles: 'Sparkle',
  'brush-cleaning': 'Feather',
  'moon-02': 'EyeClosed',
  'login-03': 'Bolt',
});

let produced = 0;

/**
 * The SVG text of an icon, ready for the page. Each call gets identifiers of its own, so the same
 * drawing can stand several times on a page without sharing gradients, filters, clips or masks.
 */
export function glassIcon(name: string): string {
  const drawingName = Object.hasOwn(ICON_DRAWINGS, name) ? ICON_DRAWINGS[name] : undefined;
  const drawing = drawingName === undefined ? undefined : drawings.get(drawingName);
  if (drawing === undefined) throw new Error(`Missing icon ${name} (${drawingName ?? 'no drawing'})`);
  const prefix = `qk${(produced++).toString(36)}-`;
  return drawing
    .replaceAll('__UID__', prefix)
    .replace(/<svg\b/, '<svg class="qk-glass" aria-hidden="true" focusable="false"');
}
