export { CloseGuardDialog } from "./CloseGuardDialog";
