export { ATTEMPT_CLOSE_EVENT, CloseGuardDialog, EXIT_NOTE } from "./CloseGuardDialog";
