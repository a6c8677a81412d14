import { invokeCommand } from '../api/client';

/** Sends one usage event; it never fails, so no step waits on it or shows an error. */
export async function sendFunnelEvent(
  stage: string,
  step?: string,
  survey?: string,
  awaitDelivery = false,
): Promise<void> {
  try {
    await invokeCommand('cmd_send_funnel_event', { stage, step, survey, awaitDelivery });
  } catch {
    // Usage events are best effort.
  }
}
