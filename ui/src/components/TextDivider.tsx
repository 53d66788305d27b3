import { cn } from "./ui/cn";

const VARIANTS = {
  default: { text: "text-primary", rule: "bg-border" },
  destructive: { text: "text-destructive", rule: "bg-destructive" },
  muted: { text: "text-muted-foreground", rule: "bg-muted-foreground/40" },
} as const;

const SIZES = {
  sm: { row: "my-2 gap-2", text: "text-[10px]" },
  md: { row: "my-3 gap-3", text: "text-xs" },
  lg: { row: "my-4 gap-4", text: "text-sm" },
} as const;

export interface TextDividerProps {
  text: string;
  variant?: keyof typeof VARIANTS;
  size?: keyof typeof SIZES;
}

// A horizontal rule with a text in its middle.
export function TextDivider({ text, variant = "default", size = "md" }: TextDividerProps) {
  const v = VARIANTS[variant];
  const s = SIZES[size];
  return (
    <div className={cn("flex items-center", s.row)}>
      <div className={cn("h-px flex-1", v.rule)} />
      <span className={cn("shrink-0 font-medium", s.text, v.text)}>{text}</span>
      <div className={cn("h-px flex-1", v.rule)} />
    </div>
  );
}
