import './picker.css';
/**
 * One entry of a code picker's result list: the code, its label and a details line. A pointer
 * press on it keeps the focus in the search field, so the list stays open until the click.
 */
export function PickerResult({
  code,
  label,
  details,
  current = false,
  onPick,
}: {
  code: string;
  label: string;
  details: string;
  current?: boolean;
  onPick(): void;
}) {
  return (
    <li
      role="option"
      aria-selected={current}
      className={`picker-result${current ? ' picker-result--current' : ''}`}
      onMouseDown={(event) => event.preventDefault()}
      onClick={onPick}
    >
      <span className="picker-result__line">
        <span className="mono picker-result__code">{code}</span>
        <span className="picker-result__label">{label}</span>
      </span>
      <span className="picker-result__meta">{details}</span>
    </li>
  );
}
