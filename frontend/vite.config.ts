import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

const here = (path: string) => fileURLToPath(new URL(path, import.meta.url));

export default defineConfig({
  resolve: {
    alias: {
      // The runtime's front-end library lives with the native runtime it talks to.
      '@quellkey/runtime': here('../runtime/js/runtime.ts'),
    },
  },
  server: {
    port: 1420,
    strictPort: true,
    fs: { allow: [here('.'), here('../runtime/js')] },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Font subsets smaller than this travel inside the style sheet as data URLs (the
    // JetBrains Mono cyrillic-ext and vietnamese files); everything larger is its own file.
    assetsInlineLimit: 4096,
    rolldownOptions: {
      input: {
        index: here('index.html'),
        overlay: here('overlay.html'),
        island: here('island.html'),
        welcome: here('welcome.html'),
      },
    },
  },
});
