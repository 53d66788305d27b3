export { UpdateNotifier } from "./UpdateNotifier";
