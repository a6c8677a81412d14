import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

// The screens outside the shell, on a fake bridge: `npx vite build -c preview/vite.config.ts`
// writes a page to serve from any local web server; its address's #fragment picks the scene.
export default defineConfig({
  root: fileURLToPath(new URL('.', import.meta.url)),
  base: './',
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: fileURLToPath(new URL('../../build/preview', import.meta.url)),
    emptyOutDir: true,
    modulePreload: { polyfill: false },
  },
});
