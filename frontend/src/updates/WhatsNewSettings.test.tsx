import { act, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { WhatsNewSettings } from './WhatsNewSettings';

const fake = installFakeBridge();

describe('the release history', () => {
  it.each([
    ['the running version', () => fake.answer('cmd_get_app_version', '1.4.0'), "You're running Tessarine v1.4.0."],
    ['a failed version read', () => fake.answer('cmd_get_app_version', () => { throw 'no'; }), 'Release history for Tessarine.'],
  ])('names %s and lists every release with its date', async (_what, arrange, line) => {
    arrange();
    const { container } = render(<WhatsNewSettings />);
    await act(settle);
    expect(screen.getByText(line)).toBeTruthy();
    const cards = [...container.querySelectorAll('.release-card')];
    expect(cards).toHaveLength(13);
    expect(cards[0].querySelector('header')?.textContent).toBe('v1.4.0 — BIRP, GIRP, PIRP and SIRP notesOct 6, 2026');
    expect(cards[12].querySelector('header')?.textContent).toBe('v0.10.0 — Bigger workflow improvementsJun 4, 2026');
    expect(cards[0].querySelectorAll('li')).toHaveLength(8);
  });
});
