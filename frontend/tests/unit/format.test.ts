import { describe, expect, it } from 'vitest';
import { escapeHtml, formatClock, unlockChord, unlockChordChips, unlockChordText } from '../../src/format';

describe('unlock chord', () => {
  it.each([
    ['macos', ['\u2303', '\u2325', 'U'], '\u2303\u2325U'],
    ['windows', ['Ctrl', 'Alt', 'U'], 'Ctrl + Alt + U'],
    ['linux', ['Ctrl', 'Alt', 'U'], 'Ctrl + Alt + U'],
    [undefined, ['Ctrl', 'Alt', 'U'], 'Ctrl + Alt + U'],
    [null, ['Ctrl', 'Alt', 'U'], 'Ctrl + Alt + U'],
  ])('on %s', (platform, keys, text) => {
    expect(unlockChord(platform)).toEqual(keys);
    expect(unlockChordText(platform)).toBe(text);
  });

  it('draws the chord as one qk-kbd element with a kbd per key, in order', () => {
    const host = document.createElement('div');
    host.innerHTML = unlockChordChips('windows');
    const chips = host.querySelectorAll('.qk-kbd');
    expect(chips).toHaveLength(1);
    expect([...chips[0]!.children].map((k) => [k.tagName, k.textContent])).toEqual([
      ['KBD', 'Ctrl'],
      ['KBD', 'Alt'],
      ['KBD', 'U'],
    ]);
  });
});

describe('formatClock', () => {
  it.each([
    [102_000, '1:42'],
    [600_000, '10:00'],
    [1, '0:01'],
    [0, '0:00'],
    [59_001, '1:00'],
    [3_600_000, '60:00'],
    [9_999, '0:10'],
    [10_000, '0:10'],
    [10_001, '0:11'],
  ])('%d ms reads %s', (ms, text) => {
    expect(formatClock(ms)).toBe(text);
  });
});

describe('escapeHtml', () => {
  it('replaces exactly the five markup characters by decimal references', () => {
    expect(escapeHtml(`&<>"'`)).toBe('&#38;&#60;&#62;&#34;&#39;');
    expect(escapeHtml('MX Keys — ünï 🎹 /=`')).toBe('MX Keys — ünï 🎹 /=`');
  });

  it('makes outside text show as the characters it holds, in text and in attributes', () => {
    const hostile = `<b>bold</b> "x" onerror='alert(1)' & more`;
    const host = document.createElement('div');
    host.innerHTML = `<span title="${escapeHtml(hostile)}">${escapeHtml(hostile)}</span>`;
    const span = host.querySelector('span')!;
    expect(host.querySelector('b')).toBeNull();
    expect(span.textContent).toBe(hostile);
    expect(span.getAttribute('title')).toBe(hostile);
    expect(span.attributes).toHaveLength(1);
  });
});
