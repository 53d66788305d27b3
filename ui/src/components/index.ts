export { Combobox } from "./Combobox";
export type { ComboboxOption, ComboboxProps } from "./Combobox";
export { Field } from "./Field";
export type { FieldProps } from "./Field";
export { TextButton } from "./TextButton";
export { TextDivider } from "./TextDivider";
export { placeTooltip, Tooltip, TOOLTIP_DELAY_MS } from "./Tooltip";
export type { TextDividerProps } from "./TextDivider";
export { Alert, AlertDescription, AlertTitle } from "./ui/Alert";
export { Button } from "./ui/Button";
export type { ButtonProps } from "./ui/Button";
export { Card, CardContent, CardDescription, CardFooter, CardHeader, CardTitle } from "./ui/Card";
export { cn } from "./ui/cn";
export { Input } from "./ui/Input";
export { Label } from "./ui/Label";
export { Badge } from "./ui/Badge";
export {
  Dialog,
  DialogClose,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogOverlay,
  DialogTitle,
} from "./ui/Dialog";
export { Separator } from "./ui/Separator";
export { Textarea } from "./ui/Textarea";
