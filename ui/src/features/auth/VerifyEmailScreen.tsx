import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { Link, useLocation, useNavigate } from "react-router";
import { toast } from "sonner";

import { Button, CardContent, Field, TextButton } from "@/components";
import { authClient } from "@/lib";

import { AuthCard, AuthHeader, ScreenAlert } from "./AuthLayout";
import { buttons, messages, OTP_RESEND_COOLDOWN_SECONDS, titles } from "./constants";
import { errorMessage } from "./errorMessage";
import { digitsOnly, keepTyped } from "./typedText";
import { useCooldown } from "./useCooldown";

// "jo***@example.com": the first two characters and the part from the last "@" on.
export function maskEmail(email: string): string {
  return email.replace(/(.{2}).+(@.+)/, "$1***$2");
}

const CODE_LENGTH = 6;

export function VerifyEmailScreen() {
  const navigate = useNavigate();
  const location = useLocation();
  const email = (location.state as { email?: string } | null)?.email ?? "";
  const [code, setCode] = useState("");
  const [codeError, setCodeError] = useState("");
  const [verifying, setVerifying] = useState(false);
  const [sending, setSending] = useState(false);
  const [screenError, setScreenError] = useState<string | null>(null);
  const [cooldown, setCooldown] = useCooldown();
  const arrived = useRef(false);
  const codeInput = useRef<HTMLInputElement>(null);

  const sendCode = useCallback(async () => {
    setScreenError(null);
    setSending(true);
    try {
      const reply = await authClient.sendVerificationOtp({ email, type: "email-verification" });
      if (reply.error) throw new Error(reply.error.message || "Failed to send code.");
      setCooldown(OTP_RESEND_COOLDOWN_SECONDS);
      toast.success("Verification code sent to your email.");
    } catch (e) {
      setScreenError(errorMessage(e) || "Failed to send code. Please try again.");
    } finally {
      setSending(false);
    }
  }, [email, setCooldown]);

  useEffect(() => {
    if (arrived.current) return;
    arrived.current = true;
    if (!email) {
      navigate("/auth/register", { replace: true });
      return;
    }
    codeInput.current?.focus();
    void sendCode();
    // Once per arrival (the address comes with the navigation): `arrived` keeps a later run from
    // sending again.
  }, [email, navigate, sendCode]);

  const onSubmit = async (event: FormEvent) => {
    event.preventDefault();
    setCodeError("");
    if (code.length !== CODE_LENGTH) {
      setCodeError("Please enter the 6-digit code.");
      return;
    }
    setScreenError(null);
    setVerifying(true);
    try {
      const reply = await authClient.verifyEmail({ email, otp: code });
      if (reply.error) throw new Error(reply.error.message || "Verification failed.");
      toast.success("Email verified!");
      navigate("/auth/login", { state: { message: "Email verified! You can now log in.", email } });
    } catch (e) {
      setScreenError(errorMessage(e) || "Invalid or expired code. Please try again.");
    } finally {
      setVerifying(false);
    }
  };

  return (
    <AuthCard>
      <AuthHeader
        title={titles.VERIFY_CODE_TITLE}
        subtitle={
          <>
            {titles.VERIFY_CODE_SUBTITLE}
            <span className="font-medium [overflow-wrap:anywhere] text-foreground">{maskEmail(email)}</span>
          </>
        }
      />
      <CardContent className="flex flex-col gap-3">
        <ScreenAlert kind="error" text={screenError} />
        <form className="flex flex-col gap-3" noValidate onSubmit={onSubmit}>
          <Field
            type="tel"
            label="Verification Code"
            placeholder="123456"
            autoFocus
            autoComplete="one-time-code"
            inputMode="numeric"
            ref={codeInput}
            value={code}
            // Six digits at most, counted once everything else is taken out (no length limit on
            // the input itself: it would cut a pasted "378 686" before the blank is gone).
            onChange={(e) => setCode(keepTyped(e.target, digitsOnly, CODE_LENGTH))}
            error={codeError || undefined}
            touched
          />
          <Button type="submit" className="w-full" disabled={verifying || !/^\d{6}$/.test(code)}>
            {verifying ? "Verifying..." : buttons.VERIFY_CODE_BUTTON_TEXT}
          </Button>
        </form>
        <p className="text-center text-sm text-muted-foreground">
          {messages.CODE_NOT_RECEIVED_TEXT}
          <TextButton disabled={cooldown > 0 || sending} onClick={() => void sendCode()}>
            {sending ? "Sending..." : cooldown > 0 ? `Resend in ${cooldown}s` : buttons.RESEND_CODE_BUTTON_TEXT}
          </TextButton>
        </p>
        {/* A way out for an address that cannot take the code now: back to signing in with it. */}
        <Link to="/auth/login" state={{ email }} className="text-center text-sm text-primary underline-offset-4 hover:underline">
          Back to Login
        </Link>
      </CardContent>
    </AuthCard>
  );
}
