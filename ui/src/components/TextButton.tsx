import type { ComponentProps } from "react";

import { cn } from "./ui/cn";

// A button that reads as a link inside a line of text.
export function TextButton({ className, ...props }: ComponentProps<"button">) {
  return (
    <button
      type="button"
      className={cn(
        "inline cursor-pointer font-medium text-primary underline-offset-4 hover:underline disabled:cursor-not-allowed disabled:opacity-50 disabled:hover:no-underline",
        className,
      )}
      {...props}
    />
  );
}
