export { Combobox } from "./Combobox";
export type { ComboboxOption, ComboboxProps } from "./Combobox";
export { Field } from "./Field";
export type { FieldProps } from "./Field";
export { TextButton } from "./TextButton";
export { TextDivider } from "./TextDivider";
export { placeTooltip, Tooltip, TOOLTIP_DELAY_MS } from "./Tooltip";
export type { TextDividerProps } from "./TextDivider";
export { Alert, AlertDescription, AlertTitle } from "./ui/alert";
export { Button } from "./ui/button";
export type { ButtonProps } from "./ui/button";
export { Card, CardContent, CardDescription, CardFooter, CardHeader, CardTitle } from "./ui/card";
export { cn } from "./ui/cn";
export { Input } from "./ui/input";
export { Label } from "./ui/label";
export { Badge } from "./ui/badge";
export {
  Dialog,
  DialogClose,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogOverlay,
  DialogTitle,
} from "./ui/dialog";
export { Separator } from "./ui/separator";
export { Textarea } from "./ui/textarea";
