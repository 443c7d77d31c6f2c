// The filled face of a hold button: a copy of the content whose drawings keep to themselves.
import { describe, expect, it } from 'vitest';
import { HOLD_MS, holdFace } from '../../src/hold';
import { glassIcon } from '../../src/icons';

function button(): HTMLButtonElement {
  const b = document.createElement('button');
  b.className = 'qk-hold';
  b.innerHTML = `${glassIcon('square-unlock-02')}<span id="hold-label">Hold to unlock</span>`;
  document.body.append(b);
  return b;
}

const refs = (root: Element) =>
  [root, ...root.querySelectorAll('*')].flatMap((el) =>
    [...el.attributes].flatMap((a) => [...a.value.matchAll(/url\(#([^)]+)\)/g)].map((m) => m[1]!)),
  );

describe('hold button face', () => {
  it('takes the hold time from the timing token', () => {
    expect(HOLD_MS).toBe(1500);
  });

  it('copies the content with identifiers of its own, and its drawings refer only to them', () => {
    const b = button();
    holdFace(b);
    const face = b.querySelector(':scope > .qk-hold__face')!;
    expect(face.getAttribute('aria-hidden')).toBe('true');
    expect(face.textContent?.trim()).toBe('Hold to unlock');

    const original = [...b.querySelectorAll('[id]')].filter((e) => !face.contains(e)).map((e) => e.id);
    const copied = [...face.querySelectorAll('[id]')].map((e) => e.id);
    expect(copied.length).toBe(original.length - 1); // every drawing part, but not the label's id
    expect(copied.filter((id) => original.includes(id))).toEqual([]);
    const faceRefs = refs(face);
    expect(faceRefs.length).toBeGreaterThan(0);
    for (const ref of faceRefs) expect(copied).toContain(ref);
    // The original still draws with its own parts.
    for (const ref of refs(b.querySelector(':scope > svg')!)) expect(original).toContain(ref);
  });

  it('is redrawn in place when the content changes, never doubled', () => {
    const b = button();
    holdFace(b);
    b.querySelector('#hold-label')!.textContent = 'Unlocking';
    holdFace(b);
    const faces = b.querySelectorAll('.qk-hold__face');
    expect(faces.length).toBe(1);
    expect(faces[0]!.textContent?.trim()).toBe('Unlocking');
    const ids = [...b.querySelectorAll('[id]')].map((e) => e.id);
    expect(new Set(ids).size).toBe(ids.length);
  });
});
