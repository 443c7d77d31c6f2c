// Serves the pages for the Chromium tests: the built folder under the program's content security
// policy (what the native side serves), and the sources through Vite for the harness pages and
// for tests that drive the shared module from inside a page.
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { createServer, preview, type PreviewServer, type ViteDevServer } from 'vite';
import type { TestProject } from 'vitest/node';

export const CONTENT_SECURITY_POLICY =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data:";

declare module 'vitest' {
  export interface ProvidedContext {
    distUrl: string;
    sourceUrl: string;
  }
}

const root = fileURLToPath(new URL('../..', import.meta.url));

function origin(server: ViteDevServer | PreviewServer): string {
  const url = server.resolvedUrls?.local[0];
  if (!url) throw new Error('the test server did not report its address');
  return url.replace(/\/$/, '');
}

export default async function setup(project: TestProject) {
  if (!existsSync(`${root}/dist/index.html`)) {
    throw new Error('frontend/dist is missing: run "npm run build" in frontend/ before the Chromium tests');
  }
  const built = await preview({
    root,
    configFile: `${root}/vite.config.ts`,
    logLevel: 'error',
    preview: { host: '127.0.0.1', port: 0, strictPort: false, headers: { 'Content-Security-Policy': CONTENT_SECURITY_POLICY } },
  });
  const sources = await createServer({
    root,
    configFile: `${root}/vite.config.ts`,
    logLevel: 'error',
    server: { host: '127.0.0.1', port: 0, strictPort: false, hmr: false, watch: null },
  });
  await sources.listen();
  project.provide('distUrl', origin(built));
  project.provide('sourceUrl', origin(sources));
  return async () => {
    await Promise.all([sources.close(), built.close()]);
  };
}
