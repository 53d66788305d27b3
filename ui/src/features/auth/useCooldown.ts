import { useEffect, useState } from "react";

// Whole seconds left before another code may be asked for; counts down once a second.
export function useCooldown(): [number, (seconds: number) => void] {
  const [cooldown, setCooldown] = useState(0);
  useEffect(() => {
    if (cooldown <= 0) return;
    const timer = setTimeout(() => setCooldown((c) => Math.max(0, c - 1)), 1000);
    return () => clearTimeout(timer);
  }, [cooldown]);
  return [cooldown, setCooldown];
}
