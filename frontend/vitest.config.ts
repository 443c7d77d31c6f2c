import { availableParallelism } from 'node:os';
import { defineConfig, mergeConfig } from 'vitest/config';
import viteConfig from './vite.config.ts';

export default mergeConfig(
  viteConfig,
  defineConfig({
    test: {
      // A `.only` left in a test file would quietly skip every other test of that file, also on a
      // developer's machine, where Vitest allows it by default.
      allowOnly: false,
      projects: [
        {
          extends: true,
          test: {
            name: 'unit',
            environment: 'happy-dom',
            include: ['tests/unit/**/*.test.ts'],
          },
        },
        {
          // Page tests: the built pages and the harness pages in Debian's Chromium.
          extends: true,
          test: {
            name: 'chromium',
            environment: 'node',
            include: ['tests/chromium/**/*.test.ts'],
            globalSetup: ['tests/chromium/servers.ts'],
            // The tests wait on events, never on time: the limit only ends one that hangs. On a busy
            // machine (8 busy loops beside the tier) several took 25 to 33 s.
            testTimeout: 60_000,
            hookTimeout: 60_000,
            // One Chromium per test file; a few at once keeps the tier short without starving a small machine.
            maxWorkers: Math.max(1, Math.min(4, availableParallelism() - 1)),
            expect: { poll: { timeout: 5_000 } },
          },
        },
      ],
    },
  }),
);
