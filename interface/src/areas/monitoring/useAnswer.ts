// One command's answer in a component: run on demand or when its inputs change, with the core's
// error text when it fails.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { errorMessage } from "../../stores/notices";

export interface Answer<T> {
  data: T | null;
  error: string | null;
  busy: boolean;
  run: () => Promise<void>;
}

export function useAnswer<T>(fn: () => Promise<T>, deps: unknown[], auto = true): Answer<T> {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const seq = useRef(0);
  const run = useCallback(async () => {
    const mine = ++seq.current;
    setBusy(true);
    try {
      const out = await fn();
      if (mine === seq.current) {
        setData(out);
        setError(null);
      }
    } catch (e) {
      if (mine === seq.current) {
        setError(errorMessage(e));
        setData(null);
      }
    } finally {
      if (mine === seq.current) setBusy(false);
    }
  }, deps);
  useEffect(() => {
    if (auto) void run();
  }, [run]);
  return { data, error, busy, run };
}
