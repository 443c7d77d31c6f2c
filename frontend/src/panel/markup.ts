// Small markup helpers of the panel. Every text that comes from outside the page goes through
// `escapeHtml` before it reaches one of these.
import { glassIcon } from '../icons';

/**
 * Stands for a glass icon in markup that is compared before it is used: each icon drawn gets
 * identifiers of its own, so markup is compared with these marks and drawn with `drawIcons`.
 */
export const iconMark = (name: string): string => `<i data-icon="${name}"></i>`;

/** Replaces every icon mark with its drawing. */
export function drawIcons(markup: string): string {
  return markup.replace(/<i data-icon="([\w-]+)"><\/i>/g, (_, name: string) => glassIcon(name));
}

/** Puts markup into an element and keeps the focus on the control of the same id, when it comes back. */
export function replaceKeepingFocus(el: HTMLElement, markup: string): void {
  const focused = document.activeElement;
  const id = focused instanceof HTMLElement && el.contains(focused) ? focused.id : '';
  el.innerHTML = markup;
  if (id) document.getElementById(id)?.focus({ preventScroll: true });
}

/** Whether the user asked for less motion. */
export const reducedMotion = (): boolean => window.matchMedia('(prefers-reduced-motion: reduce)').matches;
