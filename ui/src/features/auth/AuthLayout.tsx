import { AlertCircle, ArrowLeft, CheckCircle2 } from "lucide-react";
import type { ReactNode } from "react";
import { useNavigate } from "react-router";

import { Alert, AlertDescription, AlertTitle, Button, Card } from "@/components";

// The frame of every account screen: one card of medium width, filling the narrow window.
// Spaced tightly: the sign-in screen holds a success and an error alert at once (after a
// password reset, a refused sign-in) and must still show whole in the 600 px window, "Log in"
// above the toasts that rise from the window's foot.
export function AuthCard({ children, backTo }: { children: ReactNode; backTo?: string }) {
  const navigate = useNavigate();
  return (
    <div className="flex min-h-full w-full justify-center p-2">
      <Card className="relative w-full max-w-md gap-2 self-start py-3">
        {backTo !== undefined && (
          <Button variant="ghost" size="icon" aria-label="Go back" className="absolute top-2 left-2 size-8" onClick={() => navigate(backTo)}>
            <ArrowLeft />
          </Button>
        )}
        {children}
      </Card>
    </div>
  );
}

export function AuthHeader({ title, subtitle }: { title: string; subtitle: ReactNode }) {
  return (
    <div className="flex flex-col items-center gap-1 px-9 text-center">
      <h1 className="text-2xl font-bold">{title}</h1>
      <p className="text-sm text-muted-foreground">{subtitle}</p>
    </div>
  );
}

// A screen's message above its form: green with a check for a success, red with an alert icon
// for an error; nothing while there is no text.
export function ScreenAlert({ kind, title, text }: { kind: "success" | "error"; title?: string; text?: string | null }) {
  if (!text) return null;
  return (
    <Alert variant={kind === "success" ? "success" : "destructive"} className="py-2">
      {kind === "success" ? <CheckCircle2 /> : <AlertCircle />}
      {title && <AlertTitle>{title}</AlertTitle>}
      <AlertDescription>{text}</AlertDescription>
    </Alert>
  );
}
