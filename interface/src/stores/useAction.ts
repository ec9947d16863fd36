// One action of a view: whether it is running, and the core's refusal of its last run in the
// page's words. A view calls `run` with the work (a call of its area's state) and draws `busy`
// and `error`; the work's own answer goes to `done` once it succeeded.
import { useCallback, useState } from "preact/hooks";
import { errorMessage } from "./notices";

export interface Action {
  /** True while a run started by `run` has not ended. */
  busy: boolean;
  /** The last run's refusal, in the page's words; null before a run and once one succeeds. */
  error: string | null;
  /** Sets (or clears) the error the view shows, for refusals the view finds itself. */
  setError: (error: string | null) => void;
  /** Runs the work; answers true once it succeeded (after `done`), false when it was refused. */
  run: <T>(work: () => Promise<T>, done?: (value: T) => void) => Promise<boolean>;
}

export function useAction(): Action {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = useCallback(async <T,>(work: () => Promise<T>, done?: (value: T) => void) => {
    setBusy(true);
    setError(null);
    try {
      const value = await work();
      done?.(value);
      return true;
    } catch (e) {
      setError(errorMessage(e));
      return false;
    } finally {
      setBusy(false);
    }
  }, []);
  return { busy, error, setError, run };
}
