export { SettingsBar } from "./SettingsBar";
