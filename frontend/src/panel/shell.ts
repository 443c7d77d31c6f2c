// The frame around the panel page. In the panel shell (the borderless window next to the tray
// icon) the page draws a floating card, animates it in and out as the native side opens and closes
// the panel, keeps the window as tall as the card needs, and hides the panel on Escape. In the
// window shell (an ordinary browser) the card simply fills the window.
import type { Panel } from './context';

declare global {
  interface Window {
    __QK_SHELL?: string;
    __QK_MATERIAL?: string;
  }
}

/** Room assumed while the native side has not told the page how tall it may grow. */
const DEFAULT_ROOM = 900;
/** What the card leaves of the room: its margins and a little air. */
const ROOM_LEFT = 26;
/** A scroll offset, or content below the fold, smaller than this shows no fade. */
const FADE_SLACK = 2;

/** Decides the shell and the material once, from the window globals or the URL, and marks the root. */
export function decideShell(): string {
  const root = document.documentElement;
  const params = new URLSearchParams(location.search);
  const shell = window.__QK_SHELL !== undefined ? String(window.__QK_SHELL) : params.get('shell') === 'panel' ? 'panel' : 'window';
  root.dataset.shell = shell;
  if (window.__QK_MATERIAL !== undefined) {
    root.dataset.material = String(window.__QK_MATERIAL);
  } else if (params.get('material') === 'native') {
    root.dataset.material = 'native';
    root.dataset.materialPreview = 'true';
  }
  return shell;
}

/** The last step of the panel's start-up, in the panel shell only. */
export async function setUpShell(panel: Panel): Promise<void> {
  const { bridge, state } = panel;
  const root = document.documentElement;
  const card = document.getElementById('app')!;
  const body = document.getElementById('body')!;
  let lastHeight = 0;

  function caret(x: number | null | undefined): void {
    if (typeof x !== 'number') {
      delete root.dataset.caret;
      return;
    }
    root.style.setProperty('--caret-x', `${x}px`);
    root.dataset.caret = 'top';
  }

  function room(height: number): void {
    root.style.setProperty('--panel-room', `${Math.floor(height)}px`);
    window.dispatchEvent(new Event('qk-panel-room'));
  }

  function iconHidden(hidden: boolean): void {
    state.iconHidden = Boolean(hidden);
    panel.rebuildNotices();
  }

  function updateFades(): void {
    card.toggleAttribute('data-scrolled', body.scrollTop > FADE_SLACK);
    card.toggleAttribute('data-more-below', body.scrollHeight - body.clientHeight - body.scrollTop > FADE_SLACK);
  }

  function fit(): void {
    updateFades();
    // The card as laid out, not as drawn: the body is scaled while the panel opens and stays scaled
    // down after it closed, and the room of the next placement arrives in that state.
    const laidOut = getComputedStyle(card);
    const content = parseFloat(laidOut.height) - body.clientHeight + body.scrollHeight;
    const known = parseFloat(root.style.getPropertyValue('--panel-room'));
    const roomPx = Number.isFinite(known) ? known : DEFAULT_ROOM;
    const cardPx = Math.min(content - 1, roomPx - ROOM_LEFT);
    root.style.setProperty('--panel-card', `${cardPx}px`);
    const height = Math.ceil(parseFloat(laidOut.marginTop) + cardPx + parseFloat(laidOut.marginBottom));
    if (height !== lastHeight) {
      lastHeight = height;
      bridge.fitPanel(height).catch(() => {});
    }
  }

  await bridge.onPanelCaret((payload) => caret(payload?.x));
  await bridge.onPanelRoom(room);
  await bridge.onPanelIconHidden(iconHidden);
  try {
    // Catches up with a placement made before the subscriptions existed.
    const layout = await bridge.panelLayout();
    if (layout) {
      caret(layout.caret);
      room(layout.room);
      iconHidden(layout.iconHidden);
    }
  } catch {
    // The next placement's events bring the same.
  }
  await bridge.onPanelOpen(() => {
    // Restarts the opening animation even when it is still running.
    delete root.dataset.panel;
    void document.body.offsetWidth;
    root.dataset.panel = 'opening';
  });
  await bridge.onPanelClosing(() => {
    root.dataset.panel = 'closing';
  });
  document.body.addEventListener('animationend', (e) => {
    if (e.target === document.body && root.dataset.panel === 'opening') delete root.dataset.panel;
  });
  body.addEventListener('scroll', updateFades, { passive: true });

  fit();
  window.addEventListener('qk-panel-room', fit);
  // Fitting changes the card's height, which the observer sees again: fit once per frame, after
  // layout, so the exchange settles instead of looping inside one frame.
  let fitWaiting = false;
  const observer = new ResizeObserver(() => {
    if (fitWaiting) return;
    fitWaiting = true;
    requestAnimationFrame(() => {
      fitWaiting = false;
      fit();
    });
  });
  for (const el of [card, body, ...body.children]) observer.observe(el);

  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') bridge.hidePanel().catch(() => {});
  });
}
