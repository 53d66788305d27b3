export { StartTimerDialog } from "./StartTimerDialog";
