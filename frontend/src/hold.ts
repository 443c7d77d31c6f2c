// Hold to unlock: the overlay's and the island's unlock button. Only a pointer kept pressed on the
// button for the whole hold time unlocks, so a cloth brushing the trackpad cannot; the keyboard
// never does (it is locked, and a cloth can press keys).
import { timingMs } from './tokens';

/** How long a pointer must hold the button, read once. */
export const HOLD_MS = timingMs('hold-to-unlock');

const FACE_CLASS = 'qk-hold__face';
let faces = 0;

/**
 * A copy of the node whose identifiers (and the references to them inside the copy) are its own,
 * so an icon drawn twice does not share its gradients, clip paths or masks with the original.
 */
function cloneWithOwnIds(node: Node, suffix: string): Node {
  const copy = node.cloneNode(true);
  if (!(copy instanceof Element)) return copy;
  const renamed = new Map<string, string>();
  for (const el of [copy, ...copy.querySelectorAll('[id]')]) {
    if (!el.id) continue;
    renamed.set(el.id, el.id + suffix);
    el.id += suffix;
  }
  if (renamed.size === 0) return copy;
  for (const el of [copy, ...copy.querySelectorAll('*')]) {
    for (const attr of [...el.attributes]) {
      const value = attr.value.replace(/url\(#([^)]+)\)|^#(.+)$/g, (whole, inUrl?: string, bare?: string) => {
        const to = renamed.get((inUrl ?? bare)!);
        if (to === undefined) return whole;
        return inUrl !== undefined ? `url(#${to})` : `#${to}`;
      });
      if (value !== attr.value) el.setAttribute(attr.name, value);
    }
  }
  return copy;
}

/**
 * Redraws the button's filled face: a copy of its content in the on-fill colours, clipped to the
 * fill. Under the fill the label reads in the on-fill colour, beside it in the button's own, so
 * it can be read on both parts while the fill runs across it.
 */
export function holdFace(button: HTMLElement): void {
  let face = button.querySelector<HTMLElement>(`:scope > .${FACE_CLASS}`);
  if (!face) {
    face = document.createElement('span');
    face.className = FACE_CLASS;
    face.setAttribute('aria-hidden', 'true');
  }
  const suffix = `-face${faces++}`;
  const content = [...button.childNodes].filter((n) => n !== face).map((n) => cloneWithOwnIds(n, suffix));
  face.replaceChildren(...content);
  // Ids copied from elements without a drawing would be duplicates; the face needs none.
  for (const el of face.querySelectorAll('[id]')) if (!el.closest('svg')) el.removeAttribute('id');
  button.append(face);
}

/**
 * Makes `button` a hold-to-unlock button: `action` runs once, when a pointer has held it for the
 * hold time; `label` (optional) then reads "Unlocking". The state is kept on the button for the
 * style sheet: `data-holding`, `data-done` and the fill `--qk-progress`. A completed hold stays
 * done until the returned function gives the button a fresh hold (a page that outlives one lock
 * and shows the next calls it when that lock begins).
 */
export function holdToUnlock(button: HTMLElement, action: () => void, label?: HTMLElement | null): () => void {
  let pressedAt = 0;
  let frame: number | null = null;
  let pointer: number | null = null;
  const done = () => button.dataset.done === 'true';
  const readyText = label?.textContent ?? '';

  holdFace(button);

  function progress(value: number): void {
    button.style.setProperty('--qk-progress', String(value));
  }

  function step(now: number): void {
    const p = Math.min(1, Math.max(0, (now - pressedAt) / HOLD_MS));
    progress(p);
    if (p < 1) {
      frame = requestAnimationFrame(step);
      return;
    }
    frame = null;
    button.dataset.done = 'true';
    if (label) label.textContent = 'Unlocking';
    holdFace(button);
    action();
  }

  function stop(): void {
    if (frame !== null) cancelAnimationFrame(frame);
    frame = null;
    if (pointer !== null && button.hasPointerCapture(pointer)) button.releasePointerCapture(pointer);
    pointer = null;
    button.dataset.holding = 'false';
    progress(0);
  }

  function reset(): void {
    if (!done()) stop();
  }

  button.addEventListener('pointerdown', (e) => {
    if (done()) return;
    pointer = e.pointerId;
    try {
      button.setPointerCapture(e.pointerId);
    } catch {
      // A pointer that is already gone cannot be captured; its release still resets the hold.
    }
    button.dataset.holding = 'true';
    pressedAt = performance.now();
    frame ??= requestAnimationFrame(step);
  });
  button.addEventListener('pointerup', reset);
  button.addEventListener('pointercancel', reset);
  button.addEventListener('pointerleave', reset);
  // A captured pointer gets no leave until it is released: leaving is told by where it moves.
  button.addEventListener('pointermove', (e) => {
    if (frame === null || done()) return;
    const box = button.getBoundingClientRect();
    if (e.clientX < box.left || e.clientX >= box.right || e.clientY < box.top || e.clientY >= box.bottom) reset();
  });

  return () => {
    const wasDone = done();
    stop();
    if (!wasDone) return;
    delete button.dataset.done;
    if (label) label.textContent = readyText;
    holdFace(button);
  };
}
