/** A failure sentence in red under the control it concerns; nothing without one. */
export function ErrorLine({ text }: { text: string | null | undefined }) {
  if (!text) return null;
  return (
    <p className="small error-text" role="alert">
      {text}
    </p>
  );
}
