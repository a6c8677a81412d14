// The onboarding verifies the user when it turns the app lock on; the lock gate that mounts
// right after it would otherwise ask for the same password a second time. The proof is held for
// this window only and used once.

let verifiedBeforeGate = false;

export function noteVerifiedBeforeGate(): void {
  verifiedBeforeGate = true;
}

/** True once after `noteVerifiedBeforeGate`; false from then on. */
export function takeVerifiedBeforeGate(): boolean {
  const verified = verifiedBeforeGate;
  verifiedBeforeGate = false;
  return verified;
}
