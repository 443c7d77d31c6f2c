// The panel in its panel shell (fitting the window, the caret, opening and closing, Escape), its
// island section, and the page on the in-browser simulation.
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { launch } from './browser';
import { fakeCalls, fakeEmit } from './fake-native';
import { argsOf, isHidden, lockState, openPanel, textOf, textsOf, type PanelOptions, type PanelPage } from './panel-page';

let browser: Browser;
const opened: PanelPage[] = [];

beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});
afterEach(async () => {
  for (const p of opened.splice(0)) {
    expect(p.problems).toEqual([]);
    await p.context.close();
  }
});

async function open(options: PanelOptions = {}): Promise<Page> {
  const p = await openPanel(browser, options);
  opened.push(p);
  return p.page;
}

const heights = async (page: Page) => (await argsOf(page, 'fit_panel')).map((a) => a.height);
const lastHeight = async (page: Page) => (await heights(page)).at(-1);

/** The card's height, and the height its parts would have without scrolling. */
const card = (page: Page) =>
  page.evaluate(() => {
    const box = (id: string) => document.getElementById(id)!;
    const parts = ['.app__header', '.app__footer'].map((s) => document.querySelector(s)!.getBoundingClientRect().height);
    return {
      height: box('app').getBoundingClientRect().height,
      content: parts[0]! + box('body').scrollHeight + parts[1]! + 2, // and the card's 1 px border, top and bottom
      scrolls: box('body').scrollHeight > box('body').clientHeight,
      scrolled: box('app').hasAttribute('data-scrolled'),
      moreBelow: box('app').hasAttribute('data-more-below'),
    };
  });

const root = (page: Page, name: string) =>
  page.evaluate((n) => (n.startsWith('--') ? document.documentElement.style.getPropertyValue(n) : document.documentElement.getAttribute(n)), name);
const bodyStyle = (page: Page) =>
  page.evaluate(() => {
    const css = getComputedStyle(document.body);
    return { opacity: css.opacity, transform: css.transform, origin: css.transformOrigin };
  });

/** Sends "panel-open" and reads, in the same task, the animation the page body starts with. */
const openingAnimation = (page: Page) =>
  page.evaluate(() => {
    (window as unknown as { __QK_FAKE__: { emit(e: string, p: unknown): void } }).__QK_FAKE__.emit('panel-open', null);
    return { panel: document.documentElement.dataset.panel, animation: getComputedStyle(document.body).animationName };
  });

describe('panel shell', () => {
  it('fits the window to the card, capped by the room, and sends a height only when it changes', async () => {
    const page = await open({ panelShell: true, fake: { panelLayout: { caret: null, room: 1032, iconHidden: false } } });
    expect(await root(page, 'data-shell')).toBe('panel');
    expect(await root(page, '--panel-room')).toBe('1032px');
    expect((await fakeCalls(page)).map((c) => c.cmd).slice(-2)).toEqual(['panel_layout', 'fit_panel']);

    // Room to spare: the card is as tall as its content (less the pixel the fit leaves), the window 20 px taller.
    const roomy = await card(page);
    expect(roomy.height).toBeCloseTo(roomy.content - 1, 0);
    expect(await heights(page)).toEqual([Math.ceil(roomy.height + 20)]);
    expect(roomy.moreBelow).toBe(false);

    // Less room than content: the card takes the room less 26 px and its body scrolls.
    for (const [room, cardHeight, window] of [[400, 374, 394], [600.7, 574, 594]]) {
      await fakeEmit(page, 'panel-room', room);
      await expect.poll(() => lastHeight(page)).toBe(window);
      expect(await root(page, '--panel-room')).toBe(`${Math.floor(room!)}px`);
      const small = await card(page);
      expect([small.height, small.scrolls, small.moreBelow, small.scrolled]).toEqual([cardHeight, true, true, false]);
    }
    // The same room again asks for nothing new.
    const sent = (await heights(page)).length;
    await fakeEmit(page, 'panel-room', 600);
    await page.evaluate(() => new Promise(requestAnimationFrame));
    expect((await heights(page)).length).toBe(sent);

    // Scrolling shows the header's line and the top fade; the bottom fade goes when less than 3 px remain.
    const scrollTo = (offsetFromEnd: number | null) =>
      page.evaluate((end) => {
        const b = document.getElementById('body')!;
        b.scrollTop = end === null ? 40 : b.scrollHeight - b.clientHeight - end;
        return new Promise((r) => requestAnimationFrame(r));
      }, offsetFromEnd);
    await scrollTo(null);
    expect(await card(page)).toMatchObject({ scrolled: true, moreBelow: true });
    expect(await page.locator('.app__header').evaluate((h) => getComputedStyle(h).boxShadow)).not.toContain('rgba(0, 0, 0, 0)');
    await scrollTo(3);
    expect(await card(page)).toMatchObject({ scrolled: true, moreBelow: true });
    await scrollTo(2);
    expect(await card(page)).toMatchObject({ scrolled: true, moreBelow: false });

    // Plenty of room again: back to the content's height.
    await fakeEmit(page, 'panel-room', 2000);
    await expect.poll(() => lastHeight(page)).toBe(Math.ceil(roomy.height + 20));
  });

  it('fits to the card as laid out, not as drawn while it is scaled by the closing and opening', async () => {
    const page = await open({ panelShell: true, fake: { panelLayout: { caret: null, room: 1032, iconHidden: false } } });
    const settled = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(r)))));
    const phases = [lockState('arming', { armingMsLeft: 2000 }), lockState('locked', { remainingMs: 60000 }), lockState('idle')];
    const idle = Number((await heights(page))[0]);

    // Shown, nothing transformed: the height of each footer.
    const shown: number[] = [];
    for (const phase of phases) {
      const before = (await heights(page)).length;
      await fakeEmit(page, 'lock-state', phase);
      await expect.poll(async () => (await heights(page)).length).toBe(before + 1);
      shown.push(Number(await lastHeight(page)));
    }
    expect(shown.at(-1)).toBe(idle);
    const sent = [idle, ...shown];
    expect(await heights(page)).toEqual(sent);

    // Hidden and shown again: the next placement's room comes while the card is still scaled down.
    await fakeEmit(page, 'panel-closing', null);
    await expect.poll(async () => (await bodyStyle(page)).opacity).toBe('0');
    await fakeEmit(page, 'panel-room', 1032);
    await fakeEmit(page, 'panel-open', null);
    await expect.poll(() => root(page, 'data-panel')).toBeNull();
    await settled();
    expect(await heights(page)).toEqual(sent);

    // A lock while the panel is hidden changes the footer under the closing scale.
    await fakeEmit(page, 'panel-closing', null);
    await expect.poll(async () => (await bodyStyle(page)).opacity).toBe('0');
    for (const [i, phase] of phases.entries()) {
      await fakeEmit(page, 'lock-state', phase);
      await expect.poll(() => lastHeight(page)).toBe(shown[i]);
      await settled();
    }
    await fakeEmit(page, 'panel-room', 1032);
    await fakeEmit(page, 'panel-open', null);
    await expect.poll(() => root(page, 'data-panel')).toBeNull();
    await settled();
    expect(await heights(page)).toEqual([...sent, ...shown]);
    expect((await card(page)).moreBelow).toBe(false);
  });

  it('caps the card at 874 px while no room is known', async () => {
    const page = await open({ panelShell: true, fake: {}, viewport: { width: 380, height: 1200 } });
    expect(await root(page, '--panel-room')).toBe('');
    await page.evaluate(() => {
      // Content that outgrows any screen, inside one of the body's sections.
      const tall = document.createElement('div');
      tall.style.height = '1200px';
      document.getElementById('settings')!.append(tall);
    });
    await expect.poll(() => lastHeight(page)).toBe(894);
    expect((await card(page)).height).toBe(874);
  });

  it('follows the caret and the native opening and closing, and hides on Escape even while arming', async () => {
    const page = await open({ panelShell: true, fake: {} });
    // Windows sends no caret: the card rises from below about its bottom centre, and sinks 3.6 px as it closes.
    expect(await root(page, 'data-caret')).toBeNull();
    await fakeEmit(page, 'panel-closing', null);
    expect(await root(page, 'data-panel')).toBe('closing');
    await expect.poll(() => bodyStyle(page)).toMatchObject({ opacity: '0', transform: 'matrix(0.98, 0, 0, 0.98, 0, 3.6)' });
    expect((await bodyStyle(page)).origin).toMatch(/^190px \d+(\.\d+)?px$/);

    expect(await openingAnimation(page)).toEqual({ panel: 'opening', animation: 'qk-panel-in' });
    await expect.poll(() => root(page, 'data-panel')).toBeNull();
    expect(await bodyStyle(page)).toMatchObject({ opacity: '1', transform: 'none' });

    // A caret at the top: the card drops from it.
    await fakeEmit(page, 'panel-caret', { x: 120 });
    expect([await root(page, 'data-caret'), await root(page, '--caret-x')]).toEqual(['top', '120px']);
    await fakeEmit(page, 'panel-closing', null);
    await expect.poll(() => bodyStyle(page)).toEqual({ opacity: '0', transform: 'matrix(0.98, 0, 0, 0.98, 0, -3.6)', origin: '120px 0px' });
    await fakeEmit(page, 'panel-caret', null);
    expect(await root(page, 'data-caret')).toBeNull();
    await fakeEmit(page, 'panel-open', null);

    await page.keyboard.press('Escape');
    expect(await argsOf(page, 'hide_panel')).toEqual([{}]);
    await page.click('#lock');
    await expect.poll(() => textOf(page, '#status')).toBe('Locking in 3 s');
    await page.keyboard.press('Escape');
    expect(await argsOf(page, 'hide_panel')).toEqual([{}, {}]);
    expect(await argsOf(page, 'unlock')).toEqual([]);

    await fakeEmit(page, 'lock-state', lockState('idle'));
    await page.getByRole('button', { name: 'Quit' }).click();
    expect(await argsOf(page, 'quit_app')).toEqual([{}]);
  });

  it('opens and closes without movement when the user asks for less motion', async () => {
    const page = await open({ panelShell: true, fake: {}, reducedMotion: 'reduce' });
    await fakeEmit(page, 'panel-closing', null);
    await expect.poll(() => bodyStyle(page)).toMatchObject({ opacity: '0', transform: 'none' });
    expect(await openingAnimation(page)).toEqual({ panel: 'opening', animation: 'qk-fade-in' });
  });

  it.each([
    ['from the program, without a caret', { material: 'native' }, null, null, 0],
    ['from the program, below a caret at the top', { material: 'native' }, { x: 60 }, null, 16],
    ['from the URL, as a preview', { query: '?material=native' }, null, 'true', 0],
  ] as const)('takes the native material %s', async (_, options, caret, preview, margins) => {
    const page = await open({ panelShell: true, fake: {}, ...options });
    expect([await root(page, 'data-material'), await root(page, 'data-material-preview')]).toEqual(['native', preview]);
    if (caret) await fakeEmit(page, 'panel-caret', caret);
    await fakeEmit(page, 'panel-room', 400);
    await expect.poll(() => lastHeight(page)).toBe(374 + margins);
    // Only the preview animates; the program's own material stays opaque.
    await fakeEmit(page, 'panel-closing', null);
    if (preview) await expect.poll(async () => (await bodyStyle(page)).opacity).toBe('0');
    // A fade would still read 1 as it starts: that nothing moves is read with it, in the same task.
    else expect(await page.evaluate(() => [getComputedStyle(document.body).opacity, document.body.getAnimations().length])).toEqual(['1', 0]);
  });

  it('catches up with an earlier placement, and shows the hidden-icon notice until "Got it"', async () => {
    const page = await open({ panelShell: true, fake: { panelLayout: { caret: 40, room: 700, iconHidden: true } } });
    expect([await root(page, 'data-caret'), await root(page, '--caret-x'), await root(page, '--panel-room')]).toEqual(['top', '40px', '700px']);
    expect(await textsOf(page, '#notices .qk-perm__title')).toEqual(['Menu bar icon is hidden']);
    expect(await page.locator('#notices kbd').allInnerTexts()).toEqual(['\u2318']);
    // A notice, not an action: the pill stays calm.
    expect(await textOf(page, '#status')).toBe('Unlocked');
    await page.getByRole('button', { name: 'Got it' }).click();
    expect(await isHidden(page, '#notices')).toBe(true);
    await fakeEmit(page, 'panel-icon-hidden', true);
    expect(await isHidden(page, '#notices')).toBe(true);
  });
});

/**
 * Records from now on each movement that starts, a transition of a transform or an animation: on
 * what (an id, a keyboard's id or a class), of what, and for how long and on what curve. The timing
 * is the one the element's style gives the movement: by the time its event comes, a short movement
 * on a busy machine may have played out already, and a finished one is no longer among the
 * document's animations.
 */
const recordMotions = (page: Page) =>
  page.evaluate(() => {
    const w = window as unknown as { motions: unknown[] };
    w.motions = [];
    // The entries of a computed list, split at the commas between them, not those inside a curve.
    const entries = (list: string) => list.split(/,\s*(?![^()]*\))/);
    const note = (e: TransitionEvent | AnimationEvent) => {
      const target = e.target as Element;
      const pseudo = e.pseudoElement || null;
      const transition = e instanceof TransitionEvent;
      const what = transition ? e.propertyName : e.animationName;
      if (what !== 'transform' && transition) return;
      const css = getComputedStyle(target, pseudo);
      const names = entries(transition ? css.transitionProperty : css.animationName);
      const durations = entries(transition ? css.transitionDuration : css.animationDuration);
      const easings = entries(transition ? css.transitionTimingFunction : css.animationTimingFunction);
      // The last entry naming it wins; shorter lists of times repeat.
      let i = -1;
      names.forEach((name, k) => {
        if (name === what || (transition && name === 'all')) i = k;
      });
      w.motions.push({
        on: target.id || target.closest('[data-id]')?.getAttribute('data-id') || target.getAttribute('class'),
        pseudo,
        what,
        ms: i < 0 ? undefined : Math.round(parseFloat(durations[i % durations.length]!) * 1e6) / 1e3,
        easing: i < 0 ? undefined : easings[i % easings.length],
      });
    };
    document.addEventListener('transitionrun', note);
    document.addEventListener('animationstart', note);
  });
const motions = (page: Page) => page.evaluate(() => (window as unknown as { motions: Record<string, unknown>[] }).motions);
const mark = (page: Page, selector: string) => page.locator(selector).evaluate((el) => el.setAttribute('data-mark', ''));
const knob = { pseudo: '::after', what: 'transform', ms: 220, easing: 'cubic-bezier(0.34, 1.56, 0.64, 1)' };

describe('controls updated in place', () => {
  const linux = {
    platform: 'linux', accessibility: 'not-needed', inputMonitoring: 'not-needed', inputDevices: 'granted',
    helper: 'not-needed', secureInputHolder: null, allGranted: true,
  };
  const keyboards = [
    { id: 'hid:1', name: 'Built-in keyboard', kind: 'built-in' },
    { id: 'hid:2', name: 'Desk', kind: 'usb' },
  ];
  const detecting = { enabled: true, supported: true, running: true, needsPermission: false };

  it('slides the knob of the detection switch and of a keyboard row 12 px in 0.22 s, on the same switch', async () => {
    const page = await open({
      panelShell: true,
      fake: {
        answers: {
          refresh_system: { reply: { permissions: linux, keyboards } },
          get_auto_detect: { reply: { ...detecting, enabled: false, running: false } },
          set_auto_detect: { reply: detecting },
        },
      },
    });
    await mark(page, '#set-detect');
    await mark(page, '#devices [data-id="hid:2"] .qk-switch');
    await recordMotions(page);

    await page.click('#set-detect');
    await expect.poll(() => motions(page)).toEqual([{ on: 'set-detect', ...knob }]);
    await page.click('#devices [data-id="hid:2"]');
    await expect.poll(() => motions(page)).toEqual([{ on: 'set-detect', ...knob }, { on: 'hid:2', ...knob }]);

    for (const sw of ['#set-detect', '#devices [data-id="hid:2"] .qk-switch']) {
      const shown = page.locator(sw);
      expect(await shown.evaluate((el) => [el.hasAttribute('data-mark'), el.getAttribute('aria-checked')])).toEqual([true, 'true']);
      await expect.poll(() => shown.evaluate((el) => getComputedStyle(el, '::after').transform)).toBe('matrix(1, 0, 0, 1, 12, 0)');
    }
    expect(await textOf(page, '#devices [data-id="hid:2"] .qk-device__meta')).toBe('USB');
  });

  it('turns the island chevron and lets the body rise in only when the card opens', async () => {
    const mac = { ...linux, platform: 'macos', inputDevices: 'not-needed', helper: 'ready' };
    const page = await open({ panelShell: true, fake: { answers: { refresh_system: { reply: { permissions: mac, keyboards } } } } });
    await mark(page, '#isl-toggle');
    await mark(page, '#isl-body');
    await recordMotions(page);
    const chevron = { on: 'app__chevron', pseudo: null, what: 'transform', ms: 220, easing: 'ease-out' };
    const rise = { on: 'isl-body', pseudo: null, what: 'qk-rise', ms: 240, easing: 'cubic-bezier(0.16, 1, 0.3, 1)' };
    // Leaves out the buttons' own press.
    const card = async () => (await motions(page)).filter((m) => m.on === chevron.on || m.on === rise.on);

    await page.click('#isl-toggle');
    await expect.poll(card).toEqual([chevron, rise]);
    await page.getByRole('radio', { name: 'Large' }).click();
    await page.getByRole('radio', { name: 'App windows' }).click();
    await page.getByRole('button', { name: 'Reset' }).click();
    expect(await textOf(page, '#isl-summary')).toBe('480 px \u00b7 30 px radius \u00b7 Medium');
    await page.click('#isl-toggle');
    await expect.poll(card).toEqual([chevron, rise, chevron]);
    expect(await page.locator('[data-mark]').evaluateAll((els) => els.map((e) => e.id))).toEqual(['isl-toggle', 'isl-body']);
    await expect.poll(() => page.locator('.app__chevron').evaluate((el) => getComputedStyle(el).transform)).toBe('none');
  });

  it('draws the status pill in muted ink, in the brand colour only when locked', async () => {
    const page = await open({ panelShell: true, fake: {} });
    const colours = () =>
      page.evaluate(() => {
        const probe = (name: string) => {
          const el = document.createElement('span');
          el.style.color = `var(--${name})`;
          document.body.append(el);
          const colour = getComputedStyle(el).color;
          el.remove();
          return colour;
        };
        return { pill: getComputedStyle(document.getElementById('status')!).color, muted: probe('ink-muted'), seal: probe('seal') };
      });
    const ink = async () => {
      // The colour changes over the fast motion time: read it once the change has played.
      await page.locator('#status').evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
      const c = await colours();
      return c.pill === c.muted ? 'muted' : c.pill === c.seal ? 'brand' : c.pill;
    };
    const shown: string[] = [];
    for (const phase of [lockState('arming', { armingMsLeft: 2000 }), lockState('locked'), lockState('idle')]) {
      await fakeEmit(page, 'lock-state', phase);
      shown.push(await ink());
    }
    expect(shown).toEqual(['muted', 'brand', 'muted']);
  });
});

describe('island section', () => {
  const mac = {
    platform: 'macos', accessibility: 'granted', inputMonitoring: 'granted', inputDevices: 'not-needed',
    helper: 'ready', secureInputHolder: null, allGranted: true,
  };

  it('sends the look at most once a frame, asks for a preview at most every 600 ms, and keeps it alive while a slider is held', async () => {
    const page = await open({
      clock: true,
      fake: {
        islandPrefs: { radius: 10, scale: 1.3 },
        answers: { refresh_system: { reply: { permissions: mac, keyboards: [{ id: 'all', name: 'All keyboards', kind: 'all' }] } } },
      },
    });
    expect(await page.locator('#island-heading').textContent()).toBe('Island');
    expect(await textOf(page, '#isl-summary')).toBe('480 px \u00b7 10 px radius \u00b7 Large');
    await page.click('#isl-toggle');
    expect(await textsOf(page, '#isl-layer [role="radio"]')).toEqual(['Everything', 'App windows']);
    expect(await textOf(page, '#isl-body .app__hint')).toBe('Everything also covers the menu bar.');
    expect(await argsOf(page, 'set_island_prefs')).toEqual([]);

    await page.clock.pauseAt(Date.now() + 1000);
    const previews = async () => (await argsOf(page, 'preview_island')).length;
    const sent = async () => (await argsOf(page, 'set_island_prefs')).map((a) => a.prefs);
    const slide = (id: string, ...values: number[]) =>
      page.evaluate(
        ([target, vals]) => {
          const input = document.getElementById(target as string) as HTMLInputElement;
          for (const v of vals as number[]) {
            input.value = String(v);
            input.dispatchEvent(new Event('input', { bubbles: true }));
          }
        },
        [id, values],
      );

    // A quick drag: one send at the next frame with the last value, one preview.
    await slide('isl-width', 500, 510, 520);
    expect(await previews()).toBe(1);
    expect(await sent()).toEqual([]);
    await page.clock.runFor(20);
    expect(await sent()).toEqual([{ width: 520, radius: 10, scale: 1.3, layer: null }]);
    expect(await textOf(page, '#isl-width-value')).toBe('520 px');
    expect(await page.locator('#isl-width').evaluate((el) => el.style.getPropertyValue('--p'))).toMatch(/^45\.45\d*%$/);
    // The summary follows when the slider is let go.
    expect(await textOf(page, '#isl-summary')).toBe('480 px \u00b7 10 px radius \u00b7 Large');
    await page.locator('#isl-width').evaluate((el) => el.dispatchEvent(new Event('change', { bubbles: true })));
    expect(await textOf(page, '#isl-summary')).toBe('520 px \u00b7 10 px radius \u00b7 Large');

    await page.clock.runFor(300);
    await slide('isl-width', 530);
    await page.clock.runFor(20);
    expect([(await sent()).length, await previews()]).toEqual([2, 1]);
    await page.clock.runFor(400);
    await slide('isl-radius', 12);
    expect(await previews()).toBe(2);

    // Held still: a preview at once, every 1,200 ms, and one more on release.
    await page.locator('#isl-radius').evaluate((el) => el.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true })));
    expect(await previews()).toBe(3);
    await page.clock.runFor(2400);
    expect(await previews()).toBe(5);
    await page.evaluate(() => window.dispatchEvent(new PointerEvent('pointerup')));
    expect(await previews()).toBe(6);
    await page.clock.runFor(2400);
    expect(await previews()).toBe(6);

    // Choices rebuild the card and keep the focus on the choice.
    await page.clock.runFor(1000);
    await page.getByRole('radio', { name: 'Small' }).click();
    await page.getByRole('radio', { name: 'App windows' }).click();
    await page.clock.runFor(20);
    expect((await sent()).at(-1)).toEqual({ width: 530, radius: 12, scale: 0.9, layer: 'windows' });
    expect(await textOf(page, '#isl-summary')).toBe('530 px \u00b7 12 px radius \u00b7 Small');
    await page.keyboard.press('ArrowLeft');
    await page.clock.runFor(20);
    expect((await sent()).at(-1)).toMatchObject({ layer: 'everything' });
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Everything');

    await page.getByRole('button', { name: 'Reset' }).click();
    await page.clock.runFor(20);
    expect((await sent()).at(-1)).toEqual({ width: null, radius: null, scale: null, layer: null });
    expect(await textOf(page, '#isl-summary')).toBe('480 px \u00b7 30 px radius \u00b7 Medium');
    const before = await previews();
    await page.getByRole('button', { name: 'Preview' }).click();
    expect(await previews()).toBe(before + 1);
  });
});

describe('on the simulation', () => {
  it('draws the macOS branches: the helper waiting for approval blocks the lock', async () => {
    const page = await open({ query: '?helper=needs-approval' });
    expect(await textsOf(page, '#perms .qk-perm__title')).toEqual(['Keyboard helper Action needed']);
    expect(await textsOf(page, '#perms button')).toEqual(['Open Input Monitoring', 'Ask again']);
    expect(await textOf(page, '#status')).toBe('Setup needed');
    expect(await page.locator('#status').isEnabled()).toBe(true);
    expect(await textOf(page, '#devices')).toBe('All keyboards Built-in and external, locked together');
    expect(await textOf(page, '#lock-reason')).toBe('Turn on the keyboard helper to lock');
    expect(await page.locator('#lock-caption').count()).toBe(0);
    expect(await page.locator('#island-heading').textContent()).toBe('Island');
  });

  it('detects cleaning on the simulation, and its note names the lock length', async () => {
    const page = await open({ query: '?platform=linux&input=granted' });
    expect(await textOf(page, '#detect-note')).toBe('Locks on its own when many keys are pressed at once, like a cloth wiping across them.');
    await page.getByText('Detect cleaning').click();
    await expect.poll(() => page.locator('#set-detect').getAttribute('aria-checked')).toBe('true');
    expect(await textOf(page, '#detect-note')).toBe('Wiping the keys locks them for 2 min. Quellkey never records what you type.');
    await page.getByRole('radio', { name: '5 min' }).click();
    expect(await textOf(page, '#detect-note')).toBe('Wiping the keys locks them for 5 min. Quellkey never records what you type.');
    await page.getByRole('radio', { name: 'Never' }).click();
    expect(await textOf(page, '#detect-note')).toBe('Wiping the keys locks them for 2 min. Quellkey never records what you type.');
    // Linux: the built-in sample keyboard is chosen for the user.
    expect(await page.locator('#devices [aria-checked="true"] .qk-device__name').innerText()).toBe('Apple Internal Keyboard');
    expect(await page.locator('#island-heading').textContent()).toBe('Card');
  });

  it('locks and unlocks in a browser window, and tells of the end in a toast', async () => {
    const page = await open({ query: '?platform=windows', clock: true });
    expect(await root(page, 'data-shell')).toBe('window');
    expect(await page.locator('#quit').count()).toBe(0);
    // From here on the simulation's time moves only when the test says.
    await page.clock.pauseAt(Date.now() + 1000);
    await page.click('#lock');
    expect(await textOf(page, '#status')).toBe('Locking in 3 s');
    await page.clock.runFor(3200);
    await expect.poll(() => textOf(page, '#status')).toBe('Locked');
    await page.bringToFront();
    await page.keyboard.press('Control+Alt+KeyU');
    await expect.poll(() => textOf(page, '#status')).toBe('Unlocked');
    expect(await textOf(page, '#toast')).toBe('Keyboard unlocked');
    await page.clock.runFor(2000);
    expect(await isHidden(page, '#toast')).toBe(true);
  });
});
