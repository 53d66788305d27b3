import { zodResolver } from "@hookform/resolvers/zod";
import { useEffect, useState } from "react";
import { useForm } from "react-hook-form";
import { Link, useNavigate } from "react-router";
import { toast } from "sonner";

import { Button, CardContent, Field, TextButton } from "@/components";
import { authClient } from "@/lib";

import { AuthCard, AuthHeader, ScreenAlert } from "./AuthLayout";
import { buttons, messages, OTP_RESEND_COOLDOWN_SECONDS, placeholders, titles } from "./constants";
import { forgotEmailSchema, resetPasswordSchema, type ForgotEmailValues, type ResetPasswordValues } from "./schemas";
import { keepTyped, outsideBlanks, showKept } from "./typedText";
import { useCooldown } from "./useCooldown";

export function ForgotPasswordScreen() {
  const navigate = useNavigate();
  const [step, setStep] = useState<"email" | "otp">("email");
  const [email, setEmail] = useState("");
  const [busy, setBusy] = useState(false);
  const [screenError, setScreenError] = useState<string | null>(null);
  const [cooldown, setCooldown] = useCooldown();

  const emailForm = useForm<ForgotEmailValues>({
    resolver: zodResolver(forgotEmailSchema),
    defaultValues: { email: "" },
  });
  const resetForm = useForm<ResetPasswordValues>({
    resolver: zodResolver(resetPasswordSchema),
    defaultValues: { otp: "", newPassword: "", confirmPassword: "" },
  });

  // On the code step the code field takes the focus.
  useEffect(() => {
    if (step === "otp") resetForm.setFocus("otp");
  }, [step, resetForm]);

  const sendCode = async (address: string) => {
    setScreenError(null);
    setBusy(true);
    try {
      const reply = await authClient.sendVerificationOtp({ email: address, type: "forget-password" });
      if (reply.error) throw new Error(reply.error.message || "Failed to send code.");
      setCooldown(OTP_RESEND_COOLDOWN_SECONDS);
    } catch (e) {
      setScreenError(e instanceof Error ? e.message : "Failed to send code. Please try again.");
    } finally {
      setBusy(false);
    }
  };

  const onSubmitEmail = async (values: ForgotEmailValues) => {
    const address = values.email.trim();
    await sendCode(address);
    // A code typed on the code step was for the address it was shown for: it goes when the
    // step comes back for another one. The new password typed there stays.
    if (address !== email) resetForm.resetField("otp");
    setEmail(address);
    setStep("otp");
  };

  const onSubmitReset = async (values: ResetPasswordValues) => {
    setScreenError(null);
    setBusy(true);
    try {
      const reply = await authClient.resetPassword({ email, otp: values.otp, password: values.newPassword });
      if (reply.error) throw new Error(reply.error.message || "Password reset failed.");
      toast.success("Password reset successfully.");
      navigate("/auth/login", { state: { message: "Password reset successfully. You can now log in.", email } });
    } catch (e) {
      setScreenError(e instanceof Error ? e.message : "Password reset failed. Please try again.");
    } finally {
      setBusy(false);
    }
  };

  const errorAlert = <ScreenAlert kind="error" text={screenError} />;

  if (step === "email") {
    const emailField = emailForm.register("email");
    // Each step has its own card (`key`): were the inputs shared between the steps, the code
    // field would be the address field's element, showing what was typed there.
    return (
      <AuthCard key="email">
        <AuthHeader title={titles.FORGOT_PASSWORD_TITLE} subtitle={titles.FORGOT_PASSWORD_SUBTITLE} />
        <CardContent className="flex flex-col gap-3">
          {errorAlert}
          <form className="flex flex-col gap-3" noValidate onSubmit={emailForm.handleSubmit(onSubmitEmail)}>
            <Field
              type="email"
              label="Email"
              placeholder="name@example.com"
              autoComplete="email"
              error={emailForm.formState.errors.email?.message}
              touched
              {...emailField}
              onChange={(e) => emailField.onChange({ type: e.type, target: { name: emailField.name, value: keepTyped(e.target, outsideBlanks) } })}
              onBlur={(e) => {
                showKept(e.target, outsideBlanks);
                return emailField.onBlur(e);
              }}
            />
            <Button type="submit" className="w-full" disabled={busy}>
              {busy ? "Sending..." : "Send Code"}
            </Button>
          </form>
          <Link to="/auth/login" className="text-center text-sm text-primary underline-offset-4 hover:underline">
            Back to Login
          </Link>
        </CardContent>
      </AuthCard>
    );
  }

  const errors = resetForm.formState.errors;
  return (
    <AuthCard key="otp">
      <AuthHeader
        title={titles.RESET_PASSWORD_TITLE}
        subtitle={
          <>
            Enter the 6-digit code sent to <span className="font-medium [overflow-wrap:anywhere] text-foreground">{email}</span>
          </>
        }
      />
      <CardContent className="flex flex-col gap-3">
        {errorAlert}
        <form className="flex flex-col gap-3" noValidate onSubmit={resetForm.handleSubmit(onSubmitReset)}>
          <Field
            type="tel"
            label="Verification Code"
            placeholder="123456"
            maxLength={6}
            autoFocus
            autoComplete="one-time-code"
            error={errors.otp?.message}
            touched
            {...resetForm.register("otp")}
          />
          <Field
            type="password"
            label="New Password"
            placeholder={placeholders.NEW_PASSWORD_PLACEHOLDER}
            autoComplete="new-password"
            error={errors.newPassword?.message}
            touched
            {...resetForm.register("newPassword")}
          />
          <Field
            type="password"
            label="Confirm Password"
            placeholder="Confirm new password"
            autoComplete="new-password"
            error={errors.confirmPassword?.message}
            touched
            {...resetForm.register("confirmPassword")}
          />
          <Button type="submit" className="w-full" disabled={busy}>
            {busy ? "Resetting..." : buttons.RESET_PASSWORD_BUTTON_TEXT}
          </Button>
        </form>
        <div className="flex flex-col items-center gap-1 text-sm">
          <p className="text-center text-muted-foreground">
            {messages.CODE_NOT_RECEIVED_TEXT}
            <TextButton disabled={cooldown > 0 || busy} onClick={() => void sendCode(email)}>
              {cooldown > 0 ? `Resend in ${cooldown}s` : buttons.RESEND_CODE_BUTTON_TEXT}
            </TextButton>
          </p>
          <TextButton
            className="text-muted-foreground"
            onClick={() => {
              setStep("email");
              setScreenError(null);
              // The code step's messages were about its last submission; it starts clean when
              // it is shown again, with what was typed in it kept.
              resetForm.clearErrors();
            }}
          >
            Change email
          </TextButton>
        </div>
      </CardContent>
    </AuthCard>
  );
}
