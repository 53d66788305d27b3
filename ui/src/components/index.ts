export { Combobox } from "./Combobox";
export type { ComboboxOption } from "./Combobox";
export { Field } from "./Field";
export { TextButton } from "./TextButton";
export { TextDivider } from "./TextDivider";
export { Tooltip } from "./Tooltip";
export { Alert, AlertDescription, AlertTitle } from "./ui/Alert";
export { Button } from "./ui/Button";
export { Card, CardContent } from "./ui/Card";
export { cn } from "./ui/cn";
export { Label } from "./ui/Label";
export { Badge } from "./ui/Badge";
export {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "./ui/Dialog";
export { Separator } from "./ui/Separator";
export { Textarea } from "./ui/Textarea";
