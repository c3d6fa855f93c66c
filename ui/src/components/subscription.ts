import { useEffect, useState } from "preact/hooks";

// Anything that calls back on every change and hands back its unsubscribe.
export interface Subscribable {
  subscribe(fn: () => void): () => void;
}

// Renders the calling component again on every change of `model`; the subscription follows the
// model it is given and ends with the component.
export function useSubscription(model: Subscribable): void {
  const [, setTick] = useState(0);
  useEffect(() => model.subscribe(() => setTick((n) => n + 1)), [model]);
}
