import { createLogger, type Logger, type Plugin } from 'vite';

// Vite reports what its CSS pipeline could not read (an unclosed block, a value the minifier
// does not understand) as a warning and goes on, shipping a stylesheet in which every later
// rule may be nested inside the broken one. These tags mark those warnings in its log.
const CSS_WARNING = /\[(vite:css|esbuild css minify|lightningcss minify)\]/;

// A logger that keeps Vite's own output and remembers every CSS warning, and a plugin that
// fails the build at its end when there was any.
export function failOnCssWarnings(logger: Logger = createLogger()): { logger: Logger; plugin: Plugin } {
  const seen: string[] = [];
  const warn = logger.warn.bind(logger);
  const warnOnce = logger.warnOnce.bind(logger);
  logger.warn = (msg, options) => {
    if (CSS_WARNING.test(msg)) seen.push(msg);
    warn(msg, options);
  };
  logger.warnOnce = (msg, options) => {
    if (CSS_WARNING.test(msg)) seen.push(msg);
    warnOnce(msg, options);
  };
  const plugin: Plugin = {
    name: 'fail-on-css-warnings',
    apply: 'build',
    buildStart() {
      seen.length = 0;
    },
    closeBundle() {
      if (seen.length > 0) {
        this.error(`the stylesheet has ${seen.length} warning(s); fix them before building`);
      }
    },
  };
  return { logger, plugin };
}
