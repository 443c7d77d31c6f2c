// Photographs of the panel for a person to look at: both themes, both shells, each lock phase, and
// the cards and the island section of the macOS branches, and the toast at the end of a lock.
import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launch } from './browser';
import { fakeEmit } from './fake-native';
import { argsOf, lockState, openPanel, type PanelOptions } from './panel-page';

const shots = fileURLToPath(new URL('../../test-results/', import.meta.url));
let browser: Browser;

beforeAll(async () => {
  mkdirSync(shots, { recursive: true });
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

/** Shoots the page; in the panel shell the window is first made the height the page asked for. */
async function shoot(page: Page, panel: boolean, name: string): Promise<void> {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  if (panel) {
    const fit = (await argsOf(page, 'fit_panel')).at(-1)!.height as number;
    await page.setViewportSize({ width: 380, height: fit });
  }
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: `${shots}panel-${name}.png`, fullPage: !panel });
}

async function photograph(options: PanelOptions, panel: boolean, name: string, steps: ((page: Page) => Promise<void>)[]) {
  const p = await openPanel(browser, { reducedMotion: 'reduce', ...options, panelShell: panel });
  try {
    for (const [i, step] of steps.entries()) {
      await step(p.page);
      await shoot(p.page, panel, `${name}-${['idle', 'arming', 'locked', 'unlocked'][i]}`);
    }
    expect(p.problems).toEqual([]);
  } finally {
    await p.context.close();
  }
}

const phases = [
  async () => {},
  async (page: Page) => {
    await page.click('#lock');
    await fakeEmit(page, 'lock-state', lockState('arming', { armingMsLeft: 1800, totalMs: 120000 }));
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
  },
  (page: Page) => fakeEmit(page, 'lock-state', lockState('locked', { remainingMs: 96000, totalMs: 120000 })),
];
/** In the window shell the end of a lock shows the toast. */
const unlocked = async (page: Page) => {
  await fakeEmit(page, 'lock-state', lockState('idle', { keysIgnored: 12 }));
  await page.evaluate(() => window.scrollTo(0, 0));
};

describe('the panel, photographed', () => {
  it.each([
    ['light', 'panel'],
    ['dark', 'panel'],
    ['light', 'window'],
    ['dark', 'window'],
  ] as const)('in the %s theme and the %s shell: idle, arming and locked', async (scheme, shell) => {
    await photograph({ fake: { panelLayout: { caret: null, room: 1032, iconHidden: false } }, colorScheme: scheme }, shell === 'panel',
      `${shell}-${scheme}`, shell === 'panel' ? phases : [...phases, unlocked]);
  });

  it.each(['panel', 'window'] as const)('with two failed start-up calls on the error line in the %s shell', async (shell) => {
    const answers = {
      get_autostart: { reject: "Couldn't read whether Quellkey opens at login: the Run key could not be opened" },
      get_auto_detect: { reject: "Couldn't read the detection setting" },
    };
    await photograph({ fake: { panelLayout: { caret: null, room: 1032, iconHidden: false }, answers } }, shell === 'panel', `errors-${shell}`, [
      async () => {},
    ]);
  });

  it.each(['light', 'dark'] as const)('with cards, an error and the island section open in the %s theme', async (scheme) => {
    const mac = {
      platform: 'macos', accessibility: 'denied', inputMonitoring: 'granted', inputDevices: 'not-needed',
      helper: 'needs-approval', secureInputHolder: null, allGranted: false,
    };
    const keyboards = [
      { id: 'hid:1', name: 'Apple Internal Keyboard', kind: 'built-in' },
      { id: 'hid:2', name: 'MX Keys', kind: 'bluetooth' },
    ];
    await photograph(
      {
        colorScheme: scheme,
        fake: {
          panelLayout: { caret: null, room: 1032, iconHidden: true },
          answers: {
            refresh_system: { reply: { permissions: mac, keyboards } },
            get_auto_detect: { reply: { enabled: true, supported: true, running: false, needsPermission: true } },
          },
        },
      },
      true,
      `cards-${scheme}`,
      [
        async (page) => {
          await fakeEmit(page, 'update-available', { version: '1.2.0', currentVersion: '1.1.0', notes: null });
          await fakeEmit(page, 'lock-state', lockState('idle', { error: "Couldn't lock the keyboard: permission denied: no input access" }));
          await page.click('#isl-toggle');
          await page.evaluate(() => {
            (document.activeElement as HTMLElement | null)?.blur();
            document.getElementById('body')!.scrollTop = 0;
          });
        },
      ],
    );
  });
});
