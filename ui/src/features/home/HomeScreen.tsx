import { useEffect, useState } from "react";
import { useNavigate } from "react-router";

import { Button } from "@/components";
import { useAuth } from "@/features/auth";

// The route "/": the signed-out and loading views; the signed-in view is a plain greeting with
// sign-out until the timer page takes its place.
export function HomeScreen() {
  const { user, isAuthenticated, isLoading, logout } = useAuth();
  const navigate = useNavigate();
  const [now, setNow] = useState(() => new Date());
  const [signingOut, setSigningOut] = useState(false);

  useEffect(() => {
    const timer = setInterval(() => setNow(new Date()), 1000);
    return () => clearInterval(timer);
  }, []);

  const signOut = async () => {
    setSigningOut(true);
    try {
      await logout();
      navigate("/auth/login");
    } finally {
      setSigningOut(false);
    }
  };

  return (
    <div className="flex h-full flex-col">
      <header className="flex h-12 shrink-0 items-center justify-between gap-2 border-b px-3">
        <span className="truncate text-sm text-muted-foreground">{now.toLocaleString()}</span>
        {!isLoading && !isAuthenticated && (
          <Button size="sm" onClick={() => navigate("/auth/login")}>
            Login
          </Button>
        )}
      </header>
      <main className="flex flex-1 flex-col overflow-y-auto">
        {isLoading ? (
          <div className="flex flex-1 items-center justify-center text-sm text-muted-foreground">Loading...</div>
        ) : isAuthenticated && user ? (
          <div className="flex flex-1 flex-col items-center justify-center gap-3 p-4 text-center">
            <p className="text-sm text-muted-foreground">Signed in as</p>
            <p className="max-w-full font-medium [overflow-wrap:anywhere]">{user.name || user.email}</p>
            <Button variant="outline" disabled={signingOut} onClick={() => void signOut()}>
              {signingOut ? "Signing out..." : "Sign Out"}
            </Button>
          </div>
        ) : (
          <div className="flex flex-1 flex-col items-center justify-center gap-4 p-4 text-center">
            <p className="text-sm text-muted-foreground">Sign in to start tracking your time.</p>
            <Button onClick={() => navigate("/auth/login")}>Login</Button>
          </div>
        )}
      </main>
    </div>
  );
}
