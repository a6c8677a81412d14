import { describe, expect, it } from 'vitest';
import { RELEASE_NOTES, compareVersions, parseReleaseBody, unseenReleases } from './releaseNotes';

describe('compareVersions', () => {
  it.each([
    ['1.10.0', '1.9.9', 1],
    ['1.4', '1.4.0', 0],
    ['1.4.0.9', '1.4.0', 0],
    ['1.3.9', '1.4.0', -1],
    ['2.0.0', '1.99.99', 1],
    ['1.4.0-beta', '1.4.0', 0],
    ['0.10.0', '1.0.0', -1],
  ])('%s against %s', (a, b, sign) => {
    expect(Math.sign(compareVersions(a, b))).toBe(sign);
    expect(Math.sign(compareVersions(b, a))).toBe(-sign || 0);
  });
});

describe('parseReleaseBody', () => {
  it('takes a bold first line as the title and every dash line as a highlight', () => {
    const body = ['**Faster notes**', ...[1, 2, 3, 4, 5, 6, 7].map((n) => `  - Item ${n}`), 'Thanks!', '*not a dash'].join(
      '\n',
    );
    const parsed = parseReleaseBody(body);
    expect(parsed.title).toBe('Faster notes');
    expect(parsed.highlights).toEqual(['Item 1', 'Item 2', 'Item 3', 'Item 4', 'Item 5', 'Item 6', 'Item 7']);
  });

  it.each([
    ['plain text only', 'Just a line\nAnother', null, []],
    ['bold not on the first line', 'Intro\n**Title**\n-no blank', null, []],
    ['bold with text after it', '**Title** and more\n- One', null, ['One']],
    ['nothing', null, null, []],
  ])('%s', (_what, body, title, highlights) => {
    expect(parseReleaseBody(body)).toEqual({ title, highlights });
  });
});

describe('the unseen releases', () => {
  it('keeps the table in order with the counts of its highlights', () => {
    expect(RELEASE_NOTES.map((e) => [e.version, e.highlights.length])).toEqual([
      ['1.4.0', 8], ['1.3.9', 3], ['1.3.7', 6], ['1.3.6', 6], ['1.3.5', 4], ['1.3.3', 7], ['1.3.2', 5],
      ['1.3.0', 5], ['1.2.0', 1], ['1.1.0', 5], ['1.0.1', 3], ['1.0.0', 3], ['0.10.0', 4],
    ]);
  });

  it.each([
    ['1.4.0', '1.3.6', ['1.4.0', '1.3.9', '1.3.7']],
    ['1.4.0', '1.4.0', []],
    ['1.3.9', null, RELEASE_NOTES.slice(1).map((e) => e.version)],
    ['1.4.0', '0.9.0', RELEASE_NOTES.map((e) => e.version)],
  ])('running %s, last seen %s', (running, lastSeen, versions) => {
    expect(unseenReleases(running, lastSeen).map((e) => e.version)).toEqual(versions);
  });
});
