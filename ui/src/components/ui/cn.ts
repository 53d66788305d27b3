import { twMerge } from "tailwind-merge";

// Joins class names, leaving out the empty ones; of two utilities that set the same property
// the later one stays, so a caller's className overrides a component's own.
export function cn(...classes: Array<string | false | null | undefined>): string {
  return twMerge(classes.filter(Boolean).join(" "));
}
