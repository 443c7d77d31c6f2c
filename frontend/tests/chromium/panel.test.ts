// The panel page against the fake native runtime, which answers as the program does on Windows:
// start-up, the lock from the button to the end, errors, cards, keyboards, choices and sounds.
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { launch } from './browser';
import { fakeCalls, fakeEmit, fakeListened } from './fake-native';
import {
  argsOf,
  isHidden,
  lockState,
  openPanel,
  soundsPlayed,
  textOf,
  textsOf,
  type PanelOptions,
  type PanelPage,
} from './panel-page';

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
  const p = await openPanel(browser, { fake: {}, ...options });
  opened.push(p);
  return p.page;
}

const WINDOWS = {
  platform: 'windows',
  accessibility: 'not-needed',
  inputMonitoring: 'not-needed',
  inputDevices: 'not-needed',
  helper: 'not-needed',
  secureInputHolder: null,
  allGranted: true,
};
const ALL = [{ id: 'all', name: 'All keyboards', kind: 'all' }];

const checked = (page: Page, selector: string) => page.locator(selector).getAttribute('aria-checked');
const focusedText = (page: Page) => page.evaluate(() => (document.activeElement as HTMLElement | null)?.innerText.trim());
const stored = (page: Page) => page.evaluate(() => JSON.parse(localStorage.getItem('quellkey.settings.v1') ?? 'null'));

describe('start-up', () => {
  it('asks and subscribes in order, pushes the preferences, and draws the Windows answers', async () => {
    const page = await open();
    expect((await fakeCalls(page)).map((c) => c.cmd)).toEqual([
      'get_autostart',
      'get_island_prefs',
      'get_auto_detect',
      'refresh_system',
      'get_state',
      'set_prefs',
      'launch_info',
    ]);
    expect(await argsOf(page, 'refresh_system')).toEqual([{ thorough: false }]);
    expect(await argsOf(page, 'set_prefs')).toEqual([{ deviceIds: [], coverScreen: false, durationSecs: 120 }]);

    // The brand mark stands before the title.
    expect(await page.locator('#brand').evaluate((el) => [el.firstElementChild?.tagName, el.textContent])).toEqual(['svg', 'Quellkey']);
    expect(await textOf(page, '#status')).toBe('Unlocked');
    expect(await page.locator('#status').evaluate((el: HTMLButtonElement) => [el.disabled, el.hasAttribute('title')])).toEqual([true, false]);

    // Windows: the one static "All keyboards" row, no helper or permission cards, detection unsupported.
    expect(await textOf(page, '#devices')).toBe('All keyboards Built-in and external, locked together');
    expect(await page.locator('#devices [role="checkbox"]').count()).toBe(0);
    for (const stack of ['#perms', '#notices', '#update']) {
      expect(await isHidden(page, stack)).toBe(true);
      expect(await page.locator(stack).evaluate((el) => el.childElementCount)).toBe(0);
    }
    expect(await page.locator('#set-detect').evaluate((el: HTMLButtonElement) => [el.disabled, el.getAttribute('aria-checked')])).toEqual([true, 'false']);
    expect(await textOf(page, '#detect-note')).toBe('Not available on this system yet.');

    // The idle footer; the window shell has no "Quit".
    expect(await textOf(page, '#footer')).toBe('Lock keyboard Locks after 3 s \u00b7 Ctrl + Alt + U unlocks Version 1.1.0');
    expect(await page.locator('#lock').isEnabled()).toBe(true);
    expect(await page.locator('#quit').count()).toBe(0);

    // The duration saved by default and the option switches as stored.
    expect(await page.locator('#durations [aria-checked="true"]').innerText()).toBe('2 min');
    expect(await page.locator('#durations [tabindex="0"]').count()).toBe(1);
    expect(await isHidden(page, '#dur-note')).toBe(true);
    const options = await page.locator('#settings [role="switch"]').evaluateAll((els) => els.map((e) => [e.id, e.getAttribute('aria-checked')]));
    expect(options).toEqual([['set-coverScreen', 'false'], ['set-showKeys', 'true'], ['set-sound', 'true'], ['set-autostart', 'false']]);

    // "Pill" on Windows, with its defaults and no layer choice; opening the card sends nothing.
    expect(await page.locator('#island-heading').textContent()).toBe('Pill');
    expect(await textOf(page, '#isl-summary')).toBe('480 px \u00b7 24 px radius \u00b7 Medium');
    const before = (await fakeCalls(page)).length;
    await page.click('#isl-toggle');
    expect(await page.locator('#isl-toggle').getAttribute('aria-expanded')).toBe('true');
    expect(await page.locator('#isl-layer').count()).toBe(0);
    await page.click('#isl-toggle');
    expect(await isHidden(page, '#isl-body')).toBe(true);

    // The window shell neither fits nor hides on Escape.
    await page.keyboard.press('Escape');
    expect((await fakeCalls(page)).length).toBe(before);
  });

  it('asks for a thorough refresh when the window gains focus while idle, and never while a lock runs', async () => {
    const page = await open();
    const focus = () => page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await focus();
    await expect.poll(() => argsOf(page, 'refresh_system')).toEqual([{ thorough: false }, { thorough: true }]);
    for (const phase of ['arming', 'locked'] as const) {
      await fakeEmit(page, 'lock-state', lockState(phase, { armingMsLeft: phase === 'arming' ? 2000 : null }));
      await focus();
    }
    await fakeEmit(page, 'lock-state', lockState('idle'));
    await focus();
    await expect.poll(async () => (await argsOf(page, 'refresh_system')).length).toBe(3);
  });

  it.each([
    ['an ordinary start', { launchInfo: { firstRun: false, atLogin: false } }, {}, ['launch']],
    ['a start at login', { launchInfo: { firstRun: false, atLogin: true } }, {}, []],
    ['the first run', { launchInfo: { firstRun: true, atLogin: false } }, {}, []],
    ['a failed launch query', { answers: { launch_info: { reject: 'no' } } }, {}, []],
    ['an ordinary start with the sound off', {}, { sound: false }, []],
    ['a page loaded again after an ordinary start', { launchInfo: { firstRun: false, atLogin: false }, loadedAgain: true }, {}, []],
  ])('plays the launch sound only on %s', async (_, fake, settings, sounds) => {
    const page = await open({ fake, settings });
    expect(await soundsPlayed(page)).toEqual(sounds);
  });
});

describe('a start-up call that fails', () => {
  const failure = 'the program did not answer';
  const reject = { reject: failure };

  it.each([
    ['the version query', { version: reject }, (page: Page) => textOf(page, '#version'), 'Version'],
    ['get_autostart', { autostart: true, answers: { get_autostart: reject } }, (page: Page) => checked(page, '#set-autostart'), 'false'],
    ['get_island_prefs', { islandPrefs: { width: 600 }, answers: { get_island_prefs: reject } }, (page: Page) => textOf(page, '#isl-summary'),
      "Couldn't read the saved look"],
    ['get_auto_detect', { answers: { get_auto_detect: reject } }, (page: Page) => textOf(page, '#detect-note'),
      'Locks on its own when many keys are pressed at once, like a cloth wiping across them.'],
    ['refresh_system', { answers: { refresh_system: reject } },
      async (page: Page) => [await argsOf(page, 'refresh_system'), await textOf(page, '#lock-reason')],
      [[{ thorough: false }, { thorough: true }], 'Checking permissions\u2026']],
    ['get_state', { answers: { get_state: reject } }, (page: Page) => textOf(page, '#status'), 'Unlocked'],
    ['launch_info', { answers: { launch_info: reject } }, soundsPlayed, []],
  ] as const)('(%s) shows its error, starts with the default, and the page works', async (_, fake, shown, defaults) => {
    const page = await open({ fake });
    await expect.poll(() => textOf(page, '#error')).toBe(failure);
    expect(await shown(page)).toEqual(defaults);
    // The rest of the start-up ran: the preferences went out and the lock's events are followed.
    expect(await argsOf(page, 'set_prefs')).toEqual([{ deviceIds: [], coverScreen: false, durationSecs: 120 }]);
    expect(await fakeListened(page)).toContain('lock-state');
    await page.getByRole('radio', { name: '5 min' }).click();
    expect((await argsOf(page, 'set_prefs')).at(-1)).toMatchObject({ durationSecs: 300 });
  });

  // The look the program holds, which the page could not read at start-up.
  const STORED_LOOK = { islandPrefs: { width: 600, scale: 1.3 } };
  const islandControls = (page: Page) =>
    page.locator('#isl-body .qk-range, #isl-body [role="radio"], #isl-body .qk-btn').evaluateAll((els) =>
      els.map((el) => [el.id || el.textContent, (el as HTMLButtonElement).disabled]));
  /** Lets one animation frame pass in the page: the section sends a change at the frame after it. */
  const nextFrame = (page: Page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));

  it('keeps a look it could not read from being saved over, and asks for it again', async () => {
    const page = await open({ fake: { ...STORED_LOOK, answers: { get_island_prefs: reject } } });
    expect(await textOf(page, '#isl-summary')).toBe("Couldn't read the saved look");
    await page.click('#isl-toggle');
    // Opening the card asks again; this read fails too.
    await expect.poll(async () => (await argsOf(page, 'get_island_prefs')).length).toBe(2);
    expect(await textOf(page, '#isl-unread')).toBe(
      "Changes are off until your saved look can be read, so that it isn't replaced by the defaults.",
    );
    // Preview shows the look the program holds and stays; every control that would change it is off.
    expect(await islandControls(page)).toEqual([
      ['isl-width', true], ['isl-radius', true], ['Small', true], ['Medium', true], ['Large', true],
      ['isl-preview', false], ['isl-reset', true],
    ]);
    // Whatever reaches the controls all the same sends nothing. A click of the mouse on a disabled
    // button reaches no handler at all, but events a script dispatches do: an input on the slider,
    // and a click on a radio or on Reset, which Chromium passes up through the card though the
    // button is off. Each is seen at the document, past the card's handlers, so what keeps them
    // from sending is the section's own check, not the disabled attribute.
    await page.evaluate(() => {
      const w = window as unknown as { reached: string[] };
      w.reached = [];
      for (const type of ['input', 'click']) {
        document.addEventListener(type, (e) => {
          const el = e.target as HTMLElement;
          w.reached.push(`${type} ${el.id || el.textContent}`);
        });
      }
    });
    await page.locator('#isl-width').evaluate((el: HTMLInputElement) => {
      el.value = '520';
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await page.getByRole('radio', { name: 'Small' }).dispatchEvent('click');
    await page.locator('#isl-reset').dispatchEvent('click');
    await nextFrame(page);
    expect(await page.evaluate(() => (window as unknown as { reached: string[] }).reached)).toEqual([
      'input isl-width', 'click Small', 'click isl-reset',
    ]);
    expect(await argsOf(page, 'set_island_prefs')).toEqual([]);
    expect(await textOf(page, '#error')).toBe(failure);
  });

  it.each([
    ['an "island-prefs" event', { answers: { get_island_prefs: reject } },
      (page: Page) => fakeEmit(page, 'island-prefs', { width: 600, radius: null, scale: 1.3, layer: null })],
    ['the read asked again as the window gains focus', { rejectFirst: { get_island_prefs: failure } },
      (page: Page) => page.evaluate(() => window.dispatchEvent(new Event('focus')))],
    ['the read asked again as the card opens', { rejectFirst: { get_island_prefs: failure } }, (page: Page) => page.click('#isl-toggle')],
  ] as const)('takes the look it could not read from %s, ends the failure, and changes only what the user changes', async (_, fake, answer) => {
    const page = await open({ fake: { ...STORED_LOOK, ...fake } });
    expect(await textOf(page, '#error')).toBe(failure);
    expect(await argsOf(page, 'get_island_prefs')).toHaveLength(1);
    await answer(page);
    await expect.poll(() => textOf(page, '#isl-summary')).toBe('600 px \u00b7 24 px radius \u00b7 Large');
    expect(await isHidden(page, '#error')).toBe(true);
    if ((await page.locator('#isl-toggle').getAttribute('aria-expanded')) !== 'true') await page.click('#isl-toggle');
    expect(await isHidden(page, '#isl-unread')).toBe(true);
    expect((await islandControls(page)).filter(([, disabled]) => disabled)).toEqual([]);

    await page.getByRole('radio', { name: 'Small' }).click();
    await expect.poll(() => argsOf(page, 'set_island_prefs')).toEqual([{ prefs: { width: 600, radius: null, scale: 0.9, layer: null } }]);
    // The look of an earlier change, echoed to every window after the user's next one, is older than what the page shows.
    await fakeEmit(page, 'island-prefs', { width: 600, radius: null, scale: 1.3, layer: null });
    expect(await textOf(page, '#isl-summary')).toBe('600 px \u00b7 24 px radius \u00b7 Small');
  });

  it('tries a failed status read again at once, and the status it brings ends the error', async () => {
    const page = await open({ fake: { rejectFirst: { refresh_system: failure } } });
    await expect.poll(() => argsOf(page, 'refresh_system')).toEqual([{ thorough: false }, { thorough: true }]);
    await expect.poll(() => page.locator('#lock').isEnabled()).toBe(true);
    expect(await textOf(page, '#devices')).toBe('All keyboards Built-in and external, locked together');
    expect(await isHidden(page, '#error')).toBe(true);
  });

  it('lets a later status unblock the lock when the second read fails too', async () => {
    const page = await open({ fake: { answers: { refresh_system: reject } } });
    await expect.poll(() => argsOf(page, 'refresh_system')).toEqual([{ thorough: false }, { thorough: true }]);
    expect(await page.locator('#lock').isEnabled()).toBe(false);
    await fakeEmit(page, 'system-changed', { permissions: WINDOWS, keyboards: ALL });
    expect(await page.locator('#lock').isEnabled()).toBe(true);
    expect(await isHidden(page, '#error')).toBe(true);
  });

  const first = 'the first call failed';
  const second = 'the second call failed';
  /** The messages on the error line. */
  const errorLines = async (page: Page) => ((await isHidden(page, '#error')) ? [] : textsOf(page, '#error p'));

  it.each([
    ['get_autostart and get_auto_detect', { answers: { get_autostart: { reject: first }, get_auto_detect: { reject: second } } }, [first, second]],
    ['the version query and launch_info, which fails last', { version: { reject: first }, answers: { launch_info: { reject: second } } },
      [first, second]],
    ['get_island_prefs and get_state', { answers: { get_island_prefs: { reject: first }, get_state: { reject: second } } }, [first, second]],
    ['get_autostart and get_auto_detect with the same text', { answers: { get_autostart: { reject: first }, get_auto_detect: { reject: first } } },
      [first]],
  ] as const)('(%s) shows every failure on the error line, each once', async (_, fake, lines) => {
    const page = await open({ fake });
    expect(await errorLines(page)).toEqual(lines);
  });

  const untilLockable = (page: Page) => expect.poll(() => page.locator('#lock').isEnabled()).toBe(true);

  const lockFailed = "Couldn't lock the keyboard: busy";
  it.each([
    // The lock button is enabled only once a snapshot has come.
    ['a snapshot from the status read asked again at once', { rejectFirst: { refresh_system: second }, answers: { get_autostart: { reject: first } } },
      untilLockable, [first]],
    ['a snapshot from a system-changed event after the second read failed too',
      { answers: { refresh_system: { reject: second }, get_autostart: { reject: first } } },
      (page: Page) => fakeEmit(page, 'system-changed', { permissions: WINDOWS, keyboards: ALL }), [first]],
    ['a lock state with its own error after get_state failed', { answers: { get_state: { reject: second }, get_autostart: { reject: first } } },
      (page: Page) => fakeEmit(page, 'lock-state', lockState('idle', { error: lockFailed })), [lockFailed, first]],
  ] as const)('ends only the failure that %s answers', async (_, fake, answer, lines) => {
    const page = await open({ fake });
    await answer(page);
    expect(await errorLines(page)).toEqual(lines);
    expect(await checked(page, '#set-autostart')).toBe('false');
  });

  const autostartFailed = 'the start at login could not be read';
  const detectFailed = 'the detection status could not be read';
  const DETECTING = { enabled: true, supported: true, running: true, needsPermission: false };
  /** Works a switch and waits until it shows the program's answer, which the page takes in one step. */
  const turnOn = async (page: Page, selector: string) => {
    await page.click(selector);
    await expect.poll(() => checked(page, selector)).toBe('true');
  };
  it.each([
    ['get_auto_detect by an "auto-detect" event', {}, (page: Page) => fakeEmit(page, 'auto-detect', DETECTING), [autostartFailed]],
    ['get_auto_detect by the "Detect cleaning" switch', { set_auto_detect: { reply: DETECTING } },
      (page: Page) => turnOn(page, '#set-detect'), [autostartFailed]],
    ['get_autostart by the "Open at login" switch', {}, (page: Page) => turnOn(page, '#set-autostart'), [detectFailed]],
  ] as const)('ends the failure of %s, which answers the same question', async (_, answers, answer, lines) => {
    const page = await open({
      fake: { answers: { get_autostart: { reject: autostartFailed }, get_auto_detect: { reject: detectFailed }, ...answers } },
    });
    expect(await errorLines(page)).toEqual([autostartFailed, detectFailed]);
    await answer(page);
    expect(await errorLines(page)).toEqual(lines);
  });

  it('leaves no failure of the status read that a snapshot during it answered, even while a lock runs', async () => {
    // The snapshot reaches the page before the read's failure; no read is asked again while locked.
    const page = await open({
      fake: {
        rejectFirst: { refresh_system: failure },
        answers: { get_state: { reply: lockState('locked') } },
        emitsDuring: { refresh_system: { event: 'system-changed', payload: { permissions: WINDOWS, keyboards: ALL } } },
      },
    });
    expect(await textOf(page, '#status')).toBe('Locked');
    expect(await textOf(page, '#devices')).toBe('All keyboards Built-in and external, locked together');
    expect(await errorLines(page)).toEqual([]);
    expect(await argsOf(page, 'refresh_system')).toEqual([{ thorough: false }]);
  });

  it('keeps a snapshot that came after the status read answered, not the older answer', async () => {
    const denied = { ...WINDOWS, platform: 'linux', inputDevices: 'denied', allGranted: false };
    const page = await open({
      fake: {
        answers: { refresh_system: { reply: { permissions: denied, keyboards: ALL } } },
        // Sent as get_state, asked with the read, is in flight: after the read's answer.
        emitsDuring: { get_state: { event: 'system-changed', payload: { permissions: WINDOWS, keyboards: ALL } } },
      },
    });
    expect(await page.locator('#island-heading').textContent()).toBe('Pill');
    expect(await isHidden(page, '#perms')).toBe(true);
    expect(await page.locator('#lock').isEnabled()).toBe(true);
  });

  const LINUX = { ...WINDOWS, platform: 'linux', inputDevices: 'granted' };
  const MAC = { ...WINDOWS, platform: 'macos', accessibility: 'granted', inputMonitoring: 'granted', helper: 'ready' };
  it.each([
    ['Windows from a status read asked again', { rejectFirst: { refresh_system: failure } }, untilLockable, WINDOWS, 'Pill', ['480', '24'], 0],
    ['Linux from a status read asked again',
      { rejectFirst: { refresh_system: failure }, answers: { refresh_system: { reply: { permissions: LINUX, keyboards: ALL } } } },
      untilLockable, LINUX, 'Card', ['580', '16'], 0],
    ['macOS from a system-changed event after Windows', {},
      (page: Page) => fakeEmit(page, 'system-changed', { permissions: MAC, keyboards: ALL }), MAC, 'Island', ['480', '30'], 1],
  ] as const)('builds the island section again for %s', async (_, fake, snapshotCame, permissions, heading, [width, radius], layers) => {
    const page = await open({ fake });
    await snapshotCame(page);
    expect(await page.locator('#island-heading').textContent()).toBe(heading);
    expect(await textOf(page, '#isl-summary')).toBe(`${width} px \u00b7 ${radius} px radius \u00b7 Medium`);
    expect([await page.locator('#isl-width').inputValue(), await page.locator('#isl-radius').inputValue()]).toEqual([width, radius]);
    expect(await page.locator('#isl-layer').count()).toBe(layers);

    // Other permissions of the same platform leave the card as built.
    await page.locator('#isl-toggle').evaluate((el) => (el.dataset.mark = 'kept'));
    await fakeEmit(page, 'system-changed', { permissions: { ...permissions, allGranted: false }, keyboards: ALL });
    expect(await page.locator('#isl-toggle').getAttribute('data-mark')).toBe('kept');
    expect(await page.locator('#island-heading').textContent()).toBe(heading);
  });
});

describe('a lock that ends while the page starts', () => {
  // The page is loaded again while the program runs: its state read may answer with a lock that
  // ends at once, as on a quick cancel right after a lock started.
  const ends = { event: 'lock-state', payload: lockState('idle') };
  it.each([
    ['after the state read answered, before the page took the answer',
      { answers: { get_state: { reply: lockState('arming', { armingMsLeft: 2000, totalMs: 120000 }) } },
        emitsAfter: { get_state: ends }, answersAfter: { refresh_system: 'get_state' } }],
    ['after the page drew the state it read, while it asks its last start-up question',
      { answers: { get_state: { reply: lockState('arming', { armingMsLeft: 2000, totalMs: 120000 }) } }, emitsDuring: { launch_info: ends } }],
    // Seen locked and then ended before the page was drawn: a page that never showed the lock tells
    // of no unlock, even in the window shell.
    ['before the page was drawn, after it had been told of the lock',
      { emitsDuring: { refresh_system: { event: 'lock-state', payload: lockState('locked') }, get_state: ends } }],
  ] as const)('shows as ended a lock that ends %s', async (_, fake) => {
    const page = await open({ fake });
    expect(await textOf(page, '#status')).toBe('Unlocked');
    expect(await page.locator('#lock').isEnabled()).toBe(true);
    expect(await page.locator('#toast').textContent()).toBe('');
  });
});

describe('a lock', () => {
  it('goes from "Lock keyboard" through arming to locked and back, following the lock-state events', async () => {
    // The toast at the end hides after a while: time moves only when the test says.
    const page = await open({ clock: true });
    await page.clock.pauseAt(Date.now() + 1000);
    await page.click('#lock');
    expect(await argsOf(page, 'start_lock')).toEqual([{ durationSecs: 120, armDelayMs: 3000, deviceIds: [], coverScreen: false }]);
    await expect.poll(() => textOf(page, '#status')).toBe('Locking in 3 s');
    expect(await page.locator('#footer [role="timer"]').getAttribute('aria-label')).toBe('Locking soon');
    expect(await focusedText(page)).toBe('Cancel');

    // The arming block is built once; then only its number and arc follow the events.
    await page.locator('#cancel').evaluate((el) => (el.dataset.mark = 'first'));
    const ring = async () => ({
      number: await textOf(page, '#ring-number'),
      offset: Number(await page.locator('.app__ring .qk-countdown__arc').evaluate((el) => (el as SVGElement).style.strokeDashoffset)),
      pill: await textOf(page, '#status'),
    });
    for (const [left, number, pill, offset] of [
      [3000, '3', 'Locking in 3 s', 0],
      [2000, '2', 'Locking in 2 s', 209.43],
      [1000, '1', 'Locking in 1 s', 418.87],
      [400, '1', 'Locking in 1 s', 544.53],
      [0, '1', 'Locking in 0 s', 628.3],
    ] as const) {
      await fakeEmit(page, 'lock-state', lockState('arming', { armingMsLeft: left, totalMs: 120000 }));
      const shown = await ring();
      expect({ ...shown, offset: Math.round(shown.offset * 100) / 100 }).toEqual({ number, pill, offset });
    }
    expect(await page.locator('#cancel').getAttribute('data-mark')).toBe('first');

    await fakeEmit(page, 'lock-state', lockState('locked', { remainingMs: 120000, totalMs: 120000 }));
    expect(await textOf(page, '#footer')).toBe('Locked. Unlock from the bar at the top or press Ctrl Alt U');
    expect(await page.locator('#footer kbd').allInnerTexts()).toEqual(['Ctrl', 'Alt', 'U']);
    expect(await page.locator('#status').getAttribute('class')).toBe('qk-pill app__status qk-pill--locked');
    expect(await textOf(page, '#status')).toBe('Locked');
    expect(await isHidden(page, '#toast')).toBe(true);

    await fakeEmit(page, 'lock-state', lockState('idle', { keysIgnored: 4 }));
    expect(await page.locator('#lock').isEnabled()).toBe(true);
    expect(await textOf(page, '#status')).toBe('Unlocked');
    // In the window shell the end of a lock is told in a toast.
    expect(await isHidden(page, '#toast')).toBe(false);
    expect(await textOf(page, '#toast')).toBe('Keyboard unlocked');
  });

  it('cancels while arming with "unlock", and shows no toast for a lock that never engaged', async () => {
    // A toast would hide after a while: time moves only when the test says, so one shown is still there.
    const page = await open({ settings: { coverScreen: true, durationSecs: null }, clock: true });
    await page.clock.pauseAt(Date.now() + 1000);
    await page.click('#lock');
    expect(await argsOf(page, 'start_lock')).toEqual([{ durationSecs: null, armDelayMs: 3000, deviceIds: [], coverScreen: true }]);
    await page.locator('#cancel').click();
    expect(await argsOf(page, 'unlock')).toEqual([{}]);
    await expect.poll(() => page.locator('#lock').count()).toBe(1);
    expect(await isHidden(page, '#toast')).toBe(true);

    // Covered: the locked caption points at the cover. The start's own answer (arming) is
    // awaited first, or it could land after the event and put the page back to arming.
    await page.click('#lock');
    await expect.poll(() => textOf(page, '#status')).toBe('Locking in 3 s');
    await fakeEmit(page, 'lock-state', lockState('locked'));
    expect(await textOf(page, '#footer')).toBe('Locked. Unlock from the cover or press Ctrl Alt U');
  });

  it('shows an engine failure in the error line until the next lock, and a refused lock without leaving idle', async () => {
    const page = await open();
    const failure = "Couldn't lock the keyboard: permission denied: <b>input</b> & more";
    await fakeEmit(page, 'lock-state', lockState('idle', { error: failure }));
    expect(await isHidden(page, '#error')).toBe(false);
    expect(await textOf(page, '#error')).toBe(failure);
    expect(await page.locator('#error b').count()).toBe(0);

    // The next lock's arming state carries no error.
    await page.click('#lock');
    await expect.poll(() => isHidden(page, '#error')).toBe(true);

    // The program still arms that lock: a second start is refused, and the page stays idle.
    await fakeEmit(page, 'lock-state', lockState('idle'));
    await page.click('#lock');
    await expect.poll(() => textOf(page, '#error')).toBe('A lock is already running');
    expect(await page.locator('#lock').isEnabled()).toBe(true);
    expect(await textOf(page, '#status')).toBe('Unlocked');
  });
});

describe('cards', () => {
  const snapshot = (permissions: Record<string, unknown>) => ({ permissions: { ...WINDOWS, ...permissions }, keyboards: ALL });
  const cardTitles = (page: Page) => textsOf(page, '#perms .qk-perm__title');

  it('shows the cards that the permissions call for, counts them in the pill, and blocks the lock', async () => {
    const page = await open();
    const mac = { platform: 'macos', accessibility: 'granted', inputMonitoring: 'granted', inputDevices: 'not-needed' };
    const cases: [string, Record<string, unknown>, string[], string, boolean, string | null][] = [
      ['macOS, helper missing, secure entry held', { ...mac, helper: 'missing', secureInputHolder: 'Pass<word> & Co', allGranted: false },
        ['Keyboard helper Not installed', 'Secure keyboard entry On'], 'Setup needed', true, 'Pass<word> & Co is holding secure keyboard entry'],
      ['macOS, helper outdated', { ...mac, helper: 'outdated', allGranted: true },
        ['Keyboard helper Update needed'], 'Action needed', true, 'Update the keyboard helper to lock'],
      ['macOS, helper waiting for approval', { ...mac, helper: 'needs-approval', allGranted: false },
        ['Keyboard helper Action needed'], 'Setup needed', true, 'Turn on the keyboard helper to lock'],
      ['macOS, no helper, both permissions denied', { ...mac, helper: 'missing', accessibility: 'denied', inputMonitoring: 'denied', allGranted: false },
        ['Keyboard helper Not installed', 'Accessibility Off', 'Input Monitoring Off'], 'Setup needed', true, 'Allow Accessibility and Input Monitoring to lock'],
      ['macOS, no helper, nothing denied yet', { ...mac, helper: 'missing', allGranted: false },
        ['Keyboard helper Not installed'], 'Setup needed', false, 'Finish setup to lock'],
      ['macOS, helper ready', { ...mac, helper: 'ready', allGranted: true }, [], 'Unlocked', false, null],
      ['Linux without input access', { platform: 'linux', inputDevices: 'denied', allGranted: false },
        ['Input devices Off'], 'Setup needed', true, 'Allow input device access to lock'],
      ['Windows', {}, [], 'Unlocked', false, null],
    ];
    for (const [name, permissions, titles, pill, clickable, reason] of cases) {
      await fakeEmit(page, 'system-changed', snapshot(permissions));
      const shown = {
        name,
        titles: await cardTitles(page),
        stackHidden: await isHidden(page, '#perms'),
        pill: await textOf(page, '#status'),
        clickable: await page.locator('#status').isEnabled(),
        reason: (await page.locator('#lock-reason').count()) ? await textOf(page, '#lock-reason') : null,
        lockEnabled: await page.locator('#lock').isEnabled(),
      };
      expect(shown).toEqual({ name, titles, stackHidden: titles.length === 0, pill, clickable, reason, lockEnabled: reason === null });
    }

    // The holder's name is shown in bold, as typed.
    await fakeEmit(page, 'system-changed', snapshot(cases[0]![1]));
    expect(await page.locator('#perms b').allInnerTexts()).toEqual(['Pass<word> & Co']);

    // A lock error stays while setup is unfinished and goes once everything is granted.
    await fakeEmit(page, 'lock-state', lockState('idle', { error: "Couldn't lock the keyboard: permission denied: no access" }));
    await fakeEmit(page, 'system-changed', snapshot({ ...mac, helper: 'missing', allGranted: false }));
    expect(await isHidden(page, '#error')).toBe(false);
    await fakeEmit(page, 'system-changed', snapshot({}));
    expect(await isHidden(page, '#error')).toBe(true);
  });

  it('leads from the pill to the first of two attention cards, and a card action takes one away', async () => {
    const page = await open({
      clock: true,
      reducedMotion: 'reduce',
      fake: {
        answers: {
          refresh_system: { reply: snapshot({ platform: 'macos', helper: 'outdated', allGranted: true }) },
          get_auto_detect: { reply: { enabled: true, supported: true, running: false, needsPermission: true } },
        },
      },
    });
    expect(await textOf(page, '#status')).toBe('2 actions needed');
    expect(await page.locator('#status').getAttribute('title')).toBe('Show what needs attention');
    expect(await textsOf(page, '#notices .qk-perm__title')).toEqual(['Detect cleaning needs access Action needed']);
    expect(await page.locator('#detect .app__flag').innerText()).toBe('Needs Input Monitoring');
    expect(await isHidden(page, '#detect-note')).toBe(true);

    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await page.clock.pauseAt(Date.now() + 1000);
    await page.click('#status');
    const helper = page.locator('#perms .qk-perm').first();
    expect(await helper.getAttribute('data-flash')).toBe('');
    expect(await focusedText(page)).toBe('Update helper');
    expect(await helper.evaluate((el) => el.getBoundingClientRect().top >= 0)).toBe(true);
    await page.clock.runFor(1200);
    expect(await helper.getAttribute('data-flash')).toBeNull();

    // "Turn off" switches detection off: its notice goes and one action is left.
    await page.clock.resume();
    await page.getByRole('button', { name: 'Turn off' }).click();
    expect(await argsOf(page, 'set_auto_detect')).toEqual([{ enabled: false }]);
    await expect.poll(() => textOf(page, '#status')).toBe('Action needed');
    expect(await isHidden(page, '#notices')).toBe(true);
    expect(await page.locator('#detect .app__flag').count()).toBe(0);
  });

  it.each([
    ['"Open Settings"', { helper: 'missing', accessibility: 'denied', allGranted: false }, '[data-action="request"]', {}, ['request_permissions']],
    ['"Open Settings" refused', { helper: 'missing', accessibility: 'denied', allGranted: false }, '[data-action="request"]',
      { request_permissions: { reject: 'no settings here' } }, ['request_permissions']],
    ['"Open Input Monitoring"', { helper: 'needs-approval', allGranted: false }, '[data-action="helper-settings"]', {}, ['open_helper_settings']],
    ['"Ask again"', { helper: 'needs-approval', allGranted: false }, '[data-action="helper-prompt"]', {}, ['request_helper_access']],
    ['"Check again"', { helper: 'missing', inputMonitoring: 'denied', allGranted: false }, '[data-action="recheck"]', {}, []],
  ])('sends what the permission card\'s %s asks for, then a thorough refresh', async (_, permissions, button, answers, sent) => {
    const page = await open({
      fake: {
        answers: { refresh_system: { reply: snapshot({ platform: 'macos', accessibility: 'granted', inputMonitoring: 'granted', ...permissions }) }, ...answers },
        // The command's answer waits on the page clock, so the page is seen before it answers.
        delays: Object.fromEntries(sent.map((cmd) => [cmd, 1])),
      },
      clock: true,
    });
    await page.clock.pauseAt(Date.now() + 1000);
    const before = (await fakeCalls(page)).length;
    await page.click(`#perms ${button}`);
    const after = async () => (await fakeCalls(page)).slice(before).map((c) => (c.cmd === 'refresh_system' ? c.args : c.cmd));
    // Nothing more goes out while the card's command is unanswered.
    if (sent.length > 0) expect(await after()).toEqual(sent);
    await page.clock.runFor(1);
    await expect.poll(after).toEqual([...sent, { thorough: true }]);
    expect(await isHidden(page, '#error')).toBe(true);
  });

  it('opens Input Monitoring from the detection notice', async () => {
    const page = await open({
      fake: { answers: { get_auto_detect: { reply: { enabled: true, supported: true, running: false, needsPermission: true } } } },
    });
    const before = (await fakeCalls(page)).length;
    await page.click('#notices [data-notice="detect-settings"]');
    await expect.poll(async () => (await fakeCalls(page)).slice(before).map((c) => c.cmd)).toEqual(['open_helper_settings']);
    expect(await textsOf(page, '#notices .qk-perm__title')).toEqual(['Detect cleaning needs access Action needed']);
  });

  it.each([
    ['the "Detect cleaning" switch', { enabled: false, supported: true, running: false, needsPermission: false }, '#set-detect'],
    ['"Turn off" on the detection notice', { enabled: true, supported: true, running: false, needsPermission: true }, '#notices [data-notice="detect-off"]'],
  ])('keeps the detection switch and status as they were when the program refuses %s', async (_, status, control) => {
    const page = await open({
      clock: true,
      fake: {
        answers: { get_auto_detect: { reply: status }, set_auto_detect: { reject: 'the setting could not be saved' } },
        // The refusal waits on the page clock, so the test knows when the page has taken it.
        delays: { set_auto_detect: 1 },
      },
    });
    await page.clock.pauseAt(Date.now() + 1000);
    const shown = async () => ({
      switch: await checked(page, '#set-detect'),
      flag: await page.locator('#detect .app__flag').count(),
      note: await textOf(page, '#detect-note'),
      notices: await textsOf(page, '#notices .qk-perm__title'),
      pill: await textOf(page, '#status'),
    });
    const before = await shown();
    await page.click(control);
    expect(await argsOf(page, 'set_auto_detect')).toEqual([{ enabled: !status.enabled }]);
    await page.clock.runFor(1);
    expect(await shown()).toEqual(before);
    expect(await soundsPlayed(page)).toEqual(['launch']);
  });

  it.each([
    ['a failure', 'the helper could not be copied', "Couldn't install the keyboard helper: the helper could not be copied"],
    ['a cancelled password prompt', 'Authorization was cancelled by the user', null],
  ])('installs the keyboard helper and reports %s, then restores the button', async (_, rejection, error) => {
    const page = await open({
      clock: true,
      fake: {
        answers: {
          refresh_system: { reply: snapshot({ platform: 'macos', helper: 'missing', allGranted: true }) },
          install_helper: { reject: rejection },
        },
        // The answer waits on the paused page clock, so the button is seen while the command is in flight.
        delays: { install_helper: 1 },
      },
    });
    await page.clock.pauseAt(Date.now() + 1000);
    const install = page.getByRole('button', { name: 'Install helper' });
    await install.click();
    const waiting = page.locator('#perms [data-action="install-helper"]');
    expect(await waiting.evaluate((b: HTMLButtonElement) => [b.disabled, b.innerText])).toEqual([true, 'Waiting for password\u2026']);
    await page.clock.resume();
    await expect.poll(async () => (await argsOf(page, 'refresh_system')).at(-1)).toEqual({ thorough: true });
    await expect.poll(() => waiting.evaluate((b: HTMLButtonElement) => [b.disabled, b.innerText])).toEqual([false, 'Install helper']);
    expect(await argsOf(page, 'install_helper')).toEqual([{}]);
    expect(await isHidden(page, '#error')).toBe(error === null);
    if (error) expect(await textOf(page, '#error')).toBe(error);
  });

  it('tells of updates: up to date for 4 s, an update that then stays, and a failed install', async () => {
    const page = await open({ clock: true, fake: { delays: { install_update: 1 } } });
    await page.clock.pauseAt(Date.now() + 1000);
    await page.click('#version');
    await page.clock.runFor(1);
    expect(await argsOf(page, 'check_for_update')).toEqual([{}]);
    expect(await textOf(page, '#update')).toBe('Quellkey is up to date.');

    await page.clock.runFor(3000);
    await fakeEmit(page, 'update-available', { version: '1.2.0', currentVersion: '1.1.0', notes: null });
    expect(await textOf(page, '#update')).toBe('Update available 1.2.0 You have 1.1.0. Install and restart Later');
    await page.clock.runFor(2000);
    expect(await isHidden(page, '#update')).toBe(false);

    // The fake program has nothing to install: the failure goes to the error line, the card returns.
    const install = page.getByRole('button', { name: 'Install and restart' });
    await install.click();
    expect(await page.locator('#update [data-update="install"]').evaluate((b: HTMLButtonElement) => [b.disabled, b.innerText]))
      .toEqual([true, 'Installing\u2026']);
    await page.clock.runFor(1);
    expect(await argsOf(page, 'install_update')).toEqual([{}]);
    expect(await textOf(page, '#error')).toBe('No update is ready to install');
    expect(await install.isEnabled()).toBe(true);

    await page.getByRole('button', { name: 'Later' }).click();
    expect(await isHidden(page, '#update')).toBe(true);
  });

  it('keeps an update put off with "Later" away through reloads until a check finds it again', async () => {
    const update = { version: '1.2.0', currentVersion: '1.1.0', notes: null };
    const card = 'Update available 1.2.0 You have 1.1.0. Install and restart Later';
    const page = await open({ fake: { waitingUpdate: update } });
    // Each load of the page hears of the update that waits as it subscribes, and shows it once
    // its start-up, which asks the program more after subscribing, is over.
    const reload = async () => {
      await page.reload();
      await page.waitForSelector('html[data-ready="true"]', { state: 'attached' });
    };
    expect(await textOf(page, '#update')).toBe(card);
    await reload();
    expect(await textOf(page, '#update')).toBe(card);

    await page.getByRole('button', { name: 'Later' }).click();
    expect(await isHidden(page, '#update')).toBe(true);
    await expect.poll(() => argsOf(page, 'put_off_update')).toEqual([{ version: '1.2.0' }]);
    for (let load = 0; load < 2; load++) {
      await reload();
      expect(await isHidden(page, '#update')).toBe(true);
    }

    await page.click('#version');
    await expect.poll(() => textOf(page, '#update')).toBe(card);
    await reload();
    expect(await textOf(page, '#update')).toBe(card);
  });

  it.each([
    ['finds none', { reply: null }, 'Quellkey is up to date.'],
    ['fails', { reject: 'the update feed could not be reached' }, "Couldn't check for updates. the update feed could not be reached"],
  ])('shows for 4 s that a check %s', async (_, answer, message) => {
    const page = await open({ clock: true, fake: { answers: { check_for_update: answer } } });
    await page.clock.pauseAt(Date.now() + 1000);
    await page.click('#version');
    await page.clock.runFor(1);
    expect(await textOf(page, '#update')).toBe(message);
    await page.clock.runFor(3990);
    expect(await isHidden(page, '#update')).toBe(false);
    await page.clock.runFor(20);
    expect(await isHidden(page, '#update')).toBe(true);
  });
});

describe('keyboards', () => {
  const keyboards = [
    { id: 'hid:1', name: '<b>Desk</b> & "Co"', kind: 'usb' },
    { id: 'hid:2', name: 'Built-in keyboard', kind: 'built-in' },
    { id: 'hid:3', name: 'Travel', kind: 'bluetooth' },
    { id: 'hid:4', name: 'Spare', kind: 'other' },
  ];
  const linux = { ...WINDOWS, platform: 'linux', inputDevices: 'granted' };

  it('keeps the saved order, drops unknown ids, and always keeps one keyboard checked', async () => {
    const page = await open({
      settings: { deviceIds: ['gone', 'hid:3', 'hid:1'] },
      fake: { answers: { refresh_system: { reply: { permissions: linux, keyboards } } } },
    });
    const prefs = async () => (await argsOf(page, 'set_prefs')).map((a) => a.deviceIds);
    expect(await prefs()).toEqual([['hid:3', 'hid:1']]);
    const rows = () =>
      page.locator('#devices .qk-device').evaluateAll((els) =>
        els.map((e) => [e.getAttribute('aria-checked'), (e.querySelector('.qk-device__name') as HTMLElement).innerText,
          (e.querySelector('.qk-device__meta') as HTMLElement).innerText]),
      );
    expect(await rows()).toEqual([
      ['true', '<b>Desk</b> & "Co"', 'USB'],
      ['false', 'Built-in keyboard', 'Built-in \u00b7 stays on'],
      ['true', 'Travel', 'Bluetooth'],
      ['false', 'Spare', 'Keyboard \u00b7 stays on'],
    ]);

    const row = (id: string) => page.locator(`#devices [data-id="${id}"]`);
    await row('hid:3').click();
    await row('hid:1').click(); // the only one checked: the built-in keyboard is checked again
    expect(await prefs()).toEqual([['hid:3', 'hid:1'], ['hid:1'], [], ['hid:2']]);
    expect((await rows()).map((r) => r[0])).toEqual(['false', 'true', 'false', 'false']);
    expect((await stored(page)).deviceIds).toEqual(['hid:2']);
    await row('hid:4').click();
    await page.click('#lock');
    expect((await argsOf(page, 'start_lock'))[0]!.deviceIds).toEqual(['hid:2', 'hid:4']);

    // A list without keyboards: one static row, and nothing to lock.
    await fakeEmit(page, 'lock-state', lockState('idle'));
    await fakeEmit(page, 'system-changed', { permissions: linux, keyboards: [] });
    expect(await textOf(page, '#devices')).toBe('No keyboards found Plug one in, or check input access.');
    expect(await textOf(page, '#lock-reason')).toBe('Choose a keyboard to lock');
    expect(await page.locator('#lock').isEnabled()).toBe(false);
  });

  it('picks the first keyboard when none is built in and none saved is listed', async () => {
    const page = await open({
      settings: { deviceIds: ['gone'] },
      fake: { answers: { refresh_system: { reply: { permissions: linux, keyboards: [keyboards[2], keyboards[0]] } } } },
    });
    expect((await argsOf(page, 'set_prefs')).map((a) => a.deviceIds)).toEqual([['hid:3'], ['hid:3']]);
  });
});

describe('choices', () => {
  it('chooses the duration by click and by arrow keys, with the note for "Never"', async () => {
    const page = await open({ settings: { durationSecs: 45 } });
    // A stored length the list does not hold: none is checked, the first stays reachable.
    expect(await page.locator('#durations [aria-checked="true"]').count()).toBe(0);
    expect(await page.locator('#durations [tabindex="0"]').innerText()).toBe('30 s');

    await page.getByRole('radio', { name: 'Never' }).click();
    expect((await argsOf(page, 'set_prefs')).at(-1)).toEqual({ deviceIds: [], coverScreen: false, durationSecs: null });
    expect(await textOf(page, '#dur-note')).toBe('Stays locked until you hold the on-screen button or press Ctrl Alt U .');
    expect(await page.locator('#dur-note kbd').allInnerTexts()).toEqual(['Ctrl', 'Alt', 'U']);
    expect(await focusedText(page)).toBe('Never');
    expect((await stored(page)).durationSecs).toBeNull();

    for (const [key, label] of [['ArrowRight', '30 s'], ['ArrowLeft', 'Never'], ['ArrowUp', '5 min'], ['ArrowDown', 'Never']]) {
      await page.keyboard.press(key!);
      expect([key, await page.locator('#durations [aria-checked="true"]').innerText(), await focusedText(page)]).toEqual([key, label, label]);
    }
    expect((await argsOf(page, 'set_prefs')).map((a) => a.durationSecs)).toEqual([45, null, 30, null, 300, null]);
  });

  it('works a switch from anywhere on its row, saves and pushes the lock preferences, and pings for the sound', async () => {
    const page = await open();
    await page.getByText('Cover the screen').click();
    expect(await checked(page, '#set-coverScreen')).toBe('true');
    expect((await argsOf(page, 'set_prefs')).at(-1)).toEqual({ deviceIds: [], coverScreen: true, durationSecs: 120 });
    await page.click('#set-showKeys');
    expect(await stored(page)).toMatchObject({ coverScreen: true, showKeys: false, sound: true });

    await page.getByText('Launch sound').click();
    await page.getByText('Launch sound').click();
    expect(await checked(page, '#set-sound')).toBe('true');
    expect((await argsOf(page, 'set_prefs')).length).toBe(5);
    await expect.poll(() => soundsPlayed(page)).toEqual(['launch', 'ping']);

    await page.getByText('Open at login').click();
    expect(await argsOf(page, 'set_autostart')).toEqual([{ enabled: true }]);
    await expect.poll(() => checked(page, '#set-autostart')).toBe('true');
    expect((await argsOf(page, 'set_prefs')).length).toBe(5);
  });

  it('leaves "Open at login" as it was when the program refuses the change', async () => {
    const page = await open({
      clock: true,
      fake: {
        autostart: true,
        answers: { set_autostart: { reject: 'the autostart entry could not be written' } },
        // The refusal waits on the page clock, so the test knows when the page has taken it.
        delays: { set_autostart: 1 },
      },
    });
    await page.clock.pauseAt(Date.now() + 1000);
    expect(await checked(page, '#set-autostart')).toBe('true');
    await page.click('#set-autostart');
    await expect.poll(() => argsOf(page, 'set_autostart')).toEqual([{ enabled: false }]);
    await page.clock.runFor(1);
    expect(await checked(page, '#set-autostart')).toBe('true');
  });
});
