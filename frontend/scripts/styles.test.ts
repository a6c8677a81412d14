// @vitest-environment node
// The stylesheet guards: the linter's configuration keeps a broken stylesheet fatal, and the
// build stops on a CSS warning instead of shipping rules nested inside an unclosed block.

import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import stylelint from 'stylelint';
import { build, createLogger } from 'vite';
import { failOnCssWarnings } from './cssWarnings';

const configFile = new URL('../.stylelintrc.json', import.meta.url).pathname;

async function lint(code: string) {
  const { results } = await stylelint.lint({ code, configFile });
  const [result] = results;
  return {
    errored: result.errored === true,
    rules: result.warnings.map((w) => w.rule),
  };
}

describe('the stylesheet linter', () => {
  it.each([
    ['an unclosed block', '.a {\n  color: red;\n\n.b {\n  color: blue;\n}\n', 'CssSyntaxError'],
    ['an unknown property', '.a {\n  colr: red;\n}\n', 'property-no-unknown'],
    ['a value its property does not take', '.a {\n  display: flexx;\n}\n', 'declaration-property-value-no-unknown'],
    ['a class outside block__element--modifier', '.Block_element {\n  color: red;\n}\n', 'selector-class-pattern'],
  ])('fails on %s', async (_what, code, rule) => {
    const result = await lint(code);
    expect(result.errored).toBe(true);
    expect(result.rules).toContain(rule);
  });

  it('passes the forms the stylesheets use', async () => {
    const code = [
      '.device-setup-row--error .device-setup-row__icon,',
      '.toggle.is-on {',
      '  background: rgba(124, 144, 130, 0.12);',
      "  font-family: 'Fraunces Variable', Georgia, serif;",
      '}',
      '',
      '@media (max-width: 78rem) {',
      '  .recording-panel {',
      '    position: absolute;',
      '  }',
      '}',
      '',
    ].join('\n');
    const result = await lint(code);
    expect(result.rules).toEqual([]);
    expect(result.errored).toBe(false);
  });
});

describe('the build', () => {
  let dir = '';
  beforeEach(() => {
    dir = mkdtempSync(join(tmpdir(), 'css-build-'));
  });
  afterEach(() => rmSync(dir, { recursive: true, force: true }));

  async function buildWith(css: string) {
    writeFileSync(join(dir, 'style.css'), css);
    writeFileSync(join(dir, 'main.js'), "import './style.css';\n");
    writeFileSync(join(dir, 'index.html'), '<script type="module" src="./main.js"></script>\n');
    const quiet = createLogger('silent');
    const guard = failOnCssWarnings(quiet);
    return build({
      root: dir,
      configFile: false,
      logLevel: 'silent',
      customLogger: guard.logger,
      plugins: [guard.plugin],
      build: { outDir: join(dir, 'dist'), write: true },
    });
  }

  it('fails when a rule is left open inside a keyframes block', async () => {
    const broken = '@keyframes pulse {\n  50% { opacity: 0.4; }\n\n.heading {\n  margin: 0;\n}\n';
    await expect(buildWith(broken)).rejects.toThrow(/stylesheet has \d+ warning/);
  });

  it('builds a stylesheet the minifier reads cleanly', async () => {
    await expect(buildWith('.heading {\n  margin: 0;\n}\n')).resolves.toBeDefined();
  });
});
