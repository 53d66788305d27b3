import type { ComponentProps } from "react";

import { cn } from "./cn";

const VARIANTS = {
  default: "bg-card text-card-foreground",
  destructive: "bg-card text-destructive [&>svg]:text-current *:data-[slot=alert-description]:text-destructive/90",
  success: "border-green-200 bg-green-50 text-green-800 [&>svg]:text-green-600",
} as const;

export function Alert({ className, variant = "default", ...props }: ComponentProps<"div"> & { variant?: keyof typeof VARIANTS }) {
  return (
    <div
      role="alert"
      className={cn(
        "relative grid w-full grid-cols-[0_1fr] items-start gap-y-0.5 rounded-lg border px-3 py-2.5 text-sm has-[>svg]:grid-cols-[calc(var(--spacing)*4)_1fr] has-[>svg]:gap-x-2.5 [&>svg]:size-4 [&>svg]:translate-y-0.5",
        VARIANTS[variant],
        className,
      )}
      {...props}
    />
  );
}

export function AlertTitle({ className, ...props }: ComponentProps<"div">) {
  return <div data-slot="alert-title" className={cn("col-start-2 font-medium tracking-tight", className)} {...props} />;
}

export function AlertDescription({ className, ...props }: ComponentProps<"div">) {
  return (
    <div
      data-slot="alert-description"
      className={cn("col-start-2 grid justify-items-start gap-1 text-sm break-words [&_p]:leading-relaxed", className)}
      {...props}
    />
  );
}
