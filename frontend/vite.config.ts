import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';
import { failOnCssWarnings } from './scripts/cssWarnings';

const css = failOnCssWarnings();

// The page is served from a custom scheme inside the desktop shell, so every asset path is
// relative and the bundle never reaches for an inline script or a remote host.
export default defineConfig({
  base: './',
  // A stylesheet the build cannot read is an error, not a line scrolled past in the log.
  customLogger: css.logger,
  plugins: [css.plugin],
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  // The note templates are read from the files the back end embeds, beside the interface.
  server: { fs: { allow: ['.', '../resources/embedded'] } },
  test: {
    environment: 'jsdom',
    globals: true,
    restoreMocks: true,
    // The first test of a file also pays for loading its modules, which on a busy build
    // machine can take longer than the default five seconds.
    testTimeout: 15000,
    // The main process only gathers results: a worker on every processor the run may use (the
    // default leaves one idle, which on two processors is half the machine).
    maxWorkers: availableParallelism(),
    minWorkers: availableParallelism(),
  },
});
