// The cards at the top of the panel's body: the update card, the permission cards and the notice
// cards. They appear only when there is something to say, and mark what needs the user.
import { escapeHtml } from '../format';
import type { AutoDetectStatus, PermissionStatus, UpdateInfo } from '../types';
import { drawIcons, iconMark } from './markup';
import { errorText } from './model';
import type { Panel } from './context';

type Look = '' | 'granted' | 'blocked' | 'attention';

interface CardParts {
  look: Look;
  /** Makes the card an attention item for the status pill. */
  marked?: boolean;
  icon: string;
  /** Markup: constant text, or text escaped by the caller. */
  title: string;
  pill?: { text: string; modifier: string };
  text: string;
  buttons?: string;
}

function card(c: CardParts): string {
  const classes = ['qk-perm', 'app__card', ...(c.look ? [`qk-perm--${c.look}`] : [])].join(' ');
  const pill = c.pill
    ? `<span class="qk-pill${c.pill.modifier ? ` qk-pill--${c.pill.modifier}` : ''}">${c.pill.text}</span>`
    : '';
  const row = c.buttons ? `<div class="qk-row">${c.buttons}</div>` : '';
  return (
    `<div class="${classes}"${c.marked ? ' data-attention' : ''}>` +
    `<div class="qk-perm__icon">${iconMark(c.icon)}</div>` +
    `<div class="qk-perm__body"><div class="qk-perm__title">${c.title}${pill}</div>` +
    `<p class="qk-perm__text">${c.text}</p>${row}</div></div>`
  );
}

const button = (variant: string, attr: string, value: string, label: string) =>
  `<button type="button" class="qk-btn qk-btn--${variant}" ${attr}="${value}">${label}</button>`;

const PERMISSION_TEXTS: Readonly<Record<string, { text: string; request: boolean }>> = {
  Accessibility: {
    text: 'Lets Quellkey block key presses. Privacy &amp; Security \u2192 Accessibility.',
    request: true,
  },
  'Input Monitoring': { text: 'Lets Quellkey see key presses to drop them. Nothing is recorded.', request: true },
  'Input devices': {
    text: 'Add yourself to the <code>input</code> group, then log out and back in: <code>sudo usermod -aG input $USER</code>',
    request: false,
  },
};

/** The card of a denied permission. */
function permissionCard(title: string): string {
  const { text, request } = PERMISSION_TEXTS[title]!;
  const own = request ? button('primary', 'data-action', 'request', 'Open Settings') : '';
  return card({
    look: 'blocked',
    icon: 'shield-alert',
    title,
    pill: { text: 'Off', modifier: 'error' },
    text,
    buttons: own + button('ghost', 'data-action', 'recheck', 'Check again'),
  });
}

function helperCard(helper: string): string {
  const title = 'Keyboard helper';
  switch (helper) {
    case 'ready':
      return card({
        look: 'granted',
        icon: 'shield-check',
        title,
        pill: { text: 'Ready', modifier: 'locked' },
        text: 'Locks the keyboard hardware, so no app can get in the way.',
      });
    case 'needs-approval':
      return card({
        look: 'attention',
        marked: true,
        icon: 'alert-02',
        title,
        pill: { text: 'Action needed', modifier: 'attention' },
        text: 'Switch on <b>Quellkey Keyboard Helper</b> in Input Monitoring. Quellkey notices on its own.',
        buttons:
          button('attention', 'data-action', 'helper-settings', 'Open Input Monitoring') +
          button('ghost', 'data-action', 'helper-prompt', 'Ask again'),
      });
    case 'outdated':
      return card({
        look: 'attention',
        marked: true,
        icon: 'alert-02',
        title,
        pill: { text: 'Update needed', modifier: 'attention' },
        text: 'This helper is from an older Quellkey. Updating asks for your password.',
        buttons: button('attention', 'data-action', 'install-helper', 'Update helper'),
      });
    default:
      return card({
        look: '',
        icon: 'keyboard',
        title,
        pill: { text: 'Not installed', modifier: '' },
        text:
          'Locks the keyboard hardware, so it works with password fields open and can lock the built-in keyboard alone. ' +
          'Asks for your password once.',
        buttons: button('primary', 'data-action', 'install-helper', 'Install helper'),
      });
  }
}

function secureEntryCard(holder: string): string {
  const text =
    holder === 'loginwindow'
      ? 'macOS is stuck in secure keyboard entry, which hides key presses. Lock the screen (\u2303\u2318Q) and log back in, or install the keyboard helper.'
      : `<b>${escapeHtml(holder)}</b> has secure keyboard entry on, usually from a focused password field. Close it or switch it off.`;
  return card({
    look: 'blocked',
    icon: 'alert-02',
    title: 'Secure keyboard entry',
    pill: { text: 'On', modifier: 'error' },
    text,
  });
}

/** The permission cards for a `PermissionStatus`; empty when nothing needs doing. */
export function permissionCardsMarkup(p: PermissionStatus | null): string {
  if (!p) return '';
  const mac = p.platform === 'macos';
  if (p.allGranted && !p.secureInputHolder && !(mac && p.helper !== 'ready')) return '';
  const cards: string[] = [];
  if (mac) cards.push(helperCard(p.helper));
  if (p.secureInputHolder) cards.push(secureEntryCard(p.secureInputHolder));
  if (mac && p.helper !== 'ready') {
    if (p.accessibility === 'denied') cards.push(permissionCard('Accessibility'));
    if (p.inputMonitoring === 'denied') cards.push(permissionCard('Input Monitoring'));
  }
  if (p.platform === 'linux' && p.inputDevices === 'denied') cards.push(permissionCard('Input devices'));
  return cards.join('');
}

/** The notice cards for the detection status and the menu-bar icon; empty when there is none. */
export function noticeCardsMarkup(detect: AutoDetectStatus, iconHidden: boolean, iconNoticeDismissed: boolean): string {
  const cards: string[] = [];
  if (detect.supported && detect.enabled && detect.needsPermission) {
    cards.push(
      card({
        look: 'attention',
        marked: true,
        icon: 'alert-02',
        title: 'Detect cleaning needs access',
        pill: { text: 'Action needed', modifier: 'attention' },
        text:
          'Switch on <b>Quellkey</b> in Privacy &amp; Security \u2192 Input Monitoring so it can notice a cloth across the keys. ' +
          'Only the timing is counted.',
        buttons:
          button('attention', 'data-notice', 'detect-settings', 'Open Input Monitoring') +
          button('ghost', 'data-notice', 'detect-off', 'Turn off'),
      }),
    );
  }
  if (iconHidden && !iconNoticeDismissed) {
    cards.push(
      card({
        look: 'attention',
        icon: 'alert-02',
        title: 'Menu bar icon is hidden',
        text:
          'Your menu bar is full, so the Quellkey icon sits behind the camera notch. Make room by ' +
          '<span class="qk-kbd"><kbd>\u2318</kbd></span>-dragging other icons out of the menu bar, or open Quellkey from Spotlight anytime.',
        buttons: button('secondary', 'data-notice', 'icon-ok', 'Got it'),
      }),
    );
  }
  return cards.join('');
}

const MESSAGE_MS = 4000;

export interface Cards {
  /** Shows the update card with an update, or a passing message; neither hides it. */
  showUpdate(info: UpdateInfo | null, message?: string): void;
  /** The footer's version link: asks for an update and shows the outcome. */
  checkForUpdate(): Promise<void>;
  /** Rebuilds the permission cards; `force` replaces them even when their markup is unchanged. */
  rebuildPermissions(force?: boolean): void;
  rebuildNotices(): void;
}

export function createCards(panel: Panel): Cards {
  const { state, bridge } = panel;
  const updateEl = document.getElementById('update')!;
  const permsEl = document.getElementById('perms')!;
  const noticesEl = document.getElementById('notices')!;
  let shownUpdate = 0;
  let lastPerms = '';
  let lastNotices = '';
  const ignore = () => {};

  function showUpdate(info: UpdateInfo | null, message?: string): void {
    const shown = ++shownUpdate;
    if (info) {
      updateEl.innerHTML = drawIcons(
        `<div class="qk-perm__icon">${iconMark('circle-arrow-reload-01')}</div><div class="qk-perm__body">` +
          `<div class="qk-perm__title">Update available<span class="qk-pill qk-pill--locked">${escapeHtml(info.version)}</span></div>` +
          `<p class="qk-perm__text">You have ${escapeHtml(info.currentVersion)}.</p><div class="qk-row">` +
          `<button type="button" class="qk-btn qk-btn--primary" data-update="install">Install and restart</button>` +
          `<button type="button" class="qk-btn qk-btn--ghost" data-update="later">Later</button></div></div>`,
      );
      updateEl.hidden = false;
      currentUpdate = info;
    } else if (message !== undefined) {
      updateEl.innerHTML = drawIcons(
        `<div class="qk-perm__icon">${iconMark('tick-02')}</div><div class="qk-perm__body">` +
          `<p class="qk-perm__text">${escapeHtml(message)}</p></div>`,
      );
      updateEl.hidden = false;
      setTimeout(() => {
        if (shown === shownUpdate) hideUpdate();
      }, MESSAGE_MS);
    } else {
      hideUpdate();
    }
  }

  let currentUpdate: UpdateInfo | null = null;

  function hideUpdate(): void {
    ++shownUpdate;
    updateEl.hidden = true;
    updateEl.replaceChildren();
  }

  async function install(btn: HTMLButtonElement): Promise<void> {
    const info = currentUpdate;
    btn.disabled = true;
    btn.textContent = 'Installing\u2026';
    try {
      await bridge.installUpdate();
      // On success the program ends while its installer runs.
    } catch (err) {
      state.lock = { ...state.lock, error: errorText(err) };
      panel.rebuildError();
      showUpdate(info);
    }
  }

  /**
   * "Later" hides the card until the next event or check. The page may be loaded again before
   * either (the program then tells the new page of the update that waits), so the native side is
   * told which update was put off; a check or an install that gives it again is told as before.
   */
  function putOff(): void {
    const info = currentUpdate;
    hideUpdate();
    if (info) void bridge.putOffUpdate(info.version).catch(ignore);
  }

  updateEl.addEventListener('click', (e) => {
    const btn = (e.target as Element).closest<HTMLButtonElement>('button[data-update]');
    if (!btn) return;
    if (btn.dataset.update === 'later') putOff();
    else if (btn.dataset.update === 'install') void install(btn);
  });

  async function checkForUpdate(): Promise<void> {
    try {
      const info = await bridge.checkForUpdate();
      if (info) showUpdate(info);
      else showUpdate(null, 'Quellkey is up to date.');
    } catch (err) {
      showUpdate(null, `Couldn't check for updates. ${errorText(err)}`);
    }
  }

  /** Replaces a stack's cards when their markup changed; unchanged cards stay, with their focus. */
  function replaceStack(el: HTMLElement, markup: string, last: string, force: boolean): boolean {
    if (markup === last && !force) return false;
    el.innerHTML = drawIcons(markup);
    el.hidden = markup === '';
    return true;
  }

  function rebuildPermissions(force = false): void {
    const markup = permissionCardsMarkup(state.permissions);
    if (!replaceStack(permsEl, markup, lastPerms, force)) return;
    lastPerms = markup;
    panel.rebuildPill();
  }

  function rebuildNotices(): void {
    const markup = noticeCardsMarkup(state.detect, state.iconHidden, state.iconNoticeDismissed);
    if (!replaceStack(noticesEl, markup, lastNotices, false)) return;
    lastNotices = markup;
    panel.rebuildPill();
  }

  async function permissionAction(btn: HTMLButtonElement): Promise<void> {
    const action = btn.dataset.action;
    switch (action) {
      case 'request':
        await bridge.requestPermissions().catch(ignore);
        break;
      case 'helper-settings':
        await bridge.openHelperSettings().catch(ignore);
        break;
      case 'helper-prompt':
        await bridge.requestHelperAccess().catch(ignore);
        break;
      case 'install-helper':
        btn.disabled = true;
        btn.textContent = 'Waiting for password\u2026';
        try {
          await bridge.installHelper();
          state.lock = { ...state.lock, error: null };
        } catch (err) {
          const text = errorText(err);
          // A password prompt the user cancelled is no failure to report.
          if (!text.includes('cancelled')) state.lock = { ...state.lock, error: `Couldn't install the keyboard helper: ${text}` };
        }
        panel.rebuildError();
        break;
      case 'recheck':
        break;
      default:
        return;
    }
    const installing = action === 'install-helper';
    try {
      panel.applySnapshot(await bridge.refreshSystem(true), installing);
    } catch {
      // The cards stay as they were; the waiting install button must not.
      if (installing) rebuildPermissions(true);
    }
  }

  permsEl.addEventListener('click', (e) => {
    const btn = (e.target as Element).closest<HTMLButtonElement>('button[data-action]');
    if (btn) void permissionAction(btn);
  });

  async function noticeAction(notice: string | undefined): Promise<void> {
    if (notice === 'detect-settings') {
      await bridge.openHelperSettings().catch(ignore);
    } else if (notice === 'detect-off') {
      const status = await bridge.setAutoDetect(false).catch(() => null);
      // A refusal keeps the status as it was.
      if (status) panel.takeDetect(status);
      else panel.rebuildDetect();
    } else if (notice === 'icon-ok') {
      state.iconNoticeDismissed = true;
      rebuildNotices();
    }
  }

  noticesEl.addEventListener('click', (e) => {
    const btn = (e.target as Element).closest<HTMLButtonElement>('button[data-notice]');
    if (btn) void noticeAction(btn.dataset.notice);
  });

  return { showUpdate, checkForUpdate, rebuildPermissions, rebuildNotices };
}
