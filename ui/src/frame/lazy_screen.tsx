// A screen whose code is a piece loaded on first open: nothing for the first tenth of a second
// (most loads end sooner, and a flash of text would only distract), then "Loading…", and a
// failed load in words with Retry.
import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import type { Loadable } from "./screen_loading";

// How long a load may take before the screen says it is loading.
export const LOADING_AFTER_MS = 100;

function reason(e: unknown): string {
  const text = e instanceof Error ? e.message : String(e);
  return text.trim() === "" ? "the page could not read it" : text;
}

export function LazyScreen<M>({ piece, title, render }: { piece: Loadable<M>; title: string; render: (module: M) => JSX.Element }) {
  const [module, setModule] = useState<M | null>(() => piece.loaded);
  const [slow, setSlow] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    if (module) return;
    let live = true;
    setFailed(null);
    setSlow(false);
    const timer = setTimeout(() => setSlow(true), LOADING_AFTER_MS);
    piece.load().then(
      (m) => {
        clearTimeout(timer);
        if (live) setModule(() => m);
      },
      (e: unknown) => {
        clearTimeout(timer);
        if (live) setFailed(reason(e));
      },
    );
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [piece, attempt]);
  if (module) return render(module);
  if (failed !== null)
    return (
      <div class="screen-load failed" role="alert">
        <p>
          The {title} screen could not be loaded: {failed}
        </p>
        <button type="button" id="screen-load-retry" onClick={() => setAttempt((n) => n + 1)}>
          Retry
        </button>
      </div>
    );
  return slow ? (
    <p class="screen-load muted" role="status">
      Loading…
    </p>
  ) : (
    <></>
  );
}
