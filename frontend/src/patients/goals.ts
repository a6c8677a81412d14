// Treatment goals are stored as one text, a goal per line after "- ". Reading accepts any list
// a clinician may have typed or pasted; a marker counts only when white space (or the line's
// end) follows it, so a goal that begins with a number, such as "2.5 hours of exercise
// weekly", keeps it.

const LIST_MARKER = /^(?:[-*•–]|\d+[.)])(?:\s+|$)/u;

export function parseGoals(stored: string | null | undefined): string[] {
  if (!stored) return [];
  return stored
    .split(/\r\n|\r|\n/)
    .map((line) => line.trim().replace(LIST_MARKER, '').trim())
    .filter((goal) => goal !== '');
}

export function serializeGoals(goals: readonly string[]): string {
  return goals
    .map((goal) => goal.replace(/\s+/gu, ' ').trim())
    .filter((goal) => goal !== '')
    .map((goal) => `- ${goal}`)
    .join('\n');
}

/** The soft limit of the serialised goals; the counter shows above 800 characters. */
export const GOALS_SOFT_LIMIT = 1000;
export const GOALS_COUNTER_FROM = 800;

/** Length in characters (Unicode scalar values), as the limit counts it. */
export function textLength(text: string): number {
  return Array.from(text).length;
}
