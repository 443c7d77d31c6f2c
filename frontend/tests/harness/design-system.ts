// A sheet of the whole design system: tokens, type, the shared components and every icon.
import '../../src/settings';
import { holdFace } from '../../src/hold';
import { glassIcon, ICON_DRAWINGS } from '../../src/icons';
import { DESIGN_TOKENS, DURATIONS, escapeHtml, unlockChordChips } from '../../src/settings';
import { brandMark } from '../../src/sound';

const section = (title: string, body: string) =>
  `<section class="ds__section"><h2 class="eyebrow">${escapeHtml(title)}</h2>${body}</section>`;

const swatches = DESIGN_TOKENS.color.tokens
  .map((t) => `<div class="ds__swatch"><span style="background: var(--${t.name})"></span><span class="caption">${t.name}</span></div>`)
  .join('');

const type = DESIGN_TOKENS.type.groups
  .flatMap((g) => g.styles)
  .map((s) => `<span class="caption">${s.name}</span><span class="${s.name}">${escapeHtml(s.sample)}</span>`)
  .join('');

const buttons = `<div class="qk-row">
  <button class="qk-btn qk-btn--primary">${glassIcon('square-lock-02')}Lock keyboard</button>
  <button class="qk-btn qk-btn--secondary">${glassIcon('circle-arrow-reload-01')}Check again</button>
  <button class="qk-btn qk-btn--ghost">Quit</button>
  <button class="qk-btn qk-btn--attention">${glassIcon('alert-02')}Allow access</button>
  <button class="qk-btn qk-btn--primary" disabled>Locking…</button>
</div>
<div class="qk-row"><button class="qk-btn qk-btn--primary qk-btn--lg">${glassIcon('square-lock-02')}Lock keyboard</button></div>`;

const pills = `<div class="qk-row">
  <span class="qk-pill">Unlocked</span><span class="qk-pill qk-pill--arming">Locking in 3 s</span>
  <span class="qk-pill qk-pill--locked">Locked</span><span class="qk-pill qk-pill--error">Setup needed</span>
  <button class="qk-pill qk-pill--attention">2 actions needed</button>
</div>`;

const seg = `<div class="qk-row"><div class="qk-seg" role="radiogroup">${DURATIONS.map(
  (d) => `<button role="radio" aria-checked="${d.secs === 120}">${d.label}</button>`,
).join('')}</div>
<button class="qk-switch" role="switch" aria-checked="false" aria-label="off"></button>
<button class="qk-switch" role="switch" aria-checked="true" aria-label="on"></button>
<span>Press ${unlockChordChips('windows')} or ${unlockChordChips('macos')}</span></div>`;

const holds = `<div class="qk-row">
  <button class="qk-hold">${glassIcon('square-unlock-02')}<span>Hold to unlock</span></button>
  <button class="qk-hold" data-holding="true" style="--qk-progress: 0.45">${glassIcon('square-unlock-02')}<span>Hold to unlock</span></button>
  <button class="qk-hold" data-done="true">${glassIcon('square-unlock-02')}<span>Unlocking</span></button>
</div>`;

const ring = (cls: string, offset: number, time: string) => `<div class="qk-countdown ${cls}">
  <svg viewBox="0 0 120 120"><circle class="qk-countdown__track" cx="60" cy="60" r="52"/>
  <circle class="qk-countdown__arc" cx="60" cy="60" r="52" stroke-dasharray="326.7" stroke-dashoffset="${offset}"/></svg>
  <div class="qk-countdown__center"><span class="qk-countdown__time">${time}</span></div></div>`;

const keys = `<div class="qk-keys">
  <span class="qk-key">Q</span><span class="qk-key qk-key--swallowed">U</span><span class="qk-key">E</span>
  <span class="qk-key qk-key--wide">Shift</span><span class="qk-key qk-key--space qk-key--swallowed">space</span>
</div>`;

const devices = `<div class="qk-devices" role="group">
  <button class="qk-device" role="checkbox" aria-checked="true"><span class="qk-device__icon">${glassIcon('laptop')}</span>
    <span><span class="qk-device__name">Apple Internal Keyboard</span><br><span class="qk-device__meta">Built-in</span></span>
    <span class="qk-switch" aria-checked="true"></span></button>
  <button class="qk-device" role="checkbox" aria-checked="false"><span class="qk-device__icon">${glassIcon('bluetooth')}</span>
    <span><span class="qk-device__name">MX Keys</span><br><span class="qk-device__meta">Bluetooth · stays on</span></span>
    <span class="qk-switch" aria-checked="false"></span></button>
  <div class="qk-device qk-device--static"><span class="qk-device__icon">${glassIcon('keyboard')}</span>
    <span><span class="qk-device__name">All keyboards</span><br><span class="qk-device__meta">Built-in and external, locked together</span></span></div>
</div>`;

const card = (mod: string, icon: string, title: string, pill: string, text: string, button: string) =>
  `<div class="qk-perm ${mod}"><div class="qk-perm__icon">${glassIcon(icon)}</div><div class="qk-perm__body">
  <div class="qk-perm__title">${title}${pill}</div><p class="qk-perm__text">${text}</p>${button}</div></div>`;

const cards = `<div class="qk-stack">
  ${card('qk-perm--blocked', 'shield-alert', 'Input access', '<span class="qk-pill qk-pill--error">Blocked</span>', 'Quellkey cannot see the keyboard yet.', '<div class="qk-row"><button class="qk-btn qk-btn--primary">Open settings</button></div>')}
  ${card('qk-perm--attention', 'alert-02', 'Update ready', '<span class="qk-pill qk-pill--attention">New</span>', 'Version 1.2.0 is ready to install.', '<div class="qk-row"><button class="qk-btn qk-btn--attention">Install and restart</button><button class="qk-btn qk-btn--ghost">Later</button></div>')}
  ${card('qk-perm--granted', 'shield-check', 'All set', '<span class="qk-pill qk-pill--locked">Ready</span>', 'Every keyboard can be locked.', '')}
  ${card('', 'brush-cleaning', 'Detect cleaning', '', 'Locks when a cleaning cloth is sensed.', '')}
</div>`;

const icons = Object.keys(ICON_DRAWINGS)
  .map((name) => `<div class="ds__icon">${glassIcon(name)}<span class="caption">${name}</span></div>`)
  .join('');

document.body.innerHTML = `<main class="ds">
  <header class="ds__head">${brandMark()}<div><h1 class="title-lg">Quellkey</h1><p class="caption">Design system · tokens, type, components and glass icons</p></div></header>
  ${section('Colour', `<div class="ds__swatches">${swatches}</div>`)}
  <div class="ds__grid">
    ${section('Type', `<div class="ds__type">${type}</div>`)}
    ${section('Countdown and keys', `<div class="qk-row">${ring('', 90, '1:42')}${ring('qk-countdown--caution', 280, '0:08')}${ring('qk-countdown--sm', 150, '3')}</div>${keys}`)}
  </div>
  ${section('Buttons, pills and choices', `<div class="qk-stack">${buttons}${pills}${seg}${holds}<input class="qk-range" type="range" style="--p: 62%" value="62" aria-label="Width"></div>`)}
  <div class="ds__grid">
    ${section('Keyboards', devices)}
    ${section('Cards', cards)}
  </div>
  ${section('Glass icons', `<div class="ds__icons">${icons}</div>`)}
</main>`;
// Hold buttons draw their filled face from their content, as the hold behaviour does.
for (const hold of document.querySelectorAll<HTMLElement>('.qk-hold')) holdFace(hold);
document.body.dataset.ready = 'true';
