// Build settings of the program, fixed into the bundle by the build (vite.config.ts).
declare const __TARNU_BACKEND_URL__: string;
declare const __TARNU_GRAPHQL_URL__: string;
declare const __TARNU_CAPTURE_MIN_INTERVAL_SECS__: string;
declare const __TARNU_CAPTURE_MAX_INTERVAL_SECS__: string;

export const BACKEND_URL: string = __TARNU_BACKEND_URL__;
export const GRAPHQL_URL: string = __TARNU_GRAPHQL_URL__;

// A setting given as text, read as a whole number; anything else keeps the usual value.
export function wholeSeconds(text: string, fallback: number): number {
  return /^\d{1,6}$/.test(text.trim()) ? Number(text.trim()) : fallback;
}

// The bounds of the wait between screenshots that the interface asks the capture for.
export const CAPTURE_MIN_INTERVAL_SECONDS: number = wholeSeconds(__TARNU_CAPTURE_MIN_INTERVAL_SECS__, 120);
export const CAPTURE_MAX_INTERVAL_SECONDS: number = wholeSeconds(__TARNU_CAPTURE_MAX_INTERVAL_SECS__, 600);
