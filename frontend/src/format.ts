// Formatting shared by the pages: the unlock chord, the countdown clock and markup escaping.

/** The keys of the unlock chord on a platform, in the order they are pressed. */
export function unlockChord(platform?: string | null): string[] {
  return platform === 'macos' ? ['\u2303', '\u2325', 'U'] : ['Ctrl', 'Alt', 'U'];
}

/** The chord as one line of text: "⌃⌥U" on macOS, "Ctrl + Alt + U" elsewhere. */
export function unlockChordText(platform?: string | null): string {
  return unlockChord(platform).join(platform === 'macos' ? '' : ' + ');
}

/** The chord as key chips: markup of one `qk-kbd` element with a `kbd` per key. */
export function unlockChordChips(platform?: string | null): string {
  const keys = unlockChord(platform).map((key) => `<kbd>${escapeHtml(key)}</kbd>`);
  return `<span class="qk-kbd">${keys.join('')}</span>`;
}

/** m:ss of a non-negative number of milliseconds, seconds rounded up; minutes never wrap into hours. */
export function formatClock(ms: number): string {
  const s = Math.ceil(ms / 1000);
  const minutes = Math.floor(s / 60);
  const seconds = s % 60;
  return `${minutes}:${String(seconds).padStart(2, '0')}`;
}

/** Makes text from outside the page safe to put into markup, as text and inside quoted attributes. */
export function escapeHtml(text: string): string {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}
