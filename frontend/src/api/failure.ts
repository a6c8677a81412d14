/**
 * The sentence a failed command reports, as the screens show it: commands fail with their text
 * itself; anything else thrown along the way is shown by its message.
 */
export function failureText(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  return String(failure);
}
