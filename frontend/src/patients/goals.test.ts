import { describe, expect, it } from 'vitest';
import { parseGoals, serializeGoals } from './goals';

describe('treatment goals', () => {
  it.each([
    ['a list in mixed markers, with an empty line', '1) Sleep\n\n• Exercise\n- Journal', ['Sleep', 'Exercise', 'Journal']],
    ['each marker of the list', '* a\n– b\n3. c\n12) d\n-\te', ['a', 'b', 'c', 'd', 'e']],
    ['a goal that begins with a number', '2.5 hours of exercise weekly', ['2.5 hours of exercise weekly']],
    ['a number and point without a blank', '1.5 hours of exercise', ['1.5 hours of exercise']],
    ['a dash that is part of the word', '-Journal daily', ['-Journal daily']],
    ['only one marker removed', '- - nested', ['- nested']],
    ['a marker alone on its line', '-\n2.\nRest', ['Rest']],
    ['Windows line ends and padding', '  - Sleep  \r\n\r\n - Walk ', ['Sleep', 'Walk']],
    ['nothing stored', '', []],
  ])('reads %s', (_, stored, goals) => {
    expect(parseGoals(stored)).toEqual(goals);
  });

  it('reads null as no goals', () => {
    expect(parseGoals(null)).toEqual([]);
  });

  it.each([
    [['Sleep', 'Exercise', 'Journal'], '- Sleep\n- Exercise\n- Journal'],
    [['  walk   daily\t\tat noon ', '', '   '], '- walk daily at noon'],
    [[], ''],
  ])('writes %j as %j', (goals, stored) => {
    expect(serializeGoals(goals)).toBe(stored);
  });

  it('reads back what it writes, numbers at the start kept', () => {
    const goals = ['2.5 hours of exercise weekly', '3) Call mother', 'Sleep by 11'];
    expect(parseGoals(serializeGoals(goals))).toEqual(goals);
  });
});
