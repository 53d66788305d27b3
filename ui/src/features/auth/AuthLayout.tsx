import { ArrowLeft } from "lucide-react";
import type { ReactNode } from "react";
import { useNavigate } from "react-router";

import { Button, Card } from "@/components";

// The frame of every account screen: one card of medium width, filling the narrow window.
export function AuthCard({ children, backTo }: { children: ReactNode; backTo?: string }) {
  const navigate = useNavigate();
  return (
    <div className="flex min-h-full w-full justify-center p-3">
      <Card className="relative w-full max-w-md gap-3 self-start py-4">
        {backTo !== undefined && (
          <Button
            variant="ghost"
            size="icon"
            aria-label="Go back"
            className="absolute top-2 left-2 size-8"
            onClick={() => navigate(backTo)}
          >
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
