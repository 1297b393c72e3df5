import { useEffect, useState } from "react";

/** True once `active` has lasted `ms`. */
export function useDelayed(active: boolean, ms: number): boolean {
  const [done, setDone] = useState(false);
  useEffect(() => {
    if (!active) return;
    const timer = setTimeout(() => setDone(true), ms);
    return () => {
      clearTimeout(timer);
      setDone(false);
    };
  }, [active, ms]);
  return active && done;
}
