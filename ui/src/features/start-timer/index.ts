export { SEARCH_DEBOUNCE_MS, StartTimerDialog } from "./StartTimerDialog";
export { NOTE_MAX_LENGTH, startTimerSchema } from "./schema";
export type { StartTimerValues } from "./schema";
