/** A blank cream window while the start-up answers are still out. */
export function LoadingScreen() {
  return <div className="blank-screen" data-testid="loading-screen" />;
}
