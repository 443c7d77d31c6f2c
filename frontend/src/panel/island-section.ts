// The panel's island section: a collapsed "Customize" card whose sliders and choices shape the
// island. A change goes to the native side at the next frame, one message for all the inputs a drag
// fires within it; the native side reshapes the open islands at once and saves the look a moment
// later. A short live preview of the islands follows the user's hand.
import { escapeHtml } from '../format';
import type { IslandPrefs } from '../types';
import {
  arrowStep,
  filledPercent,
  ISLAND_RADIUS,
  ISLAND_SIZES,
  ISLAND_WIDTH,
  islandDefaults,
  islandLook,
  islandSummary,
  platformOf,
  steppedIndex,
} from './model';
import type { Panel } from './context';

/** The summary and the note while the user's look could not be read. */
const UNREAD_SUMMARY = "Couldn't read the saved look";
const UNREAD_NOTE = "Changes are off until your saved look can be read, so that it isn't replaced by the defaults.";

/** At most one change-driven preview request in this time. */
const PREVIEW_GAP_MS = 600;
/** While a slider is held, the preview is asked for again this often (the native one lasts 4 s). */
const HOLD_REPEAT_MS = 1200;

const LAYERS = [
  { value: 'everything', label: 'Everything' },
  { value: 'windows', label: 'App windows' },
] as const;

const CHEVRON =
  '<svg class="app__chevron" viewBox="0 0 16 16" aria-hidden="true" focusable="false">' +
  '<path d="M6 3.5 10.5 8 6 12.5" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round"/></svg>';

/** An island preferences record with every field present, unset ones as null. */
export function wholePrefs(prefs: IslandPrefs | null | undefined): Required<IslandPrefs> {
  return {
    width: prefs?.width ?? null,
    radius: prefs?.radius ?? null,
    scale: prefs?.scale ?? null,
    layer: prefs?.layer ?? null,
  };
}

/** A radio group whose checked choice the section shows afterwards. */
function radioGroup(id: string, labelId: string, choices: readonly { value: string; label: string }[]): string {
  const buttons = choices
    .map((c) => `<button type="button" role="radio" data-value="${escapeHtml(c.value)}">${escapeHtml(c.label)}</button>`)
    .join('');
  return `<div class="qk-seg app__choices" id="${id}" role="radiogroup" aria-labelledby="${labelId}">${buttons}</div>`;
}

/** A slider whose value the section shows afterwards. */
function slider(id: string, label: string, range: { min: number; max: number; step: number }): string {
  return (
    `<div class="app__field"><label class="app__field-label" for="${id}">${label}</label>` +
    `<output class="app__field-value" id="${id}-value" for="${id}"></output>` +
    `<input class="qk-range" type="range" id="${id}" min="${range.min}" max="${range.max}" step="${range.step}"></div>`
  );
}

export interface IslandSection {
  build(): void;
}

export function createIslandSection(panel: Panel): IslandSection {
  const { state, bridge } = panel;
  const box = document.getElementById('island-box')!;
  const heading = document.getElementById('island-heading')!;
  let sendWaiting = false;
  let lastPreviewAt = 0;
  let holdTimer: ReturnType<typeof setInterval> | null = null;
  const ignore = () => {};

  const platform = () => platformOf(state.permissions);

  /** The platform the card was built for: its layer choice exists on macOS only. */
  let builtFor: string | null = null;

  function build(): void {
    const p = platform();
    heading.textContent = islandDefaults(p).heading;
    const look = islandLook(state.island, p);
    if (builtFor !== p) {
      builtFor = p;
      buildCard(p);
    }
    // Updated in place: the chevron turns, and the body rises in only when it is opened.
    box.querySelector('#isl-toggle')!.setAttribute('aria-expanded', String(state.islandOpen));
    (box.querySelector('#isl-body') as HTMLElement).hidden = !state.islandOpen;
    const noLook = unread();
    box.querySelector('#isl-summary')!.textContent = noLook ? UNREAD_SUMMARY : islandSummary(look);
    (box.querySelector('#isl-unread') as HTMLElement).hidden = !noLook;
    for (const control of box.querySelectorAll<HTMLInputElement | HTMLButtonElement>('.qk-range, [role="radio"], #isl-reset')) {
      control.disabled = noLook;
    }
    showSlider('isl-width', look.width);
    showSlider('isl-radius', look.radius);
    showChoice('isl-size', String(look.size.scale));
    showChoice('isl-layer', look.layer);
  }

  /**
   * Whether the start-up read of the look failed and nothing has answered it since. The section
   * then knows only the defaults, and `set_island_prefs` replaces all four fields: a change would
   * save the defaults over the user's look, so nothing can be changed until a look comes.
   */
  function unread(): boolean {
    return state.startupFailures.get_island_prefs !== undefined;
  }

  /** Reads the look again while it is unread: the failed read may have been a passing fault. */
  function askAgain(): void {
    if (unread()) bridge.islandPrefs().then((prefs) => panel.takeIslandPrefs(prefs), ignore);
  }

  function buildCard(p: string): void {
    const focused = document.activeElement;
    const focusedId = focused instanceof HTMLElement && box.contains(focused) ? focused.id : '';
    const sizes = ISLAND_SIZES.map((s) => ({ value: String(s.scale), label: s.label }));
    const layerGroup =
      p === 'macos'
        ? `<div class="app__field app__field--choice"><span class="app__field-label" id="isl-layer-label">Stay on top of</span>` +
          `${radioGroup('isl-layer', 'isl-layer-label', LAYERS)}<p class="app__hint">Everything also covers the menu bar.</p></div>`
        : '';
    box.innerHTML =
      `<button type="button" class="app__disclosure" id="isl-toggle" aria-controls="isl-body">` +
      `<span class="app__disclosure-text"><span class="app__disclosure-title">Customize</span>` +
      `<span class="app__disclosure-summary" id="isl-summary"></span></span>${CHEVRON}</button>` +
      `<div class="app__island-body" id="isl-body">` +
      `<p class="app__note" id="isl-unread" hidden>${UNREAD_NOTE}</p>` +
      slider('isl-width', 'Width', ISLAND_WIDTH) +
      slider('isl-radius', 'Corner radius', ISLAND_RADIUS) +
      `<div class="app__field app__field--choice"><span class="app__field-label" id="isl-size-label">Size</span>` +
      `${radioGroup('isl-size', 'isl-size-label', sizes)}</div>` +
      layerGroup +
      `<div class="app__island-actions"><button type="button" class="qk-btn qk-btn--secondary" id="isl-preview">Preview</button>` +
      `<button type="button" class="qk-btn qk-btn--ghost" id="isl-reset">Reset</button></div></div>`;
    if (focusedId) document.getElementById(focusedId)?.focus({ preventScroll: true });
  }

  function showSlider(id: string, value: number): void {
    const input = box.querySelector<HTMLInputElement>(`#${id}`)!;
    input.value = String(value);
    showFill(input);
    box.querySelector(`#${id}-value`)!.textContent = `${value} px`;
  }

  function showChoice(group: string, value: string): void {
    for (const radio of box.querySelectorAll<HTMLElement>(`#${group} [role="radio"]`)) {
      const checked = radio.dataset.value === value;
      radio.setAttribute('aria-checked', String(checked));
      radio.tabIndex = checked ? 0 : -1;
    }
  }

  function showFill(input: HTMLInputElement): void {
    const range = input.id === 'isl-width' ? ISLAND_WIDTH : ISLAND_RADIUS;
    input.style.setProperty('--p', `${filledPercent(Number(input.value), range)}%`);
  }

  function preview(): void {
    bridge.previewIsland().catch(ignore);
  }

  function reportChange(): void {
    if (unread()) return;
    if (!sendWaiting) {
      sendWaiting = true;
      // Dragging fires many inputs per frame: send what holds at the frame, once.
      requestAnimationFrame(() => {
        sendWaiting = false;
        bridge.setIslandPrefs(wholePrefs(state.island)).catch(ignore);
      });
    }
    const now = performance.now();
    if (now - lastPreviewAt > PREVIEW_GAP_MS) {
      lastPreviewAt = now;
      preview();
    }
  }

  function choose(group: string, value: string | undefined): void {
    if (value === undefined) return;
    if (group === 'isl-size') state.island = { ...state.island, scale: Number(value) };
    else if (group === 'isl-layer') state.island = { ...state.island, layer: value === 'windows' ? 'windows' : 'everything' };
    else return;
    build();
    box.querySelector<HTMLElement>(`#${group} [aria-checked="true"]`)?.focus({ preventScroll: true });
    reportChange();
  }

  box.addEventListener('click', (e) => {
    const target = e.target as Element;
    const radio = target.closest<HTMLElement>('[role="radio"]');
    if (radio) {
      choose(radio.parentElement!.id, radio.dataset.value);
      return;
    }
    const btn = target.closest<HTMLElement>('button');
    switch (btn?.id) {
      case 'isl-toggle':
        state.islandOpen = !state.islandOpen;
        build();
        if (state.islandOpen) askAgain();
        break;
      case 'isl-preview':
        preview();
        break;
      case 'isl-reset':
        state.island = wholePrefs(null);
        build();
        reportChange();
        break;
    }
  });

  box.addEventListener('keydown', (e) => {
    const group = (e.target as Element).closest<HTMLElement>('[role="radiogroup"]');
    const step = arrowStep(e.key);
    if (!group || step === 0) return;
    e.preventDefault();
    const radios = [...group.querySelectorAll<HTMLElement>('[role="radio"]')];
    const current = radios.findIndex((r) => r.getAttribute('aria-checked') === 'true');
    choose(group.id, radios[steppedIndex(current, step, radios.length)]?.dataset.value);
  });

  box.addEventListener('input', (e) => {
    const input = e.target as HTMLInputElement;
    if (!input.matches('input.qk-range')) return;
    const value = Number(input.value);
    showFill(input);
    document.getElementById(`${input.id}-value`)!.textContent = `${value} px`;
    if (input.id === 'isl-width') state.island = { ...state.island, width: value };
    else state.island = { ...state.island, radius: value };
    reportChange();
  });

  // The card is not rebuilt while a slider is dragged; letting go only brings the summary up to date.
  box.addEventListener('change', (e) => {
    if (!(e.target as Element).matches('input.qk-range')) return;
    document.getElementById('isl-summary')!.textContent = islandSummary(islandLook(state.island, platform()));
  });

  function stopHold(): boolean {
    if (holdTimer === null) return false;
    clearInterval(holdTimer);
    holdTimer = null;
    return true;
  }

  box.addEventListener('pointerdown', (e) => {
    if (!(e.target as Element).matches('input.qk-range')) return;
    stopHold();
    preview();
    holdTimer = setInterval(preview, HOLD_REPEAT_MS);
  });
  const release = () => {
    if (stopHold()) preview();
  };
  window.addEventListener('pointerup', release);
  window.addEventListener('pointercancel', release);
  window.addEventListener('blur', release);
  window.addEventListener('focus', askAgain);

  return { build };
}
