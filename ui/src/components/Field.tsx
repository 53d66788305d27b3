import { Eye, EyeOff } from "lucide-react";
import { useId, useState, type ComponentProps } from "react";

import { cn } from "./ui/cn";
import { Input } from "./ui/Input";
import { Label } from "./ui/Label";

export type FieldProps = ComponentProps<"input"> & {
  label?: string;
  error?: string;
  touched?: boolean;
};

// A labelled text input with an error line; a password input gets a show/hide switch.
export function Field({ label, error, touched, type, id, className, ...inputProps }: FieldProps) {
  const [shown, setShown] = useState(false);
  const generatedId = useId();
  const inputId = id ?? generatedId;
  const showError = Boolean(error) && Boolean(touched);
  const isPassword = type === "password";

  return (
    <div className="flex flex-col gap-1.5">
      {label && <Label htmlFor={inputId}>{label}</Label>}
      {isPassword ? (
        <div className="relative">
          <Input
            id={inputId}
            type={shown ? "text" : "password"}
            aria-invalid={showError || undefined}
            className={cn("pr-9", className)}
            {...inputProps}
          />
          <button
            type="button"
            aria-label={shown ? "Hide password" : "Show password"}
            onClick={() => setShown((s) => !s)}
            className="absolute inset-y-0 right-0 flex w-9 cursor-pointer items-center justify-center text-muted-foreground hover:text-foreground"
          >
            {shown ? <Eye className="size-4" aria-hidden /> : <EyeOff className="size-4" aria-hidden />}
          </button>
        </div>
      ) : (
        <Input id={inputId} type={type} aria-invalid={showError || undefined} className={className} {...inputProps} />
      )}
      {showError && (
        <p role="alert" className="text-xs text-destructive">
          {error}
        </p>
      )}
    </div>
  );
}
Field.displayName = "Field";
