import { useCallback, useEffect, useRef } from "react";

// Calls `apply` with the last value `ms` after the last call (trailing edge only); a pending
// call is dropped when the component goes away.
export function useDebouncedCallback<T>(apply: (value: T) => void, ms: number): (value: T) => void {
  const latest = useRef(apply);
  latest.current = apply;
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  return useCallback(
    (value: T) => {
      clearTimeout(timer.current);
      timer.current = setTimeout(() => latest.current(value), ms);
    },
    [ms],
  );
}
