import { useEffect, useState } from "react";

export const ARM_DELAY_MS = 400;

/** False for the first 400 ms after `key` appears, so a click meant for what was there before cannot answer. */
export function useArmed(key: string | null): boolean {
  const [armedKey, setArmedKey] = useState<string | null>(null);
  useEffect(() => {
    if (!key) return;
    const timer = setTimeout(() => setArmedKey(key), ARM_DELAY_MS);
    return () => clearTimeout(timer);
  }, [key]);
  return key !== null && armedKey === key;
}
